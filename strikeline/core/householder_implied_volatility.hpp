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
//   - otherwise a finite positive volatility, with no cap (0 or +inf only
//     where the normalised time value or distance to the bound below
//     underflows).
//
// The method. With x = ln(F/K), s = sigma * sqrt(t) and the normalised
// premium beta = U / sqrt(F K), a call is worth
//   b(x, s) = e^(x/2) Phi(x/s + s/2) - e^(-x/2) Phi(x/s - s/2).
// A put at x is a call at -x, and a call in the money is its
// out-of-the-money counterpart plus iota = e^(x/2) - e^(-x/2) = (F - K) /
// sqrt(F K), so every problem becomes an out-of-the-money call, x <= 0,
// whose premium is the time value over sqrt(F K), below bmax = e^(x/2).
// There, with h = x/s, E = (h^2 + s^2/4)/2, a1 = -(h + s/2)/sqrt(2) and
// a2 = a1 + s/sqrt(2),
//   b = 1/2 e^(-E) [erfcx(a1) - erfcx(a2)],     b' = db/ds = e^(-E)/sqrt(2 pi),
//   b''/b' = x^2/s^3 - s/4,
// and erfcx(a) = e^(a^2) erfc(a) is the scaled complementary error function.
// a1 changes sign at s_c = sqrt(2|x|), the inflection point of b:
//   - below it (a1 >= 0) both erfcx are of positive arguments and
//     ln b = -E + ln(1/2 [erfcx(a1) - erfcx(a2)]) is formed without
//     e^(-E), which may underflow;
//   - above it the complement c = bmax - b = 1/2 e^(-E) [erfcx(-a1) +
//     erfcx(a2)] is a sum of positive terms, and ln c is formed likewise.
// Below s_c the iteration is on 1/ln b - 1/ln beta, nearly a quadratic in
// s when the premium is tiny; above it on b - beta while beta < bmax / 2,
// then on ln(bmax - beta) - ln c, nearly linear near the bound. Each step is
// Householder's of order 3 (quartic convergence), with the derivatives of
// b in closed form; b'/b and b'/c need no exponential. The start comes from
// models fitted at s_c: below it the tangent there (s_c is an inflection
// point, so the tangent is good to the cube) and, far below, a model of the
// tail; above it a quadratic in s for ln c. From it two steps reach the
// root for nearly every premium, the second only confirming the first.
// The error in sigma stays within a few eps (1 + kappa), kappa = (beta +
// |d beta/dx| (1 + |x|)) / (s d beta/ds) the condition number of the
// inputs as given, x formed from F and K in doubles included.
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
// Below this normalised premium ln(beta) is taken from the logarithms of
// the time value and of sqrt(F K),
// since beta itself may have lost bits as a subnormal: 2^-1000.
inline constexpr double kSmallestWholePremium = 0x1p-1000;
// Where e^(-|x|/2) - 1 from expm1 stops serving: below -1/2, 1 + m is
// below 0.61 and would carry m's rounding as a larger relative error.
inline constexpr double kExpm1Reach = -0.5;
// A Householder step smaller than this fraction of s is the last: the
// convergence is quartic, so the step after it would be below rounding.
inline constexpr double kLastStepFraction = 0x1p-15;
// The cubic tangent at s_c serves as the start for premiums down to this
// share of b_c, and below it wherever a = |x| / (sqrt(2) s) at the tangent's
// s stays below kTangentMidpoint (near the money): there it was found within
// about 6 % of the root against mpmath, and the model of the far tail
// beyond.
inline constexpr double kTangentShare = 0.15;
inline constexpr double kTangentMidpoint = 0.35;
// ln(2 sqrt(pi)) and 4/pi, the doubles nearest to them.
inline constexpr double kLn2SqrtPi = 1.2655121234846454;
inline constexpr double k4OverPi = 1.2732395447351628;
// Steps taken at most: the starts need two, rarely three or four; the rest
// is for inputs far outside the range the starts were fitted on.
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

// The objective of each part of the range: below s_c 1/ln b - 1/ln beta;
// above it b - beta while beta < bmax / 2, then ln(bmax - beta) - ln(bmax
// - b), which keeps the digits of a small distance to the bound.
enum class Branch : unsigned char { lower, middle, upper };

// erfcx(u) - erfcx(v) for u < v on Cody's second interval, where erfcx is
// his rational function P/Q of degree 8 over 8 (cody_second_ratio). As
// (u - v) (P[u,v] Q(v) - P(v) Q[u,v]) / (Q(u) Q(v)), with the divided
// differences P[u,v] = (P(u) - P(v)) / (u - v) formed alongside Horner's
// scheme at v, it loses to cancellation about the factor a P'/P rather
// than a / (v - u).
inline double cody_second_difference(double u, double v) noexcept {
    double P_v = kCodyC[8];
    double Q_v = 1.0;
    double P_uv = 0.0;
    double Q_uv = 0.0;
    for (int i = 0; i < 8; ++i) {
        P_uv = P_v + u * P_uv;
        Q_uv = Q_v + u * Q_uv;
        P_v = P_v * v + kCodyC[i];
        Q_v = Q_v * v + kCodyD[i];
    }
    double Q_u = 1.0;
    for (int i = 0; i < 8; ++i) Q_u = Q_u * u + kCodyD[i];
    return (u - v) * (P_uv * Q_v - P_v * Q_uv) / (Q_u * Q_v);
}

// erfcx(u) - erfcx(v) for 4 < u < v, Cody's third interval, where erfcx(y)
// = (1/sqrt(pi) - r(y)) / y with r(y) = s N(s) / M(s), s = 1/y^2
// (cody_third_rational): (1/sqrt(pi)) (v - u) / (u v) - (r(u)/u -
// r(v)/v). The first term, nearly all of it, carries no cancellation; the
// second is smaller by 1/(2 u^2) < 1/32.
inline double cody_third_difference(double u, double v) noexcept {
    return kInvSqrtPi * ((v - u) / (u * v)) -
           (cody_third_rational(u) / u - cody_third_rational(v) / v);
}

// ln(1 + z) for z > -1 from the C library's log alone: u = 1 + z is
// rounded, and ln(u) z / (u - 1) makes up for the rounding (D. Goldberg,
// "What every computer scientist should know about floating-point
// arithmetic", ACM Computing Surveys 23 (1991), 5-48, Theorem 4).
inline double log_one_plus(double z) noexcept {
    const double u = 1.0 + z;
    return u == 1.0 ? z : std::log(u) * (z / (u - 1.0));
}

// One problem on its way: the out-of-the-money call x <= 0, 0 < beta <
// bmax = e^(x/2), the branch's target, the iterate s and a bracket of the
// root.
struct HouseholderSearch {
    double x;        // ln(F/K) of the out-of-the-money call, <= 0
    double bmax;     // e^(x/2), the bound of its normalised premium
    double beta;     // its normalised premium
    double iota;     // e^(-x/2) - e^(x/2)
    double target;   // ln(beta) on the lower branch, ln(bmax - beta) above
    Branch branch;
    double s;        // the iterate, s = sigma sqrt(t); b at s_c before the start
    double lo;       // the root lies in [lo, hi]
    double hi;
    double sqrt_t;
    int steps;       // Householder steps taken
};

// The range rules and the normalisation. Returns false with the answer in
// `result` where the range rules decide it; otherwise fills `search` up to
// the branch's target and returns true.
inline bool prepare_householder(OptionKind kind, double price, double F, double K, double t,
                                double r, double& result, HouseholderSearch& search) noexcept {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const double U = price * std::exp(t * r);
    const double moneyness = kind == OptionKind::Call ? F - K : K - F;
    const double intrinsic = moneyness > 0.0 ? moneyness : 0.0;
    const double bound = kind == OptionKind::Call ? F : K;
    // The module's two checks, in its order.
    result = kNaN;
    if (U < intrinsic - kIvBoundSlack) return false;
    if (U > bound + kIvBoundSlack) return false;
    if (!std::isfinite(price) || !std::isfinite(r) || !std::isfinite(U) || !std::isfinite(F) ||
        !std::isfinite(K) || !std::isfinite(t) || !(t > 0.0) || !(F > 0.0) || !(K > 0.0)) {
        return false;
    }
    result = 0.0;
    if (U <= intrinsic) return false;
    result = kInf;
    if (U >= bound) return false;

    // x = ln(F/K); F/K formed first unless it leaves the normal doubles.
    const double ratio = F / K;
    double x = ratio >= std::numeric_limits<double>::min() &&
                       ratio <= std::numeric_limits<double>::max()
                   ? std::log(ratio)
                   : std::log(F) - std::log(K);
    if (kind == OptionKind::Put) x = -x;  // a put at x is a call at -x
    const double root_FK = std::sqrt(F) * std::sqrt(K);
    // In the money, the out-of-the-money counterpart's premium is the time
    // value: beta - iota = (U - intrinsic) / sqrt(F K), since iota = (F - K)
    // / sqrt(F K). U - intrinsic carries no cancellation where it is small.
    const double time_value = moneyness > 0.0 ? U - intrinsic : U;
    const double beta = time_value / root_FK;
    // Its distance to the bound, bmax - beta, is that of U to its bound in
    // or out of the money, (bound - U) / sqrt(F K), again without
    // cancellation.
    const double c_beta = (bound - U) / root_FK;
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
    // Where these underflow, no volatility resolves the premium.
    result = 0.0;
    if (!(beta > 0.0)) return false;
    result = kInf;
    if (!(c_beta > 0.0)) return false;

    search.x = -std::fabs(x);
    search.bmax = bmax;
    search.beta = beta;
    search.sqrt_t = std::sqrt(t);
    search.steps = 0;
    // At s_c = sqrt(2|x|), the inflection point of b: a1 = 0, a2 =
    // sqrt(|x|) and E = |x|/2, so b_c = bmax (1 - erfcx(sqrt|x|)) / 2. On
    // Cody's first interval bmax erfcx(y) is erfc(y) / bmax, with no
    // exponential.
    const double y_c = std::sqrt(-search.x);
    const double b_c = y_c <= kCodyFirst
                           ? (bmax - (1.0 - cody_first_term(y_c, y_c)) / bmax) * 0.5
                           : bmax * ((1.0 - erfcx_nonnegative(y_c)) * 0.5);
    search.iota = iota;
    search.branch = beta < b_c ? Branch::lower
                    : beta < bmax * 0.5 ? Branch::middle
                                        : Branch::upper;
    if (search.branch == Branch::lower) {
        search.target = beta >= kSmallestWholePremium
                            ? std::log(beta)
                            : std::log(time_value) - std::log(root_FK);
    } else {
        search.target = std::log(c_beta);
    }
    search.s = b_c;
    return true;
}

// The start value, from a model of the branch's objective fitted at s_c,
// where b' = bmax / sqrt(2 pi).
inline void start_householder(HouseholderSearch& q) noexcept {
    const double s_c = std::sqrt(-2.0 * q.x);
    const double b_c = q.s;
    const double d_c = q.bmax / kSqrt2Pi;
    if (q.branch == Branch::lower) {
        // s_c is the inflection point, so the tangent there is good to the
        // cube: b ~ b_c + b'_c d - b'_c d^3 / 6, d = s - s_c, since b''' =
        // -b' at s_c; one Newton step on the cubic from the tangent.
        const double d = (q.beta - b_c) / d_c;
        const double s_t = s_c + (d + d * d * d * (1.0 / 6.0) / (1.0 - d * d * 0.5));
        const double ax = -q.x;
        const double a_t = ax * kInvSqrt2 / s_t;
        if (q.beta >= kTangentShare * b_c || (s_t > 0.0 && a_t <= kTangentMidpoint)) {
            q.s = s_t;
        } else {
            // Farther down, with a = |x| / (sqrt(2) s) the midpoint of a1
            // and a2, b ~ e^(-E) s / (sqrt(2 pi) R (a + R)), R = sqrt(a^2 +
            // 4/pi): erfcx(a1) - erfcx(a2) taken as the derivative at a
            // of 2 / (sqrt(pi) (a + R)), an approximation of erfcx that is
            // exact at 0 and at infinity to first order. In a, E = a^2 + x^2/(16 a^2), and
            //   G(a) = a^2 + ln(a R (a + R)) + x^2/(16 a^2) - Lambda = 0,
            //   Lambda = ln(|x| / beta) - ln(2 sqrt(pi)).
            // Its root is within a few per cent of the true one; it starts
            // from a^2 + 3/2 ln(a^2) ~ Lambda, where G is ruled by its
            // first terms, and takes one Newton step.
            const double Lambda = std::log(ax) - q.target - kLn2SqrtPi;
            const double r = std::sqrt(ax) * 0.5;  // a at s_c
            const double y = Lambda - 1.5 * std::log(Lambda > 1.0 ? Lambda : 1.0);
            double a = y > r * r ? std::sqrt(y) : r;
            const double x2_16 = ax * ax * (1.0 / 16.0);
            const double R = std::sqrt(a * a + k4OverPi);
            const double G = a * a + std::log(a * R * (a + R)) + x2_16 / (a * a) - Lambda;
            const double dG = 2.0 * a + 1.0 / a + a / (R * R) + 1.0 / R - 2.0 * x2_16 / (a * a * a);
            const double next = a - G / dG;
            a = next > r ? next : r;
            q.s = ax * kInvSqrt2 / a;
        }
    } else {
        // ln c(s), c = bmax - b, falls like -s^2/8; the model ln c_c -
        // (s^2 - s_c^2)/8 + k (s - s_c) matches its value and slope at s_c,
        // which makes (s - s_c)^2 + 8 mu_c (s - s_c) + 8 (ln c - ln c_c) = 0
        // with mu_c = b'/c at s_c.
        // Away from the bound ln c_c - ln(bmax - beta) = -ln(1 - (beta -
        // b_c) / c_c), which keeps the digits of a small beta.
        const double c_c = q.bmax - b_c;
        const double mu_c = d_c / c_c;
        const double fall = q.branch == Branch::middle
                                ? -8.0 * log_one_plus(-((q.beta - b_c) / c_c))
                                : 8.0 * (std::log(c_c) - q.target);
        const double four_mu = 4.0 * mu_c;
        q.s = s_c + fall / (four_mu + std::sqrt(four_mu * four_mu + fall));
    }
    // A start that the models cannot give (inputs far outside the range
    // they were fitted on) is replaced by one the bracketing can move.
    if (!(q.s > 0.0 && q.s < std::numeric_limits<double>::infinity())) {
        q.s = s_c > 0.0 ? s_c : 1.0;
    }
    q.lo = 0.0;
    q.hi = std::numeric_limits<double>::infinity();
}

// One Householder step of order 3 from q.s. Returns true, with the
// volatility in `result`, once the step is small enough to be the last.
//
// With f the branch's objective, nu = f / f', h2 = f'' / f' and h3 =
// f''' / f', the step is -nu (1 - h2 nu / 2) / (1 - h2 nu + h3 nu^2 / 6).
// The ratios come from b'/b (or b'/c), g2 = b''/b' = x^2/s^3 - s/4 and
// g3 = b'''/b' = g2^2 - 3 x^2/s^4 - 1/4.
inline bool advance_householder(HouseholderSearch& q, double& result) noexcept {
    const double s = q.s;
    const double inv_s = 1.0 / s;
    const double h = q.x / s;
    const double half = s * 0.5;
    const double a1 = (-h - half) * kInvSqrt2;
    const double a2 = (-h + half) * kInvSqrt2;
    const double E = (h * h + half * half) * 0.5;
    // At the money (h = 0) with a subnormal s, 1/s is +inf: the terms in
    // h^2 are 0 there, not 0 * inf. Elsewhere the same operations.
    const double hh = h * h;
    const double hh_s = hh == 0.0 ? 0.0 : hh * inv_s;
    const double g2 = hh_s - s * 0.25;
    const double g3 = g2 * g2 - (3.0 * (hh_s == 0.0 ? 0.0 : hh_s * inv_s) + 0.25);
    double nu;
    double h2;
    double h3;
    if (q.branch == Branch::lower) {
        // f = 1/ln b - 1/ln beta, with L = ln b and lambda = b'/b:
        // nu = -L (ln beta - L) / (lambda ln beta), f''/f' = g2 - lambda
        // (1 + 2/L), f'''/f' = lambda^2 (2 + 6/L + 6/L^2) - 3 lambda g2
        // (1 + 2/L) + g3.
        double L;
        double lambda;
        double inv_lambda;
        if (a1 > kCodyFirst) {
            // b = e^(-E) D, D = (erfcx(a1) - erfcx(a2)) / 2, b' = e^(-E)/sqrt(2 pi).
            const double D = (a2 <= kCodySecond  ? cody_second_difference(a1, a2)
                              : a1 > kCodySecond ? cody_third_difference(a1, a2)
                                                 : erfcx_nonnegative(a1) - erfcx_nonnegative(a2)) *
                             0.5;
            L = -E + std::log(D);
            inv_lambda = kSqrt2Pi * D;
            lambda = 1.0 / inv_lambda;
        } else {
            // Near the money e^(-E) erfcx(a1) is bmax erfc(a1), and with erf
            // on Cody's first interval
            //   b = (erf(a2) / bmax - bmax erf(a1) - iota) / 2, a2 there too,
            //   b = (bmax (1 - erf(a1)) - e^(-E) erfcx(a2)) / 2 otherwise,
            // whose terms cancel far less than erfcx(a1) - erfcx(a2) near 1;
            // above s_c (a1 < 0) b = bmax - c.
            const double e = std::exp(-E);
            double b;
            if (a1 >= 0.0) {
                const double erf1 = cody_first_term(a1, a1);
                b = a2 <= kCodyFirst
                        ? (cody_first_term(a2, a2) / q.bmax - q.bmax * erf1 - q.iota) * 0.5
                        : (q.bmax * (1.0 - erf1) - e * erfcx_nonnegative(a2)) * 0.5;
            } else {
                b = q.bmax - e * ((erfcx_nonnegative(-a1) + erfcx_nonnegative(a2)) * 0.5);
            }
            L = std::log(b);
            lambda = e / (kSqrt2Pi * b);
            inv_lambda = 1.0 / lambda;
        }
        const double inv_L = 1.0 / L;
        const double q1 = 1.0 + 2.0 * inv_L;
        nu = -L * ((q.target - L) / q.target) * inv_lambda;
        h2 = g2 - lambda * q1;
        h3 = lambda * lambda * (2.0 + inv_L * (6.0 + 6.0 * inv_L)) - 3.0 * lambda * g2 * q1 + g3;
    } else if (q.branch == Branch::middle) {
        // f = b - beta: nu = (b - beta) / b', f''/f' = g2, f'''/f' = g3.
        // Above s_c (a1 < 0) b = bmax - c would lose the digits that c
        // shares with bmax; with erf(y) = 1 - erfc(y) on Cody's first
        // interval it is
        //   b = (bmax (1 + erf|a1|) - e^(-E) erfcx(a2)) / 2,
        // and with a2 there too, b = (bmax erf|a1| + erf(a2) / bmax - iota) / 2,
        // each a sum of terms that do not cancel.
        const double e = std::exp(-E);
        double b;
        if (a1 < 0.0 && -a1 <= kCodyFirst) {
            const double erf1 = cody_first_term(-a1, -a1);
            b = a2 <= kCodyFirst
                    ? (q.bmax * erf1 + cody_first_term(a2, a2) / q.bmax - q.iota) * 0.5
                    : (q.bmax * (1.0 + erf1) - e * erfcx_nonnegative(a2)) * 0.5;
        } else {
            const double S1 = erfcx_nonnegative(std::fabs(a1));
            const double S2 = erfcx_nonnegative(a2);
            b = a1 < 0.0 ? q.bmax - e * ((S1 + S2) * 0.5) : e * ((S1 - S2) * 0.5);
        }
        nu = (b - q.beta) * (kSqrt2Pi / e);
        h2 = g2;
        h3 = g3;
    } else {
        // f = ln(bmax - beta) - ln c, c = bmax - b, with mu = b'/c: nu =
        // (ln(bmax - beta) - ln c) / mu, f''/f' = mu + g2, f'''/f' = 2 mu^2
        // + 3 mu g2 + g3.
        const double S1 = erfcx_nonnegative(std::fabs(a1));
        const double S2 = erfcx_nonnegative(a2);
        double Lc;
        double mu;
        double inv_mu;
        if (a1 < 0.0) {
            // c = e^(-E) (erfcx(-a1) + erfcx(a2)) / 2.
            const double T = (S1 + S2) * 0.5;
            Lc = -E + std::log(T);
            inv_mu = kSqrt2Pi * T;
            mu = 1.0 / inv_mu;
        } else {
            const double e = std::exp(-E);
            const double c = q.bmax - e * ((S1 - S2) * 0.5);
            Lc = std::log(c);
            mu = e / (kSqrt2Pi * c);
            inv_mu = 1.0 / mu;
        }
        nu = (q.target - Lc) * inv_mu;
        h2 = mu + g2;
        h3 = 2.0 * mu * mu + 3.0 * mu * g2 + g3;
    }
    const double delta =
        -nu * (1.0 - 0.5 * h2 * nu) / (1.0 - h2 * nu + h3 * nu * nu * (1.0 / 6.0));
    double next = s + delta;
    ++q.steps;
    // The root lies beyond s on the side the step points to (nu has the
    // sign of s - root), so s bounds it on the other.
    if (nu > 0.0) {
        q.hi = s;
    } else if (nu < 0.0) {
        q.lo = s;
    }
    // A step that leaves the bracket, or that the evaluation could not
    // give, is replaced by halving the bracket, or by doubling or halving s
    // while it is open on that side.
    if (!(next >= q.lo && next <= q.hi && next > 0.0)) {
        const bool open_above = !(q.hi < std::numeric_limits<double>::infinity());
        next = open_above ? s * 2.0 : q.lo > 0.0 ? (q.lo + q.hi) * 0.5 : q.hi * 0.5;
    }
    q.s = next;
    // Done when the step is small enough to be the last, or moves nothing
    // (subnormal s, whose spacing is coarse).
    if (std::fabs(delta) <= kLastStepFraction * s || next == s ||
        q.steps == kMaxHouseholderSteps) {
        result = next / q.sqrt_t;
        return true;
    }
    return false;
}

// The solver, counting its Householder steps in `steps` (0 where the range
// rules decide).
inline double solve_implied_volatility_householder_counted(OptionKind kind, double price,
                                                           double F, double K, double t,
                                                           double r, int& steps) noexcept {
    double result;
    HouseholderSearch search;
    steps = 0;
    if (!prepare_householder(kind, price, F, K, t, r, result, search)) return result;
    start_householder(search);
    while (!advance_householder(search, result)) {
    }
    steps = search.steps;
    return result;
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

// The solver on `count` problems at once: out[i] is, to the bit, the scalar
// solver's result on element i. Each element goes through the same three
// steps with the same operations; the batch only interleaves elements,
// kHouseholderBatch at a time, so that one element's arithmetic fills the
// time another's waits on, and its result does not depend on its
// neighbours.
inline constexpr int kHouseholderBatch = 16;

inline void solve_implied_volatility_householder_batch(const OptionKind* kind,
                                                       const double* price, const double* F,
                                                       const double* K, const double* t,
                                                       const double* r, int count,
                                                       double* out) noexcept {
    detail::HouseholderSearch search[kHouseholderBatch];
    int element[kHouseholderBatch];
    for (int from = 0; from < count; from += kHouseholderBatch) {
        const int to = count - from < kHouseholderBatch ? count : from + kHouseholderBatch;
        int active = 0;
        for (int i = from; i < to; ++i) {
            if (detail::prepare_householder(kind[i], price[i], F[i], K[i], t[i], r[i], out[i],
                                            search[active])) {
                element[active++] = i;
            }
        }
        for (int j = 0; j < active; ++j) detail::start_householder(search[j]);
        while (active > 0) {
            int kept = 0;
            for (int j = 0; j < active; ++j) {
                if (!detail::advance_householder(search[j], out[element[j]])) {
                    if (kept != j) {
                        search[kept] = search[j];
                        element[kept] = element[j];
                    }
                    ++kept;
                }
            }
            active = kept;
        }
    }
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
