// Premiums of European options under Black-76, Black-Scholes-Merton and
// Black-Scholes: one formula on the forward, discounted at the risk-free rate.
#pragma once

#include <cmath>

#include "conventions.hpp"

namespace strikeline::core {

// The Black-76 premium on a forward F, discounted at r.
inline double black76_premium(OptionKind kind, double F, double K, double t,
                              double sigma, const Rates& rates) noexcept {
    const double w = sign(kind);
    const double D = discount(rates.r, t);
    const double v = std::sqrt(t) * sigma;
    // d1 on the forward with no carry: the logarithm of F/K is taken after
    // the forward has been formed.
    const double d1 = (t * (sigma * (sigma * 0.5)) + std::log(F / K)) / v;
    const double d2 = d1 - v;
    return D * (w * (F * norm_cdf(w * d1) - K * norm_cdf(w * d2)));
}

// Black-Scholes-Merton: the Black-76 premium on the forward S * exp(t * b).
// Black-Scholes is this with q = +0.0, where b = r - 0 is r exactly.
inline double bsm_premium(OptionKind kind, double S, double K, double t,
                          double sigma, const Rates& rates) noexcept {
    return black76_premium(kind, S * std::exp(t * rates.b), K, t, sigma, rates);
}

}  // namespace strikeline::core
