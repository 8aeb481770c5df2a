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
// The method. With x = ln(F/K), s = sigma * sqrt(t) and the normalised
// premium beta = U / sqrt(F K), a call is worth
//   b(x, s) = e^(x/2) Phi(x/s + s/2) - e^(-x/2) Phi(x/s - s/2).
// A put at x is a call at -x, and a call in the money is its
// out-of-the-money counterpart plus iota = e^(x/2) - e^(-x/2), so every
// problem becomes an out-of-the-money call, x <= 0, with 0 < beta < e^(x/2).
// There, with h = x/s, E = (h^2 + s^2/4)/2, a1 = -(h + s/2)/sqrt(2) and
// a2 = a1 + s/sqrt(2),
//   b = 1/2 e^(-E) [erfcx(a1) - erfcx(a2)],     b' = db/ds = e^(-E)/sqrt(2 pi),
//   b''/b' = x^2/s^3 - s/4,
// and erfcx(a) = e^(a^2) erfc(a) is the scaled complementary error function.
// a1 changes sign at s_c = sqrt(2|x|), the inflection point of b:
//   - below it (a1 >= 0) both erfcx are of positive arguments and
//     ln b = -E + ln(1/2 [erfcx(a1) - erfcx(a2)]) is formed without
//     e^(-E), which may underflow;
//   - above it the complement c = e^(x/2) - b = 1/2 e^(-E) [erfcx(-a1) +
//     erfcx(a2)] is a sum of positive terms, and ln c is formed likewise.
// The lower branch iterates on 1/ln b - 1/ln beta, nearly a quadratic in s
// when the premium is tiny; the upper branch on ln(e^(x/2) - beta) - ln c,
// nearly one near the bound. Each step is Householder's of order 3 (four
// derivatives' worth of information, quartic convergence), with the
// derivatives of b in closed form; b'/b and b'/c need no exponential. The
// start comes from a model of the branch's objective fitted at s_c.
//
// Products and sums are written in the order that fixes the last bit of the
// result; do not regroup them.
#pragma once

#include <cmath>
#include <limits>

#include "conventions.hpp"
#include "implied_volatility.hpp"

namespace strikeline::core {

namespace detail {

// 1/sqrt(2) and sqrt(2 pi), the doubles nearest to them.
inline constexpr double kInvSqrt2 = 0.7071067811865476;
inline constexpr double kSqrt2Pi = 2.5066282746310002;
// Below this normalised premium ln(beta) is taken from ln U - ln sqrt(FK),
// since beta itself may have lost bits as a subnormal: 2^-1000.
inline constexpr double kSmallestWholePremium = 0x1p-1000;
// Where e^(-|x|/2) - 1 from expm1 stops serving: below -1/2, 1 + m is
// below 0.61 and would carry m's rounding as a larger relative error.
inline constexpr double kExpm1Reach = -0.5;
// A Householder step smaller than this fraction of s is the last: the
// convergence is quartic, so the step after it would be below rounding.
inline constexpr double kLastStepFraction = 0x1p-15;
// Steps taken at most; a start that the model fits badly needs four or five.
inline constexpr int kMaxHouseholderSteps = 16;

// erfcx(y) = exp(y^2) erfc(y) for y >= 0, by Cody's approximations
// (conventions.hpp): on his second and third intervals erfc(y) is exp(-y^2)
// times a rational function of y, which is erfcx itself; on the first it
// is exp(y^2) times 1 - y N(y^2)/M(y^2).
inline double erfcx_nonnegative(double y) noexcept {
    if (y <= kCodyFirst) return std::exp(y * y) * (1.0 - cody_first_term(y, y));
    if (y <= kCodySecond) return cody_second_ratio(y);
    return cody_third_ratio(y, y);
}

// The out-of-the-money problem: x <= 0, 0 < beta < bmax = e^(x/2).
struct NormalisedProblem {
    double x;           // ln(F/K) of the out-of-the-money call, <= 0
    double bmax;        // e^(x/2), the bound of its normalised premium
    double beta;        // its normalised premium
    double U;           // the undiscounted premium and sqrt(F K), of which
    double root_FK;     // beta is the quotient
    bool in_the_money;  // beta is U / sqrt(F K) less iota
    double c_beta;      // bmax - beta, as (bound - U) / sqrt(F K)

    // ln(beta), from ln U - ln sqrt(FK) where beta is tiny enough to have
    // lost bits as a subnormal.
    double ln_beta() const noexcept {
        return beta >= kSmallestWholePremium || in_the_money ? std::log(beta)
                                                             : std::log(U) - std::log(root_FK);
    }
};

// The objective's target on each branch: ln(beta) below s_c, ln(bmax -
// beta) above it.
struct Target {
    bool lower;
    double ln;
};

// What one evaluation at s gives the step: the objective's value over its
// derivative (nu) and the derivative's two ratios f''/f' and f'''/f'.
struct StepTerms {
    double nu;
    double h2;
    double h3;
};

// The terms of a Householder step at s on the lower branch's objective
// 1/ln b - 1/ln beta (lower = true) or the upper branch's
// ln(bmax - beta) - ln(bmax - b).
inline StepTerms step_terms(const NormalisedProblem& p, const Target& target,
                            double s) noexcept {
    const bool lower = target.lower;
    const double h = p.x / s;
    const double half = s * 0.5;
    const double a1 = (-h - half) * kInvSqrt2;
    const double a2 = (-h + half) * kInvSqrt2;
    const double E = (h * h + half * half) * 0.5;
    const double S1 = erfcx_nonnegative(std::fabs(a1));
    const double S2 = erfcx_nonnegative(a2);
    // b''/b' and b'''/b' = (b''/b')^2 + d(b''/b')/ds.
    const double h_s = h * h / s;
    const double g2 = h_s - s * 0.25;
    const double g3 = g2 * g2 - (3.0 * (h_s / s) + 0.25);
    if (lower) {
        double L;       // ln b
        double lambda;  // b'/b
        if (a1 >= 0.0) {
            const double D = (S1 - S2) * 0.5;
            L = -E + std::log(D);
            lambda = 1.0 / (kSqrt2Pi * D);
        } else {
            const double e = std::exp(-E);
            const double b = p.bmax - e * ((S1 + S2) * 0.5);
            L = std::log(b);
            lambda = e / kSqrt2Pi / b;
        }
        const double nu = -L * (target.ln - L) / (lambda * target.ln);
        const double q = (2.0 + L) / L;
        const double h2 = g2 - lambda * q;
        const double h3 = lambda * lambda * ((2.0 * L * L + 6.0 * L + 6.0) / (L * L)) -
                          3.0 * lambda * g2 * q + g3;
        return {nu, h2, h3};
    }
    double Lc;  // ln c, c = bmax - b
    double mu;  // b'/c
    if (a1 < 0.0) {
        const double T = (S1 + S2) * 0.5;
        Lc = -E + std::log(T);
        mu = 1.0 / (kSqrt2Pi * T);
    } else {
        const double e = std::exp(-E);
        const double c = p.bmax - e * ((S1 - S2) * 0.5);
        Lc = std::log(c);
        mu = e / kSqrt2Pi / c;
    }
    const double nu = (target.ln - Lc) / mu;
    const double h2 = mu + g2;
    const double h3 = 2.0 * mu * mu + 3.0 * mu * g2 + g3;
    return {nu, h2, h3};
}

// s = sigma sqrt(t) of the out-of-the-money problem, counting the
// Householder steps in `steps`.
inline double solve_normalised_counted(const NormalisedProblem& p, int& steps) noexcept {
    const double ax = -p.x;
    const double s_c = std::sqrt(2.0 * ax);
    // At s_c: a1 = 0, a2 = sqrt(|x|), E = |x|/2, so b = bmax (1 - erfcx(sqrt|x|))/2
    // and b' = bmax / sqrt(2 pi).
    const double b_c = p.bmax * ((1.0 - erfcx_nonnegative(std::sqrt(ax))) * 0.5);
    const double d_c = p.bmax / kSqrt2Pi;
    const bool lower = p.beta < b_c;
    const Target target{lower, lower ? p.ln_beta() : std::log(p.c_beta)};
    double s;
    double lo;
    double hi;
    if (lower) {
        // phi(s) = -1/ln b(s) vanishes at 0 like 2 s^2 / x^2; the model
        // phi ~ A s^2 + B s matches its value and slope at s_c.
        const double L_c = std::log(b_c);
        const double phi_c = -1.0 / L_c;
        const double dphi_c = d_c / b_c / (L_c * L_c);
        const double A = (dphi_c * s_c - phi_c) / (s_c * s_c);
        const double B = (2.0 * phi_c - dphi_c * s_c) / s_c;
        const double phi = -1.0 / target.ln;
        const double root = B * B + 4.0 * A * phi;
        s = root > 0.0 ? 2.0 * phi / (B + std::sqrt(root)) : s_c * 0.5;
        lo = 0.0;
        hi = s_c;
    } else {
        // ln c(s) falls like -s^2/8; the model ln c_c - (s^2 - s_c^2)/8 +
        // k (s - s_c) matches its value and slope at s_c, which makes
        // (s - s_c)^2 + 8 mu_c (s - s_c) + 8 (ln c_beta - ln c_c) = 0.
        const double c_c = p.bmax - b_c;
        const double mu_c = d_c / c_c;
        const double fall = 8.0 * (std::log(c_c) - target.ln);
        const double four_mu = 4.0 * mu_c;
        s = s_c + fall / (four_mu + std::sqrt(four_mu * four_mu + fall));
        lo = s_c;
        hi = std::numeric_limits<double>::infinity();
    }
    for (steps = 1; steps <= kMaxHouseholderSteps; ++steps) {
        const StepTerms k = step_terms(p, target, s);
        const double nu = k.nu;
        const double delta =
            -nu * (1.0 - 0.5 * k.h2 * nu) / (1.0 - k.h2 * nu + k.h3 * nu * nu * (1.0 / 6.0));
        double next = s + delta;
        // The objective rises with s: the root lies beyond s on the side the
        // step points to, so s bounds it on the other.
        if (nu > 0.0) {
            hi = s;
        } else {
            lo = s;
        }
        if (!(next >= lo && next <= hi)) {
            next = std::isfinite(hi) ? (lo + hi) * 0.5 : s * 2.0;
        }
        if (std::fabs(delta) <= kLastStepFraction * s) return next;
        s = next;
    }
    return s;
}

// The solver, counting its Householder steps in `steps` (0 where the range
// rules decide).
inline double solve_implied_volatility_householder_counted(OptionKind kind, double price,
                                                           double F, double K, double t,
                                                           double r, int& steps) noexcept {
    steps = 0;
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const double U = price * std::exp(t * r);
    const double moneyness = kind == OptionKind::Call ? F - K : K - F;
    const double intrinsic = moneyness > 0.0 ? moneyness : 0.0;
    const double bound = kind == OptionKind::Call ? F : K;
    // The module's two checks, in its order.
    if (U < intrinsic - kIvBoundSlack) return kNaN;
    if (U > bound + kIvBoundSlack) return kNaN;
    if (!std::isfinite(price) || !std::isfinite(r) || !std::isfinite(U) || !std::isfinite(F) ||
        !std::isfinite(K) || !std::isfinite(t) || !(t > 0.0) || !(F > 0.0) || !(K > 0.0)) {
        return kNaN;
    }
    if (U <= intrinsic) return 0.0;
    if (U >= bound) return kInf;

    // x = ln(F/K); F/K formed first unless it leaves the normal doubles.
    const double ratio = F / K;
    double x = ratio >= std::numeric_limits<double>::min() &&
                       ratio <= std::numeric_limits<double>::max()
                   ? std::log(ratio)
                   : std::log(F) - std::log(K);
    if (kind == OptionKind::Put) x = -x;  // a put at x is a call at -x
    const double root_FK = std::sqrt(F) * std::sqrt(K);
    double beta = U / root_FK;
    // The out-of-the-money bound bmax = e^(-|x|/2) and iota = e^(|x|/2) -
    // e^(-|x|/2). Near the money both come from m = e^(-|x|/2) - 1, iota =
    // -m (2 + m) / (1 + m) without cancellation; farther out 1 + m would
    // lose bmax's digits, and e^(-|x|/2) is taken itself.
    const double half_x = std::fabs(x) * -0.5;
    double bmax;
    double iota;
    if (half_x > kExpm1Reach) {
        const double m = std::expm1(half_x);
        bmax = 1.0 + m;
        iota = -m * (2.0 + m) / bmax;
    } else {
        bmax = std::exp(half_x);
        iota = 1.0 / bmax - bmax;
    }
    const bool in_the_money = x > 0.0;
    if (in_the_money) beta = beta - iota;
    if (!(beta > 0.0)) return 0.0;
    if (!(beta < bmax)) return kInf;
    // bmax - beta is the premium's distance to its bound over sqrt(F K),
    // in or out of the money, and bound - U carries no cancellation.
    const NormalisedProblem problem{-std::fabs(x), bmax,         beta,
                                    U,             root_FK,      in_the_money,
                                    (bound - U) / root_FK};
    return solve_normalised_counted(problem, steps) / std::sqrt(t);
}

}  // namespace detail

// The volatility at which the Black-76 premium on the forward F, discounted
// at r over t, equals `price`, or NaN, 0 or +inf as the range rules above
// say.
inline double solve_implied_volatility_householder(OptionKind kind, double price, double F,
                                                   double K, double t, double r) noexcept {
    int steps;
    return detail::solve_implied_volatility_householder_counted(kind, price, F, K, t, r, steps);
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
