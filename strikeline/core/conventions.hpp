// Shared conventions of the pricing core: the option kind, the model rates,
// the standard normal density and distribution function, and the terms d1
// and d2.
//
// Products and sums in this header and in every quantity header are written
// in the order that fixes the last bit of the result; do not regroup them.
// The build keeps floating-point contraction off for the same reason.
#pragma once

#include <cmath>

namespace strikeline::core {

enum class OptionKind { Call, Put };

// The sign w of a kind: +1 for a call, -1 for a put. Read from a table
// rather than chosen by a branch, which a chain of calls and puts in no
// order would mispredict.
inline constexpr double kSigns[2] = {1.0, -1.0};

constexpr double sign(OptionKind kind) noexcept {
    return kSigns[kind == OptionKind::Call ? 0 : 1];
}

// The rates of one model, formed once per call and shared by every element
// of an array call. The carry rate b is formed as a double first, and every
// later use (the forward, the carry factor exp(t * (b - r))) takes that
// rounded b, which is what makes bs_ equal bsm_ at q = 0 and black76_ equal
// bsm_ at S = F, q = r, bit for bit.
struct Rates {
    double r;          // risk-free rate, the discount rate of every model
    double q;          // dividend yield (Black-Scholes-Merton)
    double b;          // carry rate
    double b_minus_r;  // b - r, the exponent rate of the carry factor

    // Black-Scholes-Merton; Black-Scholes is this with q = +0.0.
    static constexpr Rates bsm(double r, double q) noexcept {
        const double b = r - q;
        return {r, q, b, b - r};
    }
    // Black-76: no carry on a forward.
    static constexpr Rates black76(double r) noexcept {
        const double b = 0.0;
        return {r, r, b, b - r};
    }
};

// 1/sqrt(2*pi), the double nearest to it.
inline constexpr double kInvSqrt2Pi = 0.3989422804014327;

// The exponential of the standard normal density, exp(-x^2 / 2); the
// density is it times 1/sqrt(2*pi), and minus the density it times
// -1/sqrt(2*pi), which is exactly the negated density.
inline double norm_pdf_exponential(double x) noexcept {
    return std::exp(x * (x * (-0.5)));
}

// Standard normal density.
inline double norm_pdf(double x) noexcept {
    return norm_pdf_exponential(x) * kInvSqrt2Pi;
}

// The density with its sign folded into the constant: exactly -norm_pdf(x).
inline double neg_norm_pdf(double x) noexcept {
    return norm_pdf_exponential(x) * (-kInvSqrt2Pi);
}

namespace detail {

// W. J. Cody, "Rational Chebyshev approximations for the error function",
// Mathematics of Computation 23 (1969), 631-637; the coefficient sets of his
// CALERF routine for IEEE double precision, whose published maximal relative
// error lies below double-precision rounding on each of the three intervals
// |x| <= 0.46875, 0.46875 < |x| <= 4 and |x| > 4. Every published digit, in
// the published order, so the blocks can be checked against the source.
inline constexpr double kCodyA[5] = {
    3.16112374387056560e00, 1.13864154151050156e02, 3.77485237685302021e02,
    3.20937758913846947e03, 1.85777706184603153e-1};
inline constexpr double kCodyB[4] = {
    2.36012909523441209e01, 2.44024637934444173e02, 1.28261652607737228e03,
    2.84423683343917062e03};
inline constexpr double kCodyC[9] = {
    5.64188496988670089e-1, 8.88314979438837594e00, 6.61191906371416295e01,
    2.98635138197400131e02, 8.81952221241769090e02, 1.71204761263407058e03,
    2.05107837782607147e03, 1.23033935479799725e03, 2.15311535474403846e-8};
inline constexpr double kCodyD[8] = {
    1.57449261107098347e01, 1.17693950891312499e02, 5.37181101862009858e02,
    1.62138957456669019e03, 3.29079923573345963e03, 4.36261909014324716e03,
    3.43936767414372164e03, 1.23033935480374942e03};
inline constexpr double kCodyP[6] = {
    3.05326634961232344e-1, 3.60344899949804439e-1, 1.25781726111229246e-1,
    1.60837851487422766e-2, 6.58749161529837803e-4, 1.63153871373020978e-2};
inline constexpr double kCodyQ[5] = {
    2.56852019228982242e00, 1.87295284992346725e00, 5.27905102951428412e-1,
    6.05183413124413191e-2, 2.33520497626869185e-3};

// Interval bounds of CALERF, in |x|.
inline constexpr double kCodyXSmall = 1.11e-16;  // below it x*x is dropped
inline constexpr double kCodyFirst = 0.46875;
inline constexpr double kCodySecond = 4.0;
inline constexpr double kCodyXBig = 26.543;      // erfc(x) underflows beyond
inline constexpr double kInvSqrtPi = 0.5641895835477563;

// Below this z the lower tail is taken from its asymptotic series.
inline constexpr double kTailCutoff = -10.0;
// Below -2^26 (one over the square root of the double epsilon) the series
// terms 1/z^2 and beyond vanish against 1.
inline constexpr double kSeriesNegligible = -67108864.0;
// Relative precision at which the series stops: 2^-52.
inline constexpr double kSeriesPrecision = 0x1p-52;
// z * (-1/sqrt(2)) maps Phi(z) onto erfc.
inline constexpr double kNegInvSqrt2 = -0.7071067811865476;

// Phi(z) for z <= -10 from the asymptotic expansion
//   Phi(z) = -phi(z)/z * (1 - 1/z^2 + 1*3/z^4 - 1*3*5/z^6 + ...),
// summed two terms at a time while the pairs keep shrinking. At z = -10 the
// precision test ends it after at most nine passes.
inline double norm_cdf_tail(double z) noexcept {
    double sum = 1.0;
    if (!(z < kSeriesNegligible)) {
        const double z2 = z * z;
        const double u = 1.0 / z2;
        double c = u * (3.0 / z2);
        double pair = u - c;
        sum = 1.0 - pair;
        double last = std::fabs(u - c);
        for (double k = 2.0;; k += 1.0) {
            if (!(last >= std::fabs(sum) * kSeriesPrecision)) break;
            const double a = (4.0 * k - 3.0) / z2;
            const double g = a * ((4.0 * k - 1.0) / z2);
            pair = c * (a - g);
            sum = sum - pair;
            c = c * g;
            // A pair that fails to shrink has been subtracted already.
            if (!(std::fabs(pair) < last)) break;
            last = std::fabs(pair);
        }
    }
    return std::exp(z * (z * (-0.5))) * (-kInvSqrt2Pi) * sum / z;
}

// The pieces of erfc(x) by Cody's three rational approximations, each a
// function of its own so that an evaluation of many arguments at once (the
// chain engine's) performs exactly the operations of one evaluation here.
// y is |x| throughout.

// First interval, y <= 0.46875: erfc(x) = 1 - a with a = x * N(s) / M(s).
// For -x the same s gives -a exactly, so erfc(-x) = 1 - (-a).
inline double cody_first_term(double x, double y) noexcept {
    const double s = y > kCodyXSmall ? x * x : 0.0;
    double num = kCodyA[4] * s;
    double den = s;
    for (int i = 0; i < 3; ++i) {
        num = (num + kCodyA[i]) * s;
        den = (den + kCodyB[i]) * s;
    }
    // Left to right, as Cody writes it: (x * N) / M. No sign correction.
    return x * (num + kCodyA[3]) / (den + kCodyB[3]);
}

// Second interval, 0.46875 < y <= 4: the rational factor of erfc(y).
inline double cody_second_ratio(double y) noexcept {
    double num = kCodyC[8] * y;
    double den = y;
    for (int i = 0; i < 7; ++i) {
        num = (num + kCodyC[i]) * y;
        den = (den + kCodyD[i]) * y;
    }
    return (num + kCodyC[7]) / (den + kCodyD[7]);
}

// Third interval, 4 < y < 26.543: Cody's rational term s N(s) / M(s) with
// s = 1 / x^2, which the rational factor below subtracts from 1/sqrt(pi).
// x * x is the same for x and -x.
inline double cody_third_rational(double x) noexcept {
    const double s = 1.0 / (x * x);
    double num = kCodyP[5] * s;
    double den = s;
    for (int i = 0; i < 4; ++i) {
        num = (num + kCodyP[i]) * s;
        den = (den + kCodyQ[i]) * s;
    }
    return s * (num + kCodyP[4]) / (den + kCodyQ[4]);
}

// Third interval: the rational factor of erfc(y).
inline double cody_third_ratio(double x, double y) noexcept {
    return (kInvSqrtPi - cody_third_rational(x)) / y;
}

// exp(-y^2) in Cody's two factors, split at f = floor(16 y) / 16 so that
// the second exponent (y + f)(y - f) carries no cancellation; the
// rational factor of the interval multiplies it.
inline double cody_scaled(double y, double ratio) noexcept {
    const double f = std::floor(16.0 * y) / 16.0;
    return std::exp(-(f * f)) * std::exp(-((y + f) * (y - f))) * ratio;
}

// erfc(x) from erfc(|x|) in the second and third intervals and beyond.
inline double cody_reflect(double x, double erfc_y) noexcept {
    return x < 0.0 ? 2.0 - erfc_y : erfc_y;
}

// erfc(x) by Cody's three rational approximations.
inline double cody_erfc(double x) noexcept {
    const double y = std::fabs(x);
    if (y <= kCodyFirst) return 1.0 - cody_first_term(x, y);
    double erfc_y;
    if (y <= kCodySecond) {
        erfc_y = cody_scaled(y, cody_second_ratio(y));
    } else if (y >= kCodyXBig) {
        erfc_y = 0.0;
    } else {
        erfc_y = cody_scaled(y, cody_third_ratio(x, y));
    }
    return cody_reflect(x, erfc_y);
}

}  // namespace detail

// Standard normal distribution function Phi(z).
inline double norm_cdf(double z) noexcept {
    if (z <= detail::kTailCutoff) return detail::norm_cdf_tail(z);
    return 0.5 * detail::cody_erfc(z * detail::kNegInvSqrt2);
}

// The terms d1 and d2 on an underlying X with carry rate b, and the pieces
// they are made of: s = sqrt(t) and v = sigma * s.
struct Terms {
    double sqrt_t;
    double v;
    double d1;
    double d2;
};

inline Terms model_terms(double X, double K, double t, double b,
                         double sigma) noexcept {
    const double sqrt_t = std::sqrt(t);
    const double v = sigma * sqrt_t;
    // The drift is t times the sum, not a sum of two products.
    const double d1 = (std::log(X / K) + t * (b + sigma * (sigma * 0.5))) / v;
    return {sqrt_t, v, d1, d1 - v};
}

inline double d1(double X, double K, double t, double b, double sigma) noexcept {
    return model_terms(X, K, t, b, sigma).d1;
}

inline double d2(double X, double K, double t, double b, double sigma) noexcept {
    return model_terms(X, K, t, b, sigma).d2;
}

// The discount factor exp(-(r * t)); at the dividend yield q it is the
// spot family's discount of the underlying leg, Dq = exp(-(q * t)).
inline double discount(double r, double t) noexcept { return std::exp(-(r * t)); }

// The carry factor exp(t * (b - r)), from the rates' rounded b - r.
//
// It equals Dq = exp(-(q * t)) whenever b - r == -q holds in doubles: then
// t * (b - r) is t * (-q) = -(q * t) exactly, or, for q = 0, a zero whose
// exponential is 1 either way. Under Black-76 (b = 0) it always equals the
// discount factor D: t * (0 - r) is -(r * t) exactly.
inline double carry_factor(const Rates& rates, double t) noexcept {
    return std::exp(t * rates.b_minus_r);
}

inline bool carry_is_dividend_discount(const Rates& rates) noexcept {
    return rates.b_minus_r == -rates.q;
}

}  // namespace strikeline::core
