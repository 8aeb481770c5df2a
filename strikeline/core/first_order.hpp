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

namespace finish {

// Each quantity from its terms, shared by both families: X is the model's
// underlying (S or F), Dy the discount of the underlying leg (Dq = exp(-(q*t))
// for the spot family, D for Black-76), phi1 = norm_pdf(d1), and Phi_wd1,
// Phi_wd2 the distribution at w*d1 and w*d2.

// Delta: (w * Dy) * Phi(w*d1). A put's delta is formed as -Dy * Phi(-d1),
// never as Phi(d1) - 1, so its far tail survives.
inline double delta(double w, double Dy, double Phi_wd1) noexcept {
    return (w * Dy) * Phi_wd1;
}

// Gamma: (Dy * phi(d1)) / ((X * sigma) * sqrt(t)).
inline double gamma(double X, double sigma, double sqrt_t, double Dy,
                    double phi1) noexcept {
    return (Dy * phi1) / ((X * sigma) * sqrt_t);
}

// Vega per volatility point: sqrt(t) * ((X * Dy) * phi(d1)) * 0.01.
inline double vega(double X, double sqrt_t, double Dy, double phi1) noexcept {
    return sqrt_t * ((X * Dy) * phi1) * kPerPoint;
}

// Theta per calendar day of a premium X*Dy*Phi(w*d1) - K*D*Phi(w*d2) (times
// w) whose underlying leg is discounted at the yield y and whose strike leg
// at r:
//   call: (-A + Qt * Phi(d1) - Rt * Phi(d2)) / 365
//   put:  (-A - Qt * Phi(-d1) + Rt * Phi(-d2)) / 365
// with A = sigma * X*Dy*phi(d1) / (2 sqrt(t)), Qt = y*X*Dy, Rt = K*r*D. Both
// are written as one through w: w * x is exactly x or -x, and a - (-x) is
// exactly a + x.
inline double theta(double w, double X, double K, double sigma, double sqrt_t,
                    double y, double Dy, double r, double D, double phi1,
                    double Phi_wd1, double Phi_wd2) noexcept {
    const double A = sigma * ((X * Dy) * phi1) / (sqrt_t + sqrt_t);
    const double Qt = y * X * Dy;
    const double Rt = K * r * D;
    return (-A + w * (Qt * Phi_wd1) - w * (Rt * Phi_wd2)) / kDaysPerYear;
}

// Rho per percentage point of the spot family, q held fixed:
// (D * (K * (t * w))) * Phi(w*d2) * 0.01.
inline double spot_rho(double w, double K, double t, double D,
                       double Phi_wd2) noexcept {
    return (D * (K * (t * w))) * Phi_wd2 * kPerPoint;
}

// Black-76 rho holds the forward fixed, so only the discount moves: the
// premium times t, then times -0.01.
inline double forward_rho(double premium, double t) noexcept {
    return (premium * t) * (-kPerPoint);
}

}  // namespace finish

// Delta: the derivative of the premium by the underlying.
inline double bsm_delta(OptionKind kind, double S, double K, double t,
                        double sigma, const Rates& rates) noexcept {
    const double w = sign(kind);
    const Terms m = model_terms(S, K, t, rates.b, sigma);
    const double Dq = discount(rates.q, t);
    return finish::delta(w, Dq, norm_cdf(w * m.d1));
}

inline double black76_delta(OptionKind kind, double F, double K, double t,
                            double sigma, const Rates& rates) noexcept {
    const double w = sign(kind);
    const Terms m = model_terms(F, K, t, rates.b, sigma);
    const double D = discount(rates.r, t);
    return finish::delta(w, D, norm_cdf(w * m.d1));
}

// Gamma: the second derivative by the underlying; the kind is ignored.
inline double bsm_gamma(OptionKind, double S, double K, double t, double sigma,
                        const Rates& rates) noexcept {
    const Terms m = model_terms(S, K, t, rates.b, sigma);
    const double Dq = discount(rates.q, t);
    return finish::gamma(S, sigma, m.sqrt_t, Dq, norm_pdf(m.d1));
}

inline double black76_gamma(OptionKind, double F, double K, double t,
                            double sigma, const Rates& rates) noexcept {
    const Terms m = model_terms(F, K, t, rates.b, sigma);
    const double D = discount(rates.r, t);
    return finish::gamma(F, sigma, m.sqrt_t, D, norm_pdf(m.d1));
}

// Vega: the derivative by sigma per volatility point; the kind is ignored.
inline double bsm_vega(OptionKind, double S, double K, double t, double sigma,
                       const Rates& rates) noexcept {
    const Terms m = model_terms(S, K, t, rates.b, sigma);
    const double Dq = discount(rates.q, t);
    return finish::vega(S, m.sqrt_t, Dq, norm_pdf(m.d1));
}

inline double black76_vega(OptionKind, double F, double K, double t,
                           double sigma, const Rates& rates) noexcept {
    const Terms m = model_terms(F, K, t, rates.b, sigma);
    const double D = discount(rates.r, t);
    return finish::vega(F, m.sqrt_t, D, norm_pdf(m.d1));
}

// Theta, Black-Scholes-Merton family: the underlying leg discounted at q.
inline double bsm_theta(OptionKind kind, double S, double K, double t,
                        double sigma, const Rates& rates) noexcept {
    const double w = sign(kind);
    const Terms m = model_terms(S, K, t, rates.b, sigma);
    const double Dq = discount(rates.q, t);
    const double D = discount(rates.r, t);
    return finish::theta(w, S, K, sigma, m.sqrt_t, rates.q, Dq, rates.r, D,
                         norm_pdf(m.d1), norm_cdf(w * m.d1), norm_cdf(w * m.d2));
}

// Theta, Black-76 family: both legs discounted at r, so the underlying leg
// carries r * F * D where the spot form carries q * S * Dq.
inline double black76_theta(OptionKind kind, double F, double K, double t,
                            double sigma, const Rates& rates) noexcept {
    const double w = sign(kind);
    const Terms m = model_terms(F, K, t, rates.b, sigma);
    const double D = discount(rates.r, t);
    return finish::theta(w, F, K, sigma, m.sqrt_t, rates.r, D, rates.r, D,
                         norm_pdf(m.d1), norm_cdf(w * m.d1), norm_cdf(w * m.d2));
}

// Rho: the derivative by r per percentage point, q held fixed; the spot
// form depends on q only through d2.
inline double bsm_rho(OptionKind kind, double S, double K, double t,
                      double sigma, const Rates& rates) noexcept {
    const double w = sign(kind);
    const Terms m = model_terms(S, K, t, rates.b, sigma);
    const double D = discount(rates.r, t);
    return finish::spot_rho(w, K, t, D, norm_cdf(w * m.d2));
}

inline double black76_rho(OptionKind kind, double F, double K, double t,
                          double sigma, const Rates& rates) noexcept {
    return finish::forward_rho(black76_premium(kind, F, K, t, sigma, rates), t);
}

}  // namespace strikeline::core
