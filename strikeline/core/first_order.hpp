// Delta, gamma, vega, theta and rho of European options under
// Black-Scholes-Merton (on a spot S with dividend yield q) and Black-76 (on a
// forward F). Black-Scholes is the Black-Scholes-Merton form called with
// Rates::bsm(r, 0.0).
//
// Every term d1, d2 is taken on the model's own underlying and carry rate:
// ln(S/K) with b = r - q, ln(F/K) with b = 0. The Black-Scholes-Merton forms
// discount the underlying with Dq = exp(-(q * t)) and the strike with
// D = exp(-(r * t)), both formed directly rather than through the carry
// factor.
//
// Scaling: vega and rho are per percentage point (times 0.01), theta per
// calendar day (minus the derivative by t, divided by 365); delta and gamma
// are plain derivatives by the underlying.
//
// Products and sums are written in the order that fixes the last bit; do not
// regroup.
#pragma once

#include <cmath>

#include "conventions.hpp"
#include "premiums.hpp"

namespace strikeline::core {

// Calendar days per year: theta is the value change for one day passing.
inline constexpr double kDaysPerYear = 365.0;
// Vega and rho are reported per percentage point.
inline constexpr double kPerPoint = 0.01;

// Delta: the derivative of the premium by the underlying. A put's delta is
// formed as -Dq * Phi(-d1), never as Phi(d1) - 1, so its far tail survives.
inline double bsm_delta(OptionKind kind, double S, double K, double t,
                        double sigma, const Rates& rates) noexcept {
    const double w = sign(kind);
    const Terms m = model_terms(S, K, t, rates.b, sigma);
    const double Dq = std::exp(-(rates.q * t));
    return (w * Dq) * norm_cdf(w * m.d1);
}

inline double black76_delta(OptionKind kind, double F, double K, double t,
                            double sigma, const Rates& rates) noexcept {
    const double w = sign(kind);
    const Terms m = model_terms(F, K, t, rates.b, sigma);
    const double D = discount(rates.r, t);
    return (w * D) * norm_cdf(w * m.d1);
}

// Gamma: the second derivative by the underlying; the kind is ignored.
inline double bsm_gamma(OptionKind, double S, double K, double t, double sigma,
                        const Rates& rates) noexcept {
    const Terms m = model_terms(S, K, t, rates.b, sigma);
    const double Dq = std::exp(-(rates.q * t));
    return (Dq * norm_pdf(m.d1)) / ((S * sigma) * m.sqrt_t);
}

inline double black76_gamma(OptionKind, double F, double K, double t,
                            double sigma, const Rates& rates) noexcept {
    const Terms m = model_terms(F, K, t, rates.b, sigma);
    const double D = discount(rates.r, t);
    return (D * norm_pdf(m.d1)) / ((F * sigma) * m.sqrt_t);
}

// Vega: the derivative by sigma per volatility point; the kind is ignored.
inline double bsm_vega(OptionKind, double S, double K, double t, double sigma,
                       const Rates& rates) noexcept {
    const Terms m = model_terms(S, K, t, rates.b, sigma);
    const double Dq = std::exp(-(rates.q * t));
    return m.sqrt_t * ((S * Dq) * norm_pdf(m.d1)) * kPerPoint;
}

inline double black76_vega(OptionKind, double F, double K, double t,
                           double sigma, const Rates& rates) noexcept {
    const Terms m = model_terms(F, K, t, rates.b, sigma);
    const double D = discount(rates.r, t);
    return m.sqrt_t * ((F * D) * norm_pdf(m.d1)) * kPerPoint;
}

namespace detail {

// Theta of a premium X*Dy*Phi(w*d1) - K*D*Phi(w*d2) (a call; the put
// mirrors it) whose underlying leg is discounted at the yield y and whose
// strike leg at r. Both theta routines below are this with their own X, y
// and Dy; the caller has formed m on the model's own X and b.
inline double theta_per_day(OptionKind kind, double X, double K, double sigma,
                            const Terms& m, double y, double Dy, double r,
                            double D) noexcept {
    const double A = sigma * ((X * Dy) * norm_pdf(m.d1)) / (m.sqrt_t + m.sqrt_t);
    const double Qt = y * X * Dy;
    const double Rt = K * r * D;
    if (kind == OptionKind::Call) {
        return (-A + Qt * norm_cdf(m.d1) - Rt * norm_cdf(m.d2)) / kDaysPerYear;
    }
    return (-A - Qt * norm_cdf(-m.d1) + Rt * norm_cdf(-m.d2)) / kDaysPerYear;
}

}  // namespace detail

// Theta, Black-Scholes-Merton family: the underlying leg discounted at q.
inline double bsm_theta(OptionKind kind, double S, double K, double t,
                        double sigma, const Rates& rates) noexcept {
    const Terms m = model_terms(S, K, t, rates.b, sigma);
    const double Dq = std::exp(-(rates.q * t));
    const double D = discount(rates.r, t);
    return detail::theta_per_day(kind, S, K, sigma, m, rates.q, Dq, rates.r, D);
}

// Theta, Black-76 family: both legs discounted at r, so the underlying leg
// carries r * F * D where the spot form carries q * S * Dq.
inline double black76_theta(OptionKind kind, double F, double K, double t,
                            double sigma, const Rates& rates) noexcept {
    const Terms m = model_terms(F, K, t, rates.b, sigma);
    const double D = discount(rates.r, t);
    return detail::theta_per_day(kind, F, K, sigma, m, rates.r, D, rates.r, D);
}

// Rho: the derivative by r per percentage point, q held fixed; the spot
// form depends on q only through d2.
inline double bsm_rho(OptionKind kind, double S, double K, double t,
                      double sigma, const Rates& rates) noexcept {
    const double w = sign(kind);
    const Terms m = model_terms(S, K, t, rates.b, sigma);
    const double D = discount(rates.r, t);
    return (D * (K * (t * w))) * norm_cdf(w * m.d2) * kPerPoint;
}

// Black-76 rho holds the forward fixed, so only the discount moves: the
// premium times t, then times -0.01.
inline double black76_rho(OptionKind kind, double F, double K, double t,
                          double sigma, const Rates& rates) noexcept {
    return (black76_premium(kind, F, K, t, sigma, rates) * t) * (-kPerPoint);
}

}  // namespace strikeline::core
