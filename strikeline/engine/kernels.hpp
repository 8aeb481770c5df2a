// The engine's element loops. A tile of up to kTile consecutive elements of a
// chain is gathered into columns (one array per input), and each term that a
// requested quantity needs is computed once for the whole tile, in a loop of
// its own, and only if some requested quantity needs it: the square root and
// d1, d2, the discount and carry factors, the distribution at w*d1 and w*d2,
// the density at d1 and d2, the premium's forward terms. Each quantity is then
// finished from the terms by its formula. Pure C++ over the pricing core and
// the function table: no Python here.
//
// Every term and every finish is the pricing core's own function, called on
// the element's values: the operations, and their order, are those of the
// module's scalar function, so every element is what that function returns.
// Where the scalar functions of two quantities compute a term in two ways,
// the tile shares it only through an exact identity:
//   - w * x with w = +-1 is exactly x or -x, so Phi(w*d1) serves delta, theta
//     and (through w) dual delta alike;
//   - one evaluation of the normal distribution's rational form gives Phi(z)
//     and Phi(-z) for |z| < 10 (norm_cdf_many), so charm's Phi(d1) comes with
//     a put's Phi(-d1);
//   - the carry factor is Dq where b - r == -q holds in doubles, and D always
//     under Black-76 (core::carry_factor);
//   - under Black-76 the premium's d1 on the forward, (t * (sigma^2/2) +
//     ln(F/K)) / (sqrt(t) * sigma), is the Greeks' d1 with b = 0: adding the
//     zero b changes no term (sigma * (sigma * 0.5) is never -0), a sum and
//     a product do not depend on the order of their operands.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "strikeline/core/householder_implied_volatility.hpp"
#include "strikeline/python/function_table.hpp"

namespace strikeline::engine {

using core::OptionKind;
using core::Rates;
using python::Model;

// One input of a run: where its first element lies and the step to the next,
// in bytes (0 for a value that every element of the run shares).
struct Operand {
    const char* data = nullptr;
    std::ptrdiff_t step = 0;

    // memcpy compiles to a plain load and stays defined for any alignment.
    template <class T>
    T at(std::ptrdiff_t i) const noexcept {
        T value;
        std::memcpy(&value, data + i * step, sizeof value);
        return value;
    }
};

// The inputs of an element, by what they are to the formulas: the kind (a
// byte, 1 for a put), the underlying (S or F), the strike, the time, the
// volatility, the quoted premium, the rate and the yield.
enum Input : int {
    kKind, kUnderlying, kStrike, kTime, kVolatility, kPrice, kRate, kYield, kInputCount
};

// A run of consecutive elements, one operand per input (an input the
// request does not read has no data).
struct Run {
    std::ptrdiff_t count = 0;
    Operand input[kInputCount];
};

// ------------------------------------------------------------------ the tile

// Elements per tile: the columns of a tile's terms stay in the first levels
// of cache while the loops pass over them one after another.
inline constexpr int kTile = 256;

// The columns of one tile: the inputs as the formulas take them, then the
// terms. Each column is written before it is read, for the elements of the
// tile alone.
struct Tile {
    int count;
    OptionKind kind[kTile];
    double w[kTile], X[kTile], K[kTile], t[kTile], sigma[kTile], price[kTile];
    double r[kTile], q[kTile], b[kTile], b_minus_r[kTile];
    // terms
    double sqrt_t[kTile], v[kTile], d1[kTile], d2[kTile];
    double D[kTile], Dq[kTile], c[kTile];
    double phi1[kTile], phi2[kTile];
    double Phi_wd1[kTile], Phi_d1[kTile], Phi_wd2[kTile];
    double F[kTile], Phi_wf1[kTile], Phi_wf2[kTile], premium[kTile];
    // work room of the distribution's evaluation
    double z[kTile], mirror[kTile], cdf_x[kTile], cdf_ratio[kTile];
    std::int16_t lists[5][kTile];

    Rates rates(int i) const noexcept { return {r[i], q[i], b[i], b_minus_r[i]}; }
};

// Cody's first factor exp(-(f * f)) in the second and third intervals, where
// f = floor(16 |x|) / 16 takes one of 425 values (|x| < 26.543): each value
// computed once, by the same exponential of the same argument, so that a
// look-up gives the bits a call gives.
struct GaussianSteps {
    static constexpr int kCount = 425;
    double value[kCount];

    GaussianSteps() noexcept {
        for (int k = 0; k < kCount; ++k) {
            const double f = static_cast<double>(k) / 16.0;
            value[k] = std::exp(-(f * f));
        }
    }
};

inline const GaussianSteps& gaussian_steps() noexcept {
    static const GaussianSteps steps;
    return steps;
}

// erfc(|x|) in the second and third intervals: core::detail::cody_scaled
// with its first exponential looked up. floor(16 y) is an integer below 425
// there, so f is the same double as cody_scaled's.
inline double cody_scaled_by_steps(const GaussianSteps& steps, double y, double ratio) noexcept {
    const double steps_of_y = std::floor(16.0 * y);
    const double f = steps_of_y / 16.0;
    return steps.value[static_cast<int>(steps_of_y)] * std::exp(-((y + f) * (y - f))) * ratio;
}

// Phi(z[i]) into out[i] for i < n, and Phi(-z[i]) into neg[i] when neg is
// given: the pricing core's norm_cdf, evaluated interval by interval. The
// elements are first sorted by the interval their argument falls in, with
// no branch, and each interval's elements are then evaluated in a loop of
// their own, so that a mix of arguments costs no mispredicted branch. Each
// element takes exactly the operations of core::norm_cdf (the same pieces of
// Cody's approximation), so out[i] is norm_cdf(z[i]) to the bit.
//
// The mirror Phi(-z) shares the evaluation: x = z * (-1/sqrt(2)) becomes -x
// exactly, |x| and x * x are unchanged, the first interval's term a becomes
// -a and the other intervals' reflection changes sides. The lower tail
// (z <= -10, or z >= 10 for the mirror) is the asymptotic series instead:
// those rare elements take norm_cdf itself, as does a NaN.
inline void norm_cdf_many(Tile& tile, const double* z, double* out, double* neg,
                          int n) noexcept {
    namespace d = core::detail;
    const GaussianSteps& steps = gaussian_steps();
    const bool mirrored = neg != nullptr;
    std::int16_t* const first = tile.lists[0];
    std::int16_t* const second = tile.lists[1];
    std::int16_t* const third = tile.lists[2];
    std::int16_t* const beyond = tile.lists[3];
    std::int16_t* const tail = tile.lists[4];
    int n1 = 0, n2 = 0, n3 = 0, n4 = 0, n5 = 0;
    // Every element is written at the end of every list and kept by the
    // one list whose count moves on: no branch, and no count kept in memory.
    for (int i = 0; i < n; ++i) {
        const double y = std::fabs(z[i] * d::kNegInvSqrt2);
        // The tests of cody_erfc in its order. A NaN, which would fall to
        // the third interval and has no step to look up, goes with the tail.
        // Plain bits, combined without short-circuits, so that no branch
        // is taken on them.
        const int tail_or_nan = static_cast<int>(z[i] <= d::kTailCutoff) |
                                (static_cast<int>(mirrored) & static_cast<int>(-z[i] <= d::kTailCutoff)) |
                                static_cast<int>(y != y);
        const int up_to_first = static_cast<int>(y <= d::kCodyFirst);
        const int up_to_second = static_cast<int>(y <= d::kCodySecond);
        const int from_big = static_cast<int>(y >= d::kCodyXBig);
        const int kept = tail_or_nan ^ 1;
        const int in_first = kept & up_to_first;
        const int in_second = kept & (up_to_first ^ 1) & up_to_second;
        const int in_beyond = kept & (up_to_second ^ 1) & from_big;
        const int in_third = kept & (up_to_second ^ 1) & (from_big ^ 1);
        const int in_tail = tail_or_nan;
        const auto at = static_cast<std::int16_t>(i);
        first[n1] = at, second[n2] = at, third[n3] = at, beyond[n4] = at, tail[n5] = at;
        n1 += in_first, n2 += in_second, n3 += in_third, n4 += in_beyond, n5 += in_tail;
    }
    double* const x = tile.cdf_x;
    double* const ratio = tile.cdf_ratio;

    // First interval: erfc(x) = 1 - a, and erfc(-x) = 1 - (-a).
    for (int k = 0; k < n1; ++k) x[k] = z[first[k]] * d::kNegInvSqrt2;
    for (int k = 0; k < n1; ++k) ratio[k] = d::cody_first_term(x[k], std::fabs(x[k]));
    for (int k = 0; k < n1; ++k) out[first[k]] = 0.5 * (1.0 - ratio[k]);
    if (mirrored) {
        for (int k = 0; k < n1; ++k) neg[first[k]] = 0.5 * (1.0 - (-ratio[k]));
    }

    // Second and third intervals: the rational factor, then the scale, then
    // the reflection to the argument's side.
    const auto scale = [&](const std::int16_t* list, int count) {
        for (int k = 0; k < count; ++k) {
            const double y = std::fabs(x[k]);
            const double erfc_y = cody_scaled_by_steps(steps, y, ratio[k]);
            out[list[k]] = 0.5 * d::cody_reflect(x[k], erfc_y);
            if (mirrored) neg[list[k]] = 0.5 * d::cody_reflect(-x[k], erfc_y);
        }
    };
    for (int k = 0; k < n2; ++k) x[k] = z[second[k]] * d::kNegInvSqrt2;
    for (int k = 0; k < n2; ++k) ratio[k] = d::cody_second_ratio(std::fabs(x[k]));
    scale(second, n2);
    for (int k = 0; k < n3; ++k) x[k] = z[third[k]] * d::kNegInvSqrt2;
    for (int k = 0; k < n3; ++k) ratio[k] = d::cody_third_ratio(x[k], std::fabs(x[k]));
    scale(third, n3);

    // Beyond 26.543 erfc(|x|) is 0.
    for (int k = 0; k < n4; ++k) {
        const double xk = z[beyond[k]] * d::kNegInvSqrt2;
        out[beyond[k]] = 0.5 * d::cody_reflect(xk, 0.0);
        if (mirrored) neg[beyond[k]] = 0.5 * d::cody_reflect(-xk, 0.0);
    }
    for (int k = 0; k < n5; ++k) {
        const int i = tail[k];
        out[i] = core::norm_cdf(z[i]);
        if (mirrored) neg[i] = core::norm_cdf(-z[i]);
    }
}

// ------------------------------------------------------------------ terms

// The terms, as bits of a mask. Under Black-76 the underlying's discount and
// the carry factor are the discount factor D itself.
enum Term : unsigned {
    kTermD12 = 1u << 0,          // sqrt(t), v, d1, d2
    kTermDiscount = 1u << 1,     // D = exp(-(r * t))
    kTermDividend = 1u << 2,     // Dq = exp(-(q * t)), the spot family's
    kTermCarry = 1u << 3,        // c = exp(t * (b - r))
    kTermPdf1 = 1u << 4,         // phi(d1)
    kTermPdf2 = 1u << 5,         // phi(d2)
    kTermCdfWd1 = 1u << 6,       // Phi(w * d1)
    kTermCdfD1 = 1u << 7,        // Phi(d1)
    kTermCdfWd2 = 1u << 8,       // Phi(w * d2)
    kTermForward = 1u << 9,      // the spot family's premium terms on its forward
    kTermPremium = 1u << 10,     // the premium
};

// The quantities in the chain's order (python::kChainQuantities).
enum QuantityIndex : int {
    kPremium, kDelta, kGamma, kVega, kTheta, kRho, kVanna, kCharm, kVomma, kVeta,
    kSpeed, kZomma, kColor, kUltima, kDualDelta, kDualGamma, kQuantityCount
};
static_assert(kQuantityCount == static_cast<int>(python::kChainQuantityCount));

consteval bool same_text(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) ++a, ++b;
    return *a == *b;
}
static_assert(same_text(python::kChainQuantities[kPremium]->key, "premium") &&
              same_text(python::kChainQuantities[kRho]->key, "rho") &&
              same_text(python::kChainQuantities[kCharm]->key, "charm") &&
              same_text(python::kChainQuantities[kUltima]->key, "ultima") &&
              same_text(python::kChainQuantities[kDualGamma]->key, "dual_gamma"),
              "the engine's quantity order is the function table's");

// The terms that quantity q needs under model M, those its terms need
// included.
template <Model M>
constexpr unsigned terms_of(int q) noexcept {
    constexpr bool forward = M == Model::black76;
    // The underlying's discount: Dq for the spot family, D under Black-76.
    constexpr unsigned Dy = forward ? kTermDiscount : kTermDividend;
    constexpr unsigned carry = forward ? kTermDiscount : kTermCarry;
    constexpr unsigned premium =
        kTermPremium | kTermDiscount |
        (forward ? kTermD12 | kTermCdfWd1 | kTermCdfWd2 : kTermForward);
    switch (q) {
        case kPremium: return premium;
        case kDelta: return kTermD12 | Dy | kTermCdfWd1;
        case kGamma:
        case kVega: return kTermD12 | Dy | kTermPdf1;
        case kTheta:
            return kTermD12 | Dy | kTermDiscount | kTermPdf1 | kTermCdfWd1 | kTermCdfWd2;
        case kRho: return forward ? premium : kTermD12 | kTermDiscount | kTermCdfWd2;
        case kCharm: return kTermD12 | carry | kTermPdf1 | kTermCdfD1;
        case kVanna:
        case kVomma:
        case kVeta:
        case kSpeed:
        case kZomma:
        case kColor:
        case kUltima: return kTermD12 | carry | kTermPdf1;
        case kDualDelta: return kTermD12 | kTermDiscount | kTermCdfWd2;
        case kDualGamma: return kTermD12 | kTermDiscount | kTermPdf2;
        default: return 0;
    }
}

// Every term of `terms` for the elements of the tile, each in a loop of its
// own, in the order in which they depend on one another.
template <Model M>
void compute_terms(Tile& tile, unsigned terms) noexcept {
    const int n = tile.count;
    if (terms & kTermD12) {
        for (int i = 0; i < n; ++i) {
            const core::Terms m = core::model_terms(tile.X[i], tile.K[i], tile.t[i], tile.b[i],
                                                    tile.sigma[i]);
            tile.sqrt_t[i] = m.sqrt_t;
            tile.v[i] = m.v;
            tile.d1[i] = m.d1;
            tile.d2[i] = m.d2;
        }
    }
    if (terms & kTermDiscount) {
        for (int i = 0; i < n; ++i) tile.D[i] = core::discount(tile.r[i], tile.t[i]);
    }
    if constexpr (M != Model::black76) {
        if (terms & kTermDividend) {
            for (int i = 0; i < n; ++i) tile.Dq[i] = core::discount(tile.q[i], tile.t[i]);
        }
        if (terms & kTermCarry) {
            // Dq where it is the carry factor; the carry factor's own
            // exponential where it is not, or where Dq is not at hand.
            const bool have_Dq = (terms & kTermDividend) != 0;
            for (int i = 0; i < n; ++i) {
                const Rates rates = tile.rates(i);
                tile.c[i] = have_Dq && core::carry_is_dividend_discount(rates)
                                ? tile.Dq[i]
                                : core::carry_factor(rates, tile.t[i]);
            }
        }
    }
    if (terms & kTermPdf1) {
        for (int i = 0; i < n; ++i) tile.phi1[i] = core::norm_pdf(tile.d1[i]);
    }
    if (terms & kTermPdf2) {
        for (int i = 0; i < n; ++i) tile.phi2[i] = core::norm_pdf(tile.d2[i]);
    }
    if (terms & kTermCdfWd1) {
        for (int i = 0; i < n; ++i) tile.z[i] = tile.w[i] * tile.d1[i];
        // With charm asked for, the mirror gives a put's Phi(d1) = Phi(-w*d1).
        const bool mirror = (terms & kTermCdfD1) != 0;
        norm_cdf_many(tile, tile.z, tile.Phi_wd1, mirror ? tile.mirror : nullptr, n);
        if (mirror) {
            for (int i = 0; i < n; ++i) {
                tile.Phi_d1[i] = tile.w[i] > 0.0 ? tile.Phi_wd1[i] : tile.mirror[i];
            }
        }
    } else if (terms & kTermCdfD1) {
        norm_cdf_many(tile, tile.d1, tile.Phi_d1, nullptr, n);
    }
    if (terms & kTermCdfWd2) {
        for (int i = 0; i < n; ++i) tile.z[i] = tile.w[i] * tile.d2[i];
        norm_cdf_many(tile, tile.z, tile.Phi_wd2, nullptr, n);
    }
    if constexpr (M != Model::black76) {
        if (terms & kTermForward) {
            // d1 and d2 on the forward; they reuse the columns of the
            // distribution's arguments, z and mirror.
            for (int i = 0; i < n; ++i) {
                tile.F[i] = core::spot_forward(tile.X[i], tile.t[i], tile.rates(i));
                const core::ForwardTerms f =
                    core::forward_terms(tile.F[i], tile.K[i], tile.t[i], tile.sigma[i]);
                tile.z[i] = tile.w[i] * f.d1;
                tile.mirror[i] = tile.w[i] * f.d2;
            }
            norm_cdf_many(tile, tile.z, tile.Phi_wf1, nullptr, n);
            norm_cdf_many(tile, tile.mirror, tile.Phi_wf2, nullptr, n);
        }
    }
    if (terms & kTermPremium) {
        for (int i = 0; i < n; ++i) {
            if constexpr (M == Model::black76) {
                tile.premium[i] = core::finish::premium(tile.w[i], tile.D[i], tile.X[i], tile.K[i],
                                                        tile.Phi_wd1[i], tile.Phi_wd2[i]);
            } else {
                tile.premium[i] = core::finish::premium(tile.w[i], tile.D[i], tile.F[i], tile.K[i],
                                                        tile.Phi_wf1[i], tile.Phi_wf2[i]);
            }
        }
    }
}

// Quantity q of every element of the tile into out[0 .. count), each as
// every frame hands it out (standard_result).
template <Model M>
void finish_quantity(const Tile& tile, int q, double* out) noexcept {
    namespace f = core::finish;
    using python::standard_result;
    const int n = tile.count;
    constexpr bool forward = M == Model::black76;
    // The underlying's discount and the carry factor: D under Black-76.
    const double* const Dy = forward ? tile.D : tile.Dq;
    const double* const c = forward ? tile.D : tile.c;
    const double* const y = forward ? tile.r : tile.q;
    const auto each = [&](auto&& value) {
        for (int i = 0; i < n; ++i) out[i] = standard_result(value(i));
    };
    switch (q) {
        case kPremium: each([&](int i) { return tile.premium[i]; }); break;
        case kDelta: each([&](int i) { return f::delta(tile.w[i], Dy[i], tile.Phi_wd1[i]); }); break;
        case kGamma:
            each([&](int i) {
                return f::gamma(tile.X[i], tile.sigma[i], tile.sqrt_t[i], Dy[i], tile.phi1[i]);
            });
            break;
        case kVega:
            each([&](int i) { return f::vega(tile.X[i], tile.sqrt_t[i], Dy[i], tile.phi1[i]); });
            break;
        case kTheta:
            each([&](int i) {
                return f::theta(tile.w[i], tile.X[i], tile.K[i], tile.sigma[i], tile.sqrt_t[i],
                                y[i], Dy[i], tile.r[i], tile.D[i], tile.phi1[i], tile.Phi_wd1[i],
                                tile.Phi_wd2[i]);
            });
            break;
        case kRho:
            if constexpr (forward) {
                each([&](int i) { return f::forward_rho(tile.premium[i], tile.t[i]); });
            } else {
                each([&](int i) {
                    return f::spot_rho(tile.w[i], tile.K[i], tile.t[i], tile.D[i], tile.Phi_wd2[i]);
                });
            }
            break;
        case kVanna:
            each([&](int i) { return f::vanna(tile.sigma[i], tile.d2[i], c[i], -tile.phi1[i]); });
            break;
        case kCharm:
            each([&](int i) {
                return f::charm(tile.w[i], tile.t[i], tile.v[i], tile.d2[i], c[i], tile.phi1[i],
                                tile.Phi_d1[i], tile.rates(i));
            });
            break;
        case kVomma:
            each([&](int i) {
                const double V = f::carry_vega(tile.X[i], tile.sqrt_t[i], c[i], tile.phi1[i]);
                return f::vomma(tile.sigma[i], tile.d1[i], tile.d2[i], V);
            });
            break;
        case kVeta:
            each([&](int i) {
                const double V = f::carry_vega(tile.X[i], tile.sqrt_t[i], c[i], tile.phi1[i]);
                return f::veta(tile.t[i], tile.v[i], tile.d1[i], tile.d2[i], V, tile.rates(i));
            });
            break;
        case kSpeed:
            each([&](int i) {
                return f::speed(tile.X[i], tile.v[i], tile.d1[i], c[i], -tile.phi1[i]);
            });
            break;
        case kZomma:
            each([&](int i) {
                const double G = f::carry_gamma(tile.X[i], tile.v[i], c[i], tile.phi1[i]);
                return f::zomma(tile.sigma[i], tile.d1[i], tile.d2[i], G);
            });
            break;
        case kColor:
            each([&](int i) {
                const double G = f::carry_gamma(tile.X[i], tile.v[i], c[i], tile.phi1[i]);
                return f::color(tile.t[i], tile.v[i], tile.d1[i], tile.d2[i], G, tile.rates(i));
            });
            break;
        case kUltima:
            each([&](int i) {
                return f::ultima(tile.X[i], tile.sigma[i], tile.sqrt_t[i], tile.d1[i], tile.d2[i],
                                 c[i], -tile.phi1[i]);
            });
            break;
        case kDualDelta:
            each([&](int i) { return f::dual_delta(tile.w[i], tile.D[i], tile.Phi_wd2[i]); });
            break;
        case kDualGamma:
            each([&](int i) { return f::dual_gamma(tile.K[i], tile.v[i], tile.D[i], tile.phi2[i]); });
            break;
        default: break;
    }
}

// The implied volatility of every element of the tile, by the model's
// solver, into out[0 .. count): the standard NaN for a premium outside the
// bounds, as in an array call.
template <Model M>
void implied_volatilities(const Tile& tile, double* out) noexcept {
    constexpr python::SolveFn solve = python::solver_for(M, python::kImpliedVolatility);
    for (int i = 0; i < tile.count; ++i) {
        const core::IvResult found =
            solve(tile.kind[i], tile.price[i], tile.X[i], tile.K[i], tile.t[i], tile.rates(i));
        out[i] = found.ok() ? python::standard_result(found.volatility()) : python::kStandardNaN;
    }
}

// The implied volatility of every element of the tile by the second solver
// (core/householder_implied_volatility.hpp), into out[0 .. count): NaN where
// the module's solver fails and for inputs outside its range, as the
// standard NaN. The tile goes to the solver's batch, which gives each
// element the bits of the scalar solver; the forward is formed as the
// scalar functions form it.
template <Model M>
void householder_volatilities(const Tile& tile, double* out) noexcept {
    const double* F = tile.X;
    double forward[kTile] = {};
    if constexpr (M != Model::black76) {
        for (int i = 0; i < tile.count; ++i) {
            forward[i] = tile.X[i] * std::exp(tile.t[i] * tile.b[i]);
        }
        F = forward;
    }
    core::solve_implied_volatility_householder_batch(tile.kind, tile.price, F, tile.K, tile.t,
                                                     tile.r, tile.count, out);
    for (int i = 0; i < tile.count; ++i) out[i] = python::standard_result(out[i]);
}

// Gathers the elements of a run into the tile from position `at` on: the
// kind and its sign, the inputs the request reads, and the model's rates of
// each element, formed as an array call forms them once per call.
template <Model M>
void gather(Tile& tile, int at, const Run& run, bool volatility, bool price) noexcept {
    const int n = static_cast<int>(run.count);
    for (int i = 0; i < n; ++i) {
        const bool put = run.input[kKind].at<std::uint8_t>(i) != 0;
        tile.kind[at + i] = put ? OptionKind::Put : OptionKind::Call;
        tile.w[at + i] = core::kSigns[put ? 1 : 0];
        tile.X[at + i] = run.input[kUnderlying].at<double>(i);
        tile.K[at + i] = run.input[kStrike].at<double>(i);
        tile.t[at + i] = run.input[kTime].at<double>(i);
        const double r = run.input[kRate].at<double>(i);
        const double q = M == Model::bsm ? run.input[kYield].at<double>(i) : 0.0;
        const Rates rates = python::rates_for(M, r, q);
        tile.r[at + i] = rates.r;
        tile.q[at + i] = rates.q;
        tile.b[at + i] = rates.b;
        tile.b_minus_r[at + i] = rates.b_minus_r;
    }
    if (volatility) {
        for (int i = 0; i < n; ++i) tile.sigma[at + i] = run.input[kVolatility].at<double>(i);
    }
    if (price) {
        for (int i = 0; i < n; ++i) tile.price[at + i] = run.input[kPrice].at<double>(i);
    }
}

}  // namespace strikeline::engine
