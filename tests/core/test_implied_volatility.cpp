#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>

#include "strikeline/core/conventions.hpp"
#include "strikeline/core/implied_volatility.hpp"
#include "strikeline/core/premiums.hpp"

namespace core = strikeline::core;
using core::IvError;
using core::IvResult;
using core::OptionKind;
using core::Rates;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr OptionKind kCall = OptionKind::Call;
constexpr OptionKind kPut = OptionKind::Put;
constexpr OptionKind kKinds[] = {kCall, kPut};

const char* kind_name(OptionKind kind) { return kind == kCall ? "call" : "put"; }

// The undiscounted Black-76 vega F * sqrt(t) * phi(d1), to tell where a
// volatility is recoverable from a premium at all.
double undiscounted_vega(double F, double K, double t, double sigma) {
    return F * std::sqrt(t) * core::norm_pdf(core::d1(F, K, t, 0.0, sigma));
}

int evaluations_of(OptionKind kind, double price, double F, double K, double t,
                   double r) {
    int evaluations = -1;
    core::detail::solve_implied_volatility_counted(kind, price, F, K, t, r,
                                                   evaluations);
    return evaluations;
}

}  // namespace

TEST(IvError, Messages) {
    EXPECT_STREQ(core::iv_error_message(IvError::BelowIntrinsic),
                 "price is below intrinsic value");
    EXPECT_STREQ(core::iv_error_message(IvError::AboveMaximum),
                 "price exceeds theoretical maximum");
}

TEST(IvResult, SuccessAndFailure) {
    const IvResult good = IvResult::success(0.25);
    EXPECT_TRUE(good.ok());
    EXPECT_EQ(good.volatility(), 0.25);
    const IvResult bad = IvResult::failure(IvError::AboveMaximum);
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), IvError::AboveMaximum);
    // The array frame stores volatility() as is: a failure must read as NaN.
    EXPECT_TRUE(std::isnan(bad.volatility()));
}

// Price with the Black-76 premium, solve, and get the volatility back wherever
// the premium still depends on it.
TEST(ImpliedVolatility, RoundTripBlack76) {
    const double F = 100.0;
    const double r = 0.03;
    const Rates rates = Rates::black76(r);
    int recovered = 0;
    for (OptionKind kind : kKinds) {
        for (double K : {50.0, 80.0, 95.0, 100.0, 105.0, 125.0, 200.0}) {
            for (double t : {1.0 / 365.0, 0.1, 0.5, 1.0, 5.0}) {
                for (double sigma : {0.05, 0.2, 0.5, 1.0, 2.0, 4.0}) {
                    SCOPED_TRACE(testing::Message()
                                 << kind_name(kind) << " F=" << F << " K=" << K
                                 << " t=" << t << " sigma=" << sigma);
                    const double price =
                        core::black76_premium(kind, F, K, t, sigma, rates);
                    const IvResult iv =
                        core::black76_implied_volatility(kind, price, F, K, t, rates);
                    ASSERT_TRUE(iv.ok());
                    // The solved volatility reprices to the premium within the
                    // solver's price tolerance.
                    const double repriced =
                        core::black76_premium(kind, F, K, t, iv.volatility(), rates);
                    EXPECT_NEAR(repriced, price, 2e-12 * (price + 1.0));
                    if (undiscounted_vega(F, K, t, sigma) >= 1e-2) {
                        EXPECT_NEAR(iv.volatility(), sigma, 1e-9);
                        ++recovered;
                    }
                }
            }
        }
    }
    // The vega filter must leave most of the grid in play.
    EXPECT_GT(recovered, 250);
}

// The spot models reach the solver through the forward S * exp(t * b) and
// discount at r, not at b: a dividend yield tells the two apart.
TEST(ImpliedVolatility, RoundTripSpotModels) {
    const double S = 100.0;
    for (const Rates rates : {Rates::bsm(0.05, 0.0), Rates::bsm(0.05, 0.03),
                              Rates::bsm(0.01, 0.06)}) {
        for (OptionKind kind : kKinds) {
            for (double K : {70.0, 100.0, 130.0}) {
                for (double t : {0.25, 2.0}) {
                    for (double sigma : {0.15, 0.6}) {
                        SCOPED_TRACE(testing::Message()
                                     << kind_name(kind) << " r=" << rates.r
                                     << " q=" << rates.q << " K=" << K
                                     << " t=" << t << " sigma=" << sigma);
                        const double price =
                            core::bsm_premium(kind, S, K, t, sigma, rates);
                        const IvResult iv =
                            core::bsm_implied_volatility(kind, price, S, K, t, rates);
                        ASSERT_TRUE(iv.ok());
                        const double forward = S * std::exp(t * rates.b);
                        if (undiscounted_vega(forward, K, t, sigma) >= 1e-2) {
                            EXPECT_NEAR(iv.volatility(), sigma, 1e-9);
                        }
                    }
                }
            }
        }
    }
}

// The range checks, on values where 1e-14 is many units in the last place:
// t = 1 and r = 0, so the undiscounted premium is the premium itself.
struct RangeCase {
    const char* name;
    OptionKind kind;
    double price;
    double F;
    double K;
    enum Expect { MinVolatility, NearMaxVolatility, Fails } expect;
    IvError error;  // for Fails
};

std::ostream& operator<<(std::ostream& os, const RangeCase& c) {
    return os << c.name << " (" << kind_name(c.kind) << " price=" << c.price
              << " F=" << c.F << " K=" << c.K << ")";
}

class IvRange : public testing::TestWithParam<RangeCase> {};

TEST_P(IvRange, Check) {
    const RangeCase& c = GetParam();
    const IvResult iv = core::solve_implied_volatility(c.kind, c.price, c.F, c.K, 1.0, 0.0);
    switch (c.expect) {
        case RangeCase::MinVolatility:
            ASSERT_TRUE(iv.ok());
            EXPECT_EQ(iv.volatility(), 1e-6);
            break;
        case RangeCase::NearMaxVolatility:
            // Inside the slack but out of reach of any volatility: the
            // bisection climbs to the top of its bracket.
            ASSERT_TRUE(iv.ok());
            EXPECT_LT(iv.volatility(), 5.0);
            EXPECT_GT(iv.volatility(), 5.0 - 1e-14);
            break;
        case RangeCase::Fails:
            ASSERT_FALSE(iv.ok());
            EXPECT_EQ(iv.error(), c.error);
            break;
    }
}

constexpr auto kBelow = IvError::BelowIntrinsic;
constexpr auto kAbove = IvError::AboveMaximum;

INSTANTIATE_TEST_SUITE_P(
    Bounds, IvRange,
    testing::Values(
        // Call: intrinsic F - K = 0.5, maximum F = 1.
        RangeCase{"at intrinsic", kCall, 0.5, 1.0, 0.5, RangeCase::MinVolatility, {}},
        RangeCase{"within slack below intrinsic", kCall, 0.5 - 0.9e-14, 1.0, 0.5, RangeCase::MinVolatility, {}},
        RangeCase{"beyond slack below intrinsic", kCall, 0.5 - 1.1e-14, 1.0, 0.5, RangeCase::Fails, kBelow},
        RangeCase{"at maximum", kCall, 1.0, 1.0, 0.5, RangeCase::NearMaxVolatility, {}},
        RangeCase{"within slack above maximum", kCall, 1.0 + 0.9e-14, 1.0, 0.5, RangeCase::NearMaxVolatility, {}},
        RangeCase{"beyond slack above maximum", kCall, 1.0 + 1.1e-14, 1.0, 0.5, RangeCase::Fails, kAbove},
        // Put: intrinsic K - F = 0.5, maximum K = 1.
        RangeCase{"at intrinsic", kPut, 0.5, 0.5, 1.0, RangeCase::MinVolatility, {}},
        RangeCase{"within slack below intrinsic", kPut, 0.5 - 0.9e-14, 0.5, 1.0, RangeCase::MinVolatility, {}},
        RangeCase{"beyond slack below intrinsic", kPut, 0.5 - 1.1e-14, 0.5, 1.0, RangeCase::Fails, kBelow},
        RangeCase{"at maximum", kPut, 1.0, 0.5, 1.0, RangeCase::NearMaxVolatility, {}},
        RangeCase{"within slack above maximum", kPut, 1.0 + 0.9e-14, 0.5, 1.0, RangeCase::NearMaxVolatility, {}},
        RangeCase{"beyond slack above maximum", kPut, 1.0 + 1.1e-14, 0.5, 1.0, RangeCase::Fails, kAbove},
        // Zero and negative premiums with intrinsic value 0.
        RangeCase{"zero premium out of the money", kCall, 0.0, 1.0, 2.0, RangeCase::MinVolatility, {}},
        RangeCase{"zero premium out of the money", kPut, 0.0, 2.0, 1.0, RangeCase::MinVolatility, {}},
        RangeCase{"zero premium at the money", kCall, 0.0, 1.0, 1.0, RangeCase::MinVolatility, {}},
        RangeCase{"negative premium within slack", kPut, -0.9e-14, 2.0, 1.0, RangeCase::MinVolatility, {}},
        RangeCase{"negative premium beyond slack", kCall, -1.1e-14, 1.0, 2.0, RangeCase::Fails, kBelow},
        RangeCase{"negative premium", kPut, -1.0, 2.0, 1.0, RangeCase::Fails, kBelow},
        RangeCase{"zero premium in the money", kCall, 0.0, 2.0, 1.0, RangeCase::Fails, kBelow}),
    [](const testing::TestParamInfo<RangeCase>& info) {
        return "row" + std::to_string(info.index);
    });

// A premium above the strike but below the forward (call), or above the
// forward but below the strike (put), is in range.
TEST(ImpliedVolatility, MaximumIsForwardForCallAndStrikeForPut) {
    const IvResult call = core::solve_implied_volatility(kCall, 0.9, 1.0, 0.5, 1.0, 0.0);
    ASSERT_TRUE(call.ok());
    EXPECT_NEAR(core::black76_premium(kCall, 1.0, 0.5, 1.0, call.volatility(),
                                      Rates::black76(0.0)),
                0.9, 2e-12);
    const IvResult put = core::solve_implied_volatility(kPut, 0.9, 0.5, 1.0, 1.0, 0.0);
    ASSERT_TRUE(put.ok());
    EXPECT_NEAR(core::black76_premium(kPut, 0.5, 1.0, 1.0, put.volatility(),
                                      Rates::black76(0.0)),
                0.9, 2e-12);
}

// The maximum applies to the undiscounted premium: with D = exp(-0.1), a call
// premium of 0.95 F exceeds the discounted maximum F * D, and 0.9 F does not.
TEST(ImpliedVolatility, MaximumIsUndiscounted) {
    const double t = 2.0;
    const double r = 0.05;
    for (OptionKind kind : kKinds) {
        SCOPED_TRACE(kind_name(kind));
        // Forward 100 and strike 50 for a call, the other way for a put, so
        // that the maximum is 100 for both.
        const double F = kind == kCall ? 100.0 : 50.0;
        const double K = kind == kCall ? 50.0 : 100.0;
        const IvResult above = core::solve_implied_volatility(kind, 95.0, F, K, t, r);
        ASSERT_FALSE(above.ok());
        EXPECT_EQ(above.error(), IvError::AboveMaximum);
        const IvResult inside = core::solve_implied_volatility(kind, 90.0, F, K, t, r);
        ASSERT_TRUE(inside.ok());
        EXPECT_NEAR(core::black76_premium(kind, F, K, t, inside.volatility(),
                                          Rates::black76(r)),
                    90.0, 1e-9);
    }
}

// With t = 0 every volatility prices the intrinsic value; a premium above it
// (F != K) sends the search to the top of the bracket after one Newton
// evaluation and the 49 halvings of the bisection. The last bracket is
// [5 - 10 ulp, 5], and its midpoint is the result, to the last bit.
TEST(ImpliedVolatility, ZeroTimeClimbsToTopOfBracket) {
    struct Case {
        OptionKind kind;
        double F;
        double K;
    };
    for (const Case c : {Case{kCall, 100.0, 90.0}, Case{kCall, 90.0, 100.0},
                         Case{kPut, 90.0, 100.0}, Case{kPut, 100.0, 90.0}}) {
        SCOPED_TRACE(testing::Message() << kind_name(c.kind) << " F=" << c.F
                                        << " K=" << c.K);
        const double intrinsic = std::fmax(c.kind == kCall ? c.F - c.K : c.K - c.F, 0.0);
        const double price = intrinsic + 0.5;
        const IvResult iv = core::solve_implied_volatility(c.kind, price, c.F, c.K, 0.0, 0.05);
        ASSERT_TRUE(iv.ok());
        EXPECT_EQ(iv.volatility(), 0x1.3fffffffffffbp+2);  // 4.9999999999999956
        EXPECT_EQ(evaluations_of(c.kind, price, c.F, c.K, 0.0, 0.05), 50);
    }
}

// A NaN input that passes the range checks yields a NaN volatility as a
// success; a NaN forward or strike can still fail a range check first, since
// the intrinsic value of a NaN difference is 0 and only the maximum turns NaN.
struct NanCase {
    const char* name;
    OptionKind kind;
    double price;
    double F;
    double K;
    double t;
    double r;
    enum Expect { NaNVolatility, MinVolatility, Fails } expect;
    IvError error;  // for Fails
};

std::ostream& operator<<(std::ostream& os, const NanCase& c) {
    return os << c.name << " (" << kind_name(c.kind) << " price=" << c.price
              << " F=" << c.F << " K=" << c.K << " t=" << c.t << " r=" << c.r << ")";
}

class IvNan : public testing::TestWithParam<NanCase> {};

TEST_P(IvNan, Check) {
    const NanCase& c = GetParam();
    const IvResult iv = core::solve_implied_volatility(c.kind, c.price, c.F, c.K, c.t, c.r);
    switch (c.expect) {
        case NanCase::NaNVolatility:
            ASSERT_TRUE(iv.ok());
            EXPECT_TRUE(std::isnan(iv.volatility())) << iv.volatility();
            break;
        case NanCase::MinVolatility:
            ASSERT_TRUE(iv.ok());
            EXPECT_EQ(iv.volatility(), 1e-6);
            break;
        case NanCase::Fails:
            ASSERT_FALSE(iv.ok());
            EXPECT_EQ(iv.error(), c.error);
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    NaNInputs, IvNan,
    testing::Values(
        // Past the range checks: every NaN input gives NaN.
        NanCase{"price", kCall, kNaN, 100.0, 100.0, 1.0, 0.05, NanCase::NaNVolatility, {}},
        NanCase{"forward", kCall, 10.0, kNaN, 100.0, 1.0, 0.05, NanCase::NaNVolatility, {}},
        NanCase{"strike", kCall, 10.0, 100.0, kNaN, 1.0, 0.05, NanCase::NaNVolatility, {}},
        NanCase{"time", kCall, 10.0, 100.0, 100.0, kNaN, 0.05, NanCase::NaNVolatility, {}},
        NanCase{"rate", kCall, 10.0, 100.0, 100.0, 1.0, kNaN, NanCase::NaNVolatility, {}},
        NanCase{"price", kPut, kNaN, 100.0, 100.0, 1.0, 0.05, NanCase::NaNVolatility, {}},
        NanCase{"forward", kPut, 10.0, kNaN, 100.0, 1.0, 0.05, NanCase::NaNVolatility, {}},
        NanCase{"strike", kPut, 10.0, 100.0, kNaN, 1.0, 0.05, NanCase::NaNVolatility, {}},
        NanCase{"time", kPut, 10.0, 100.0, 100.0, kNaN, 0.05, NanCase::NaNVolatility, {}},
        NanCase{"rate", kPut, 10.0, 100.0, 100.0, 1.0, kNaN, NanCase::NaNVolatility, {}},
        // A NaN premium never fails a range check, even far out of range.
        NanCase{"price, deep in the money", kCall, kNaN, 200.0, 100.0, 1.0, 0.05, NanCase::NaNVolatility, {}},
        // No NaN input, but t * r = inf * 0 makes the undiscounted premium NaN.
        NanCase{"undiscounted premium", kCall, 10.0, 100.0, 100.0, kInf, 0.0, NanCase::NaNVolatility, {}},
        // A NaN forward or strike: intrinsic 0, maximum NaN or the other input.
        NanCase{"forward, negative premium", kCall, -1.0, kNaN, 100.0, 1.0, 0.05, NanCase::Fails, kBelow},
        NanCase{"forward, zero premium", kCall, 0.0, kNaN, 100.0, 1.0, 0.05, NanCase::MinVolatility, {}},
        NanCase{"forward, premium above strike", kPut, 150.0, kNaN, 100.0, 1.0, 0.0, NanCase::Fails, kAbove},
        NanCase{"strike, premium above forward", kCall, 150.0, 100.0, kNaN, 1.0, 0.0, NanCase::Fails, kAbove},
        NanCase{"strike, negative premium", kPut, -1.0, 100.0, kNaN, 1.0, 0.05, NanCase::Fails, kBelow},
        NanCase{"strike, zero premium", kPut, 0.0, 100.0, kNaN, 1.0, 0.05, NanCase::MinVolatility, {}}),
    [](const testing::TestParamInfo<NanCase>& info) {
        return "row" + std::to_string(info.index);
    });

// Over premiums spread across the whole range, the solver either reprices the
// premium or stops at the end of the bracket that the premium lies beyond,
// and never spends more than 50 + 49 evaluations.
TEST(ImpliedVolatility, SweepOfRangeRepricesOrStopsAtBracketEnd) {
    const double F = 100.0;
    const Rates rates = Rates::black76(0.0);  // premium = undiscounted premium
    int max_evaluations = 0;
    for (OptionKind kind : kKinds) {
        for (double K : {10.0, 60.0, 99.0, 100.0, 101.0, 150.0, 1000.0}) {
            for (double t : {1e-4, 0.05, 1.0, 30.0}) {
                const double intrinsic =
                    std::fmax(kind == kCall ? F - K : K - F, 0.0);
                const double maximum = kind == kCall ? F : K;
                for (double f : {1e-15, 1e-9, 1e-4, 0.01, 0.2, 0.5, 0.8, 0.99,
                                 0.999999, 1.0 - 1e-12, 1.0}) {
                    const double price = intrinsic + (maximum - intrinsic) * f;
                    SCOPED_TRACE(testing::Message()
                                 << kind_name(kind) << " K=" << K << " t=" << t
                                 << " price=" << price);
                    const IvResult iv =
                        core::solve_implied_volatility(kind, price, F, K, t, 0.0);
                    ASSERT_TRUE(iv.ok());
                    const double s = iv.volatility();
                    // Newton may go below the bisection bracket when the
                    // premium asks for it; only bisection is held to it.
                    ASSERT_GT(s, 0.0);
                    ASSERT_LE(s, 5.0);
                    const double tolerance = (price + 1.0) * 1e-12;
                    const double repriced = core::black76_premium(kind, F, K, t, s, rates);
                    if (std::fabs(repriced - price) >= tolerance) {
                        // The premium lies beyond what [1e-6, 5] reaches.
                        if (s < 1.0) {
                            EXPECT_LT(s, 1e-6 + 1e-14);
                            EXPECT_GT(core::black76_premium(kind, F, K, t, 1e-6, rates), price);
                        } else {
                            EXPECT_GT(s, 5.0 - 1e-14);
                            EXPECT_LT(core::black76_premium(kind, F, K, t, 5.0, rates), price);
                        }
                    }
                    const int evaluations = evaluations_of(kind, price, F, K, t, 0.0);
                    EXPECT_LE(evaluations, 99);
                    max_evaluations = std::max(max_evaluations, evaluations);
                }
            }
        }
    }
    RecordProperty("max_evaluations", max_evaluations);
}
