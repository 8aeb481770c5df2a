// Vanna and charm: differences of vega and delta, the carry term that
// separates put from call charm, the exact relations between the models, and
// the expiry row.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "greeks_testing.hpp"
#include "strikeline/core/first_order.hpp"
#include "strikeline/core/vanna_charm.hpp"

namespace strikeline::core::testing {
namespace {

struct VannaCharmFamily {
    Model model;
    Quantity delta, vega, vanna, charm;
};

const VannaCharmFamily kFamilies[] = {
    {kBsm, bsm_delta, bsm_vega, bsm_vanna, bsm_charm},
    {kBlack76, black76_delta, black76_vega, black76_vanna, black76_charm},
};

// Vanna is 100 times the derivative of the per-point vega by X; charm the
// derivative of delta by the time to expiry, not negated.
TEST(VannaCharm, MatchDifferencesOfVegaAndDelta) {
    for (const VannaCharmFamily& f : kFamilies) {
        SCOPED_TRACE(f.model.name);
        for_each_market_case([&](const Case& c) {
            const Model& m = f.model;
            Numeric vega_by_X = numeric(
                [&](double x) { Case d = c; d.X = x; return eval(f.vega, m, d); }, c.X,
                scale_X(c));
            vega_by_X = {100.0 * vega_by_X.value, 100.0 * vega_by_X.floor};
            const Numeric delta_by_t = numeric(
                [&](double t) { Case d = c; d.t = t; return eval(f.delta, m, d); }, c.t,
                scale_t(c));
            EXPECT_TRUE(matches(eval(f.vanna, m, c), vega_by_X)) << "vanna";
            EXPECT_TRUE(matches(eval(f.charm, m, c), delta_by_t)) << "charm";
        });
    }
}

TEST(VannaCharm, VannaIgnoresTheKind) {
    for (const VannaCharmFamily& f : kFamilies) {
        SCOPED_TRACE(f.model.name);
        for (const Case& row : kMarket) {
            SCOPED_TRACE(describe(row));
            EXPECT_TRUE(same_bits(eval(f.vanna, f.model, with_kind(row, OptionKind::Call)),
                                  eval(f.vanna, f.model, with_kind(row, OptionKind::Put))));
        }
    }
}

// Put delta is call delta minus the carry factor c, so put charm minus call
// charm is -dc/dt = -(b - r) * c: zero for Black-Scholes (b = r), about
// q * exp(-q * t) for Black-Scholes-Merton and r * exp(-r * t) for Black-76.
TEST(VannaCharm, PutMinusCallCharmIsTheCarryTerm) {
    constexpr double eps = std::numeric_limits<double>::epsilon();
    for (const Case& row : kMarket) {
        SCOPED_TRACE(describe(row));
        const auto gap = [&](const Rates& rates, double expected) {
            const double call = charm(OptionKind::Call, row.X, row.K, row.t, row.sigma, rates);
            const double put = charm(OptionKind::Put, row.X, row.K, row.t, row.sigma, rates);
            const double bound = 4.0 * eps * (std::fabs(call) + std::fabs(put) + std::fabs(expected));
            EXPECT_NEAR(put - call, expected, bound);
        };
        gap(Rates::bsm(row.r, row.q), row.q * std::exp(-row.q * row.t));
        gap(Rates::black76(row.r), row.r * std::exp(-row.r * row.t));

        // Black-Scholes: the carry term is (r - r) * c * M, a zero, so both
        // kinds give the same double.
        const Rates bs = Rates::bsm(row.r, 0.0);
        EXPECT_TRUE(same_bits(bsm_charm(OptionKind::Call, row.X, row.K, row.t, row.sigma, bs),
                              bsm_charm(OptionKind::Put, row.X, row.K, row.t, row.sigma, bs)));
    }
}

// The carry factor comes from the rounded b - r, so Black-76 is
// Black-Scholes-Merton on S = F with q = r to the last bit.
TEST(VannaCharm, Black76IsBsmWithYieldEqualToRate) {
    for_each_market_case([](const Case& c) {
        const Rates b76 = Rates::black76(c.r);
        const Rates bsm = Rates::bsm(c.r, c.r);
        EXPECT_TRUE(same_bits(black76_vanna(c.kind, c.X, c.K, c.t, c.sigma, b76),
                              bsm_vanna(c.kind, c.X, c.K, c.t, c.sigma, bsm)));
        EXPECT_TRUE(same_bits(black76_charm(c.kind, c.X, c.K, c.t, c.sigma, b76),
                              bsm_charm(c.kind, c.X, c.K, c.t, c.sigma, bsm)));
    });
}

// At expiry the density vanishes against an infinite d2 (vanna) or an
// infinite or 0/0 bracket (charm): NaN whatever X and K.
TEST(VannaCharm, AtExpiryBothAreNaN) {
    for (const VannaCharmFamily& f : kFamilies) {
        SCOPED_TRACE(f.model.name);
        for (double X : {90.0, 100.0, 110.0}) {
            for (OptionKind kind : {OptionKind::Call, OptionKind::Put}) {
                for (double r : {0.05, 0.0}) {
                    const Case c{kind, X, 100.0, 0.0, 0.2, r, 0.02};
                    SCOPED_TRACE(describe(c));
                    EXPECT_TRUE(std::isnan(eval(f.vanna, f.model, c)));
                    EXPECT_TRUE(std::isnan(eval(f.charm, f.model, c)));
                }
            }
        }
    }
}

}  // namespace
}  // namespace strikeline::core::testing
