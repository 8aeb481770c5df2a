// Vanna and charm, the derivatives of delta by the volatility and by the time
// to expiry, as one formula in the underlying X and the carry rate b that
// serves every model: X = S, b = r - q for Black-Scholes-Merton (Black-Scholes
// is q = +0.0), X = F, b = 0 for Black-76. The carry factor is
// c = exp(t * (b - r)) from the rates' rounded b - r, so Black-76 equals
// Black-Scholes-Merton at S = F, q = r bit for bit.
//
// Both are plain derivatives: vanna per unit of volatility (100 times the
// derivative of the per-point vega by X), charm per year of time to expiry
// (neither negated nor divided by 365).
//
// Products and sums are written in the order that fixes the last bit; do not
// regroup.
#pragma once

#include "conventions.hpp"

namespace strikeline::core {

namespace finish {

// Vanna = -c * phi(d1) * d2 / sigma, from neg_phi1 = -phi(d1) (exactly
// neg_norm_pdf(d1)); the same for calls and puts.
inline double vanna(double sigma, double d2, double c, double neg_phi1) noexcept {
    return (d2 * (neg_phi1 * c)) / sigma;
}

// Charm = d(delta)/dt. The first term is the carry-discounted density times
// d(d1)/dt; the second is d(c)/dt times M, where M is Phi(d1) for a call
// (w = +1) and Phi(d1) - 1 for a put. Phi_d1 is Phi(d1) for either kind.
inline double charm(double w, double t, double v, double d2, double c,
                    double phi1, double Phi_d1, const Rates& rates) noexcept {
    const double M = w > 0.0 ? Phi_d1 : Phi_d1 + (-1.0);
    return (rates.b / v - d2 / (t + t)) * (c * phi1) + (rates.b_minus_r * c) * M;
}

}  // namespace finish

inline double vanna(OptionKind, double X, double K, double t, double sigma,
                    const Rates& rates) noexcept {
    const Terms m = model_terms(X, K, t, rates.b, sigma);
    const double c = carry_factor(rates, t);
    return finish::vanna(sigma, m.d2, c, neg_norm_pdf(m.d1));
}

inline double charm(OptionKind kind, double X, double K, double t,
                    double sigma, const Rates& rates) noexcept {
    const Terms m = model_terms(X, K, t, rates.b, sigma);
    const double c = carry_factor(rates, t);
    return finish::charm(sign(kind), t, m.v, m.d2, c, norm_pdf(m.d1), norm_cdf(m.d1),
                         rates);
}

inline double bsm_vanna(OptionKind kind, double S, double K, double t,
                        double sigma, const Rates& rates) noexcept {
    return vanna(kind, S, K, t, sigma, rates);
}

inline double black76_vanna(OptionKind kind, double F, double K, double t,
                            double sigma, const Rates& rates) noexcept {
    return vanna(kind, F, K, t, sigma, rates);
}

inline double bsm_charm(OptionKind kind, double S, double K, double t,
                        double sigma, const Rates& rates) noexcept {
    return charm(kind, S, K, t, sigma, rates);
}

inline double black76_charm(OptionKind kind, double F, double K, double t,
                            double sigma, const Rates& rates) noexcept {
    return charm(kind, F, K, t, sigma, rates);
}

}  // namespace strikeline::core
