// The implied volatility of a European option: the volatility at which the
// undiscounted Black-76 premium on the forward F reproduces an observed
// premium. One solver serves the three models; Black-Scholes and
// Black-Scholes-Merton reach it through their forward S * exp(t * b).
//
// The solver checks the premium against its no-arbitrage range, starts from
// a closed-form guess, runs a guarded Newton iteration and falls back to
// bisection on a fixed bracket. It costs at most 99 price evaluations and
// allocates nothing.
//
// Products and sums are written in the order that fixes the last bit of the
// result; do not regroup them. A product a * b * c written without
// parentheses is evaluated left to right.
#pragma once

#include <cmath>
#include <limits>

#include "conventions.hpp"

namespace strikeline::core {

// The two ways a premium can lie outside the range that some volatility
// reproduces. Both are found before the search begins.
enum class IvError { BelowIntrinsic, AboveMaximum };

constexpr const char* iv_error_message(IvError error) noexcept {
    return error == IvError::BelowIntrinsic
               ? "price is below intrinsic value"
               : "price exceeds theoretical maximum";
}

// Either a volatility or an IvError. A failure carries a NaN volatility, so
// volatility() is NaN whenever ok() is false; error() means something only
// when ok() is false.
class IvResult {
public:
    static constexpr IvResult success(double volatility) noexcept {
        return IvResult(volatility, IvError::BelowIntrinsic, true);
    }
    static constexpr IvResult failure(IvError error) noexcept {
        return IvResult(std::numeric_limits<double>::quiet_NaN(), error, false);
    }

    constexpr bool ok() const noexcept { return ok_; }
    constexpr double volatility() const noexcept { return volatility_; }
    constexpr IvError error() const noexcept { return error_; }

private:
    constexpr IvResult(double volatility, IvError error, bool ok) noexcept
        : volatility_(volatility), error_(error), ok_(ok) {}

    double volatility_;
    IvError error_;
    bool ok_;
};

namespace detail {

// Absolute slack on both ends of the premium range, so that a premium that
// rounding has put a hair below its intrinsic value or above its maximum is
// still accepted.
inline constexpr double kIvBoundSlack = 1e-14;
// The volatility returned for a premium at or below intrinsic value, the
// least start value, and the low end of the bisection bracket.
inline constexpr double kIvMinVolatility = 1e-6;
// The largest start value and Newton step, and the high end of the bisection
// bracket: 500 % a year.
inline constexpr double kIvMaxVolatility = 5.0;
// The start value when the closed-form guess is not finite or too small.
inline constexpr double kIvFallbackStart = 0.2;
// Relative tolerance of the price test (|U| + 1) * tol and of the Newton
// step test (s + 1) * tol.
inline constexpr double kIvRelativeTolerance = 1e-12;
// Below this undiscounted vega a Newton step is too ill-conditioned to take.
inline constexpr double kIvVegaFloor = 1e-15;
// Bisection ends when the bracket is narrower than this.
inline constexpr double kIvBracketWidth = 1e-14;
// Price evaluations allowed in the Newton phase. The bisection phase needs at
// most 49 more: 5 / 2^49 is below kIvBracketWidth.
inline constexpr int kMaxNewtonEvaluations = 50;
// 2 * pi, the double nearest to it, for the at-the-money start value.
inline constexpr double kTwoPi = 6.283185307179586;

// The undiscounted Black-76 premium P(s) of one option as a function of the
// volatility s, with ln(F/K) and sqrt(t) taken once.
struct UndiscountedPremium {
    double w;       // sign of the kind
    double F;
    double K;
    double t;
    double log_moneyness;  // ln(F / K)
    double sqrt_t;

    double d1(double s) const noexcept {
        return (log_moneyness + t * (s * (s * 0.5))) / (sqrt_t * s);
    }
    // The premium at s, given d1 at the same s.
    double at(double s, double d1_s) const noexcept {
        const double d2_s = d1_s - sqrt_t * s;
        return w * (F * norm_cdf(w * d1_s) - K * norm_cdf(w * d2_s));
    }
};

// The solver, counting its price evaluations in `evaluations` so that the
// bound on them can be observed.
inline IvResult solve_implied_volatility_counted(OptionKind kind, double price,
                                                 double F, double K, double t,
                                                 double r,
                                                 int& evaluations) noexcept {
    evaluations = 0;
    const double U = price * std::exp(t * r);  // the undiscounted premium
    const double w = sign(kind);

    // No volatility gives less than the intrinsic value or more than the
    // forward (call) or the strike (put). A NaN difference counts as 0.
    const double moneyness = kind == OptionKind::Call ? F - K : K - F;
    const double intrinsic = moneyness > 0.0 ? moneyness : 0.0;
    const double bound = kind == OptionKind::Call ? F : K;

    // Plain comparisons, each false when a side is NaN; the order decides
    // which answer a premium outside the range gets.
    if (U < intrinsic - kIvBoundSlack) return IvResult::failure(IvError::BelowIntrinsic);
    if (U > bound + kIvBoundSlack) return IvResult::failure(IvError::AboveMaximum);
    if (U <= intrinsic) return IvResult::success(kIvMinVolatility);

    // A NaN input that got past the range checks has no volatility; without
    // this the bisection would walk down to the low end of its bracket and
    // report a volatility there. A NaN premium, time or rate makes U NaN.
    if (std::isnan(U) || std::isnan(F) || std::isnan(K)) {
        return IvResult::success(std::numeric_limits<double>::quiet_NaN());
    }

    const double price_tolerance = (std::fabs(U) + 1.0) * kIvRelativeTolerance;
    const double sqrt_t = std::sqrt(t);
    const UndiscountedPremium P{w, F, K, t, std::log(F / K), sqrt_t};

    // Start from the at-the-money approximation U ~ B * s * sqrt(t / (2 pi)),
    // with the range bound B (F for a call, K for a put) for the underlying.
    double s = std::sqrt(kTwoPi / t) * U / bound;
    if (!std::isfinite(s) || s < kIvMinVolatility) s = kIvFallbackStart;
    if (s > kIvMaxVolatility) s = kIvMaxVolatility;

    // Newton phase. It gives way to bisection when the vega is too small or a
    // step leaves (0, kIvMaxVolatility].
    const double F_sqrt_t = F * sqrt_t;
    double previous = 0.0;
    bool has_previous = false;
    for (;;) {
        const double d1_s = P.d1(s);
        const double miss = P.at(s, d1_s) - U;
        ++evaluations;
        if (std::fabs(miss) < price_tolerance) return IvResult::success(s);
        if (has_previous &&
            std::fabs(s - previous) < (s + 1.0) * kIvRelativeTolerance) {
            return IvResult::success(s);
        }
        const double vega = F_sqrt_t * norm_pdf(d1_s);  // undiscounted vega
        if (vega < kIvVegaFloor) break;
        const double next = s - miss / vega;
        if (!std::isfinite(next) || next <= 0.0 || next > kIvMaxVolatility) break;
        previous = s;
        s = next;
        has_previous = true;
        if (evaluations == kMaxNewtonEvaluations) break;
    }

    // Bisection phase, always on the full bracket. P rises with s, so a
    // premium below U moves the low end up; a NaN premium moves the high end
    // down.
    double lo = kIvMinVolatility;
    double hi = kIvMaxVolatility;
    for (;;) {
        const double m = (hi + lo) * 0.5;
        const double P_m = P.at(m, P.d1(m));
        ++evaluations;
        if (std::fabs(P_m - U) < price_tolerance) return IvResult::success(m);
        if (P_m < U) {
            lo = m;
        } else {
            hi = m;
        }
        if (hi - lo < kIvBracketWidth) return IvResult::success((lo + hi) * 0.5);
    }
}

}  // namespace detail

// The volatility at which the Black-76 premium on the forward F, discounted
// at r over t, equals `price`. Fails only when the premium lies outside the
// range that volatilities reach; a premium at (or within 1e-14 below) the
// intrinsic value gives 1e-6, and a NaN input past the range checks gives a
// NaN volatility.
inline IvResult solve_implied_volatility(OptionKind kind, double price,
                                         double F, double K, double t,
                                         double r) noexcept {
    int evaluations;
    return detail::solve_implied_volatility_counted(kind, price, F, K, t, r,
                                                    evaluations);
}

// Black-Scholes-Merton, and Black-Scholes with rates = Rates::bsm(r, 0.0):
// the solver on the forward S * exp(t * b), discounted at r.
inline IvResult bsm_implied_volatility(OptionKind kind, double price, double S,
                                       double K, double t,
                                       const Rates& rates) noexcept {
    return solve_implied_volatility(kind, price, S * std::exp(t * rates.b), K, t,
                                    rates.r);
}

// Black-76 on the forward F, with rates = Rates::black76(r).
inline IvResult black76_implied_volatility(OptionKind kind, double price,
                                           double F, double K, double t,
                                           const Rates& rates) noexcept {
    return solve_implied_volatility(kind, price, F, K, t, rates.r);
}

}  // namespace strikeline::core
