// Dual delta and dual gamma, the first and second derivatives of the premium
// by the strike. One formula in the underlying X and the carry rate b serves
// every model: X = S, b = r - q for Black-Scholes-Merton (Black-Scholes is
// q = +0.0), X = F, b = 0 for Black-76. The strike leg is discounted at r in
// every model; q enters only through b. Both are plain derivatives.
//
// Products and sums are written in the order that fixes the last bit; do not
// regroup.
#pragma once

#include "conventions.hpp"

namespace strikeline::core {

namespace finish {

// Dual delta: -(D * Phi(d2)) for a call, D * Phi(-d2) for a put, written as
// one through w: (-w) * x is exactly -x for a call and x for a put.
inline double dual_delta(double w, double D, double Phi_wd2) noexcept {
    return (-w) * (D * Phi_wd2);
}

// Dual gamma: D * phi(d2) / (K * v), the same for calls and puts.
inline double dual_gamma(double K, double v, double D, double phi2) noexcept {
    return (D * phi2) / (K * v);
}

}  // namespace finish

inline double dual_delta(OptionKind kind, double X, double K, double t,
                         double sigma, const Rates& rates) noexcept {
    const double w = sign(kind);
    const Terms m = model_terms(X, K, t, rates.b, sigma);
    const double D = discount(rates.r, t);
    return finish::dual_delta(w, D, norm_cdf(w * m.d2));
}

inline double dual_gamma(OptionKind, double X, double K, double t,
                         double sigma, const Rates& rates) noexcept {
    const Terms m = model_terms(X, K, t, rates.b, sigma);
    const double D = discount(rates.r, t);
    return finish::dual_gamma(K, m.v, D, norm_pdf(m.d2));
}

inline double bsm_dual_delta(OptionKind kind, double S, double K, double t,
                             double sigma, const Rates& rates) noexcept {
    return dual_delta(kind, S, K, t, sigma, rates);
}

inline double black76_dual_delta(OptionKind kind, double F, double K,
                                 double t, double sigma,
                                 const Rates& rates) noexcept {
    return dual_delta(kind, F, K, t, sigma, rates);
}

inline double bsm_dual_gamma(OptionKind kind, double S, double K, double t,
                             double sigma, const Rates& rates) noexcept {
    return dual_gamma(kind, S, K, t, sigma, rates);
}

inline double black76_dual_gamma(OptionKind kind, double F, double K,
                                  double t, double sigma,
                                  const Rates& rates) noexcept {
    return dual_gamma(kind, F, K, t, sigma, rates);
}

}  // namespace strikeline::core
