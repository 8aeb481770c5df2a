// Dual delta and dual gamma: differences of the premium by the strike,
// call-put parity in the strike, the bounds of dual delta, and the expiry
// rows.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

#include "greeks_testing.hpp"
#include "strikeline/core/dual.hpp"

namespace strikeline::core::testing {
namespace {

struct DualFamily {
    Model model;
    Quantity dual_delta, dual_gamma;
};

const DualFamily kFamilies[] = {
    {kBsm, bsm_dual_delta, bsm_dual_gamma},
    {kBlack76, black76_dual_delta, black76_dual_gamma},
};

TEST(Dual, MatchDifferencesOfThePremiumByStrike) {
    for (const DualFamily& f : kFamilies) {
        SCOPED_TRACE(f.model.name);
        for_each_market_case([&](const Case& c) {
            const Model& m = f.model;
            const Numeric premium_by_K = numeric(
                [&](double k) { Case d = c; d.K = k; return eval(m.premium, m, d); }, c.K,
                scale_K(c));
            const Numeric dual_delta_by_K = numeric(
                [&](double k) { Case d = c; d.K = k; return eval(f.dual_delta, m, d); }, c.K,
                scale_K(c));
            EXPECT_TRUE(matches(eval(f.dual_delta, m, c), premium_by_K)) << "dual delta";
            EXPECT_TRUE(matches(eval(f.dual_gamma, m, c), dual_delta_by_K)) << "dual gamma";
        });
    }
}

// Call minus put dual delta is -D, the derivative of the parity D*(F - K);
// a call's dual delta lies in [-D, 0], a put's in [0, D]; dual gamma does
// not depend on the kind.
TEST(Dual, ParityBoundsAndKind) {
    constexpr double eps = std::numeric_limits<double>::epsilon();
    for (const DualFamily& f : kFamilies) {
        SCOPED_TRACE(f.model.name);
        for (const Case& row : kMarket) {
            SCOPED_TRACE(describe(row));
            const Case call = with_kind(row, OptionKind::Call);
            const Case put = with_kind(row, OptionKind::Put);
            const double D = std::exp(-(row.r * row.t));
            const double call_dd = eval(f.dual_delta, f.model, call);
            const double put_dd = eval(f.dual_delta, f.model, put);
            EXPECT_NEAR(call_dd - put_dd, -D, 2.0 * eps * D);
            EXPECT_LE(-D, call_dd);
            EXPECT_LE(call_dd, 0.0);
            EXPECT_LE(0.0, put_dd);
            EXPECT_LE(put_dd, D);
            EXPECT_TRUE(same_bits(eval(f.dual_gamma, f.model, call),
                                  eval(f.dual_gamma, f.model, put)));
        }
    }
}

// At expiry, and at zero volatility, d2 is +-infinity away from the money:
// dual delta is the discounted step with its signed zeros, dual gamma 0/0.
// At the money d2 is 0/0 and both are NaN.
TEST(Dual, AtExpiryAndZeroVolatility) {
    for (const DualFamily& f : kFamilies) {
        SCOPED_TRACE(f.model.name);
        const Model& m = f.model;
        for (auto [t, sigma] : {std::pair{0.0, 0.2}, std::pair{0.5, 0.0}}) {
            const double r = 0.05;
            const double D = std::exp(-(r * t));
            const Case above{OptionKind::Call, 110.0, 100.0, t, sigma, r, 0.02};
            const Case below{OptionKind::Call, 90.0, 100.0, t, sigma, r, 0.02};
            const Case at{OptionKind::Call, 100.0, 100.0, 0.0, sigma, r, 0.02};
            SCOPED_TRACE(describe(above));

            EXPECT_TRUE(same_bits(eval(f.dual_delta, m, above), -D));
            EXPECT_TRUE(same_bits(eval(f.dual_delta, m, with_kind(above, OptionKind::Put)), 0.0));
            EXPECT_TRUE(same_bits(eval(f.dual_delta, m, below), -0.0));
            EXPECT_TRUE(same_bits(eval(f.dual_delta, m, with_kind(below, OptionKind::Put)), D));
            for (OptionKind kind : {OptionKind::Call, OptionKind::Put}) {
                EXPECT_TRUE(std::isnan(eval(f.dual_gamma, m, with_kind(above, kind))));
                EXPECT_TRUE(std::isnan(eval(f.dual_gamma, m, with_kind(below, kind))));
                EXPECT_TRUE(std::isnan(eval(f.dual_delta, m, with_kind(at, kind))));
                EXPECT_TRUE(std::isnan(eval(f.dual_gamma, m, with_kind(at, kind))));
            }
        }
    }
}

TEST(Dual, Black76IsBsmWithYieldEqualToRate) {
    for_each_market_case([](const Case& c) {
        const Rates b76 = Rates::black76(c.r);
        const Rates bsm = Rates::bsm(c.r, c.r);
        EXPECT_TRUE(same_bits(black76_dual_delta(c.kind, c.X, c.K, c.t, c.sigma, b76),
                              bsm_dual_delta(c.kind, c.X, c.K, c.t, c.sigma, bsm)));
        EXPECT_TRUE(same_bits(black76_dual_gamma(c.kind, c.X, c.K, c.t, c.sigma, b76),
                              bsm_dual_gamma(c.kind, c.X, c.K, c.t, c.sigma, bsm)));
    });
}

}  // namespace
}  // namespace strikeline::core::testing
