// Premiums of European options under Black-76, Black-Scholes-Merton and
// Black-Scholes: one formula on the forward, discounted at the risk-free rate.
#pragma once

#include <cmath>

#include "conventions.hpp"

namespace strikeline::core {

// The terms of the premium on a forward F: v = sqrt(t) * sigma, and d1 and
// d2 with no carry, the logarithm of F/K taken after the forward has been
// formed.
struct ForwardTerms {
    double v;
    double d1;
    double d2;
};

inline ForwardTerms forward_terms(double F, double K, double t, double sigma) noexcept {
    const double v = std::sqrt(t) * sigma;
    const double d1 = (t * (sigma * (sigma * 0.5)) + std::log(F / K)) / v;
    return {v, d1, d1 - v};
}

namespace finish {

// The premium from its terms: D * (w * (F * Phi(w*d1) - K * Phi(w*d2))),
// the difference formed first, then multiplied by w, then by D.
inline double premium(double w, double D, double F, double K, double Phi_wd1,
                      double Phi_wd2) noexcept {
    return D * (w * (F * Phi_wd1 - K * Phi_wd2));
}

}  // namespace finish

// The Black-76 premium on a forward F, discounted at r.
inline double black76_premium(OptionKind kind, double F, double K, double t,
                              double sigma, const Rates& rates) noexcept {
    const double w = sign(kind);
    const double D = discount(rates.r, t);
    const ForwardTerms m = forward_terms(F, K, t, sigma);
    return finish::premium(w, D, F, K, norm_cdf(w * m.d1), norm_cdf(w * m.d2));
}

// The forward of a spot S over t at the carry rate b: S * exp(t * b).
inline double spot_forward(double S, double t, const Rates& rates) noexcept {
    return S * std::exp(t * rates.b);
}

// Black-Scholes-Merton: the Black-76 premium on the forward S * exp(t * b).
// Black-Scholes is this with q = +0.0, where b = r - 0 is r exactly.
inline double bsm_premium(OptionKind kind, double S, double K, double t,
                          double sigma, const Rates& rates) noexcept {
    return black76_premium(kind, spot_forward(S, t, rates), K, t, sigma, rates);
}

}  // namespace strikeline::core
