// A second implied-volatility solver, for chains: precise to what the quote
// allows, with no cap on the volatility. The module's own solver
// (implied_volatility.hpp) stays the one that the module's functions use;
// this one is chosen by name (solver="householder") on the chain's roads.
//
// It solves the same undiscounted problem: the volatility at which the
// Black-76 premium on the forward F reproduces U = price * exp(t * r).
//
// Its range, decided before any iteration:
//   - the module's two checks, unchanged: where the module's solver fails
//     (a premium below intrinsic value or above its bound, beyond the slack)
//     the result is NaN;
//   - any input that is NaN or infinite, t <= 0, F <= 0 or K <= 0: NaN;
//   - a premium at or within the slack below intrinsic value: 0;
//   - at or within the slack above the bound: +inf;
//   - otherwise a finite positive volatility (0 or +inf where rounding leaves
//     no time value, or reaches the normalised bound).
//
// PLACEHOLDER: the range above is final; the search below is the module's
// own solver until the method of this header lands.
#pragma once

#include <cmath>
#include <limits>

#include "conventions.hpp"
#include "implied_volatility.hpp"

namespace strikeline::core {

inline double solve_implied_volatility_householder(OptionKind kind, double price, double F,
                                                   double K, double t, double r) noexcept {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const double U = price * std::exp(t * r);
    const double moneyness = kind == OptionKind::Call ? F - K : K - F;
    const double intrinsic = moneyness > 0.0 ? moneyness : 0.0;
    const double bound = kind == OptionKind::Call ? F : K;
    // The module's two checks, in its order.
    if (U < intrinsic - detail::kIvBoundSlack) return kNaN;
    if (U > bound + detail::kIvBoundSlack) return kNaN;
    if (!std::isfinite(price) || !std::isfinite(r) || !std::isfinite(U) || !std::isfinite(F) || !std::isfinite(K) || !std::isfinite(t) ||
        !(t > 0.0) || !(F > 0.0) || !(K > 0.0)) {
        return kNaN;
    }
    if (U <= intrinsic) return 0.0;
    if (U >= bound) return kInf;
    const IvResult found = solve_implied_volatility(kind, price, F, K, t, r);
    return found.volatility();
}

// Black-Scholes-Merton, and Black-Scholes with rates = Rates::bsm(r, 0.0):
// the forward S * exp(t * b) formed as the module's solver forms it.
inline double bsm_implied_volatility_householder(OptionKind kind, double price, double S,
                                                 double K, double t,
                                                 const Rates& rates) noexcept {
    return solve_implied_volatility_householder(kind, price, S * std::exp(t * rates.b), K, t,
                                                rates.r);
}

// Black-76 on the forward F, with rates = Rates::black76(r).
inline double black76_implied_volatility_householder(OptionKind kind, double price, double F,
                                                     double K, double t,
                                                     const Rates& rates) noexcept {
    return solve_implied_volatility_householder(kind, price, F, K, t, rates.r);
}

}  // namespace strikeline::core
