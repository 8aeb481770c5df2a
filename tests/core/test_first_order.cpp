// Delta, gamma, vega, theta and rho: differences of the premium, the exact
// relations between the models, and the expiry and zero-volatility rows.
#include <gtest/gtest.h>

#include <cmath>

#include "greeks_testing.hpp"
#include "strikeline/core/first_order.hpp"

namespace strikeline::core::testing {
namespace {

struct FirstOrderFamily {
    Model model;
    Quantity delta, gamma, vega, theta, rho;
};

const FirstOrderFamily kFamilies[] = {
    {kBsm, bsm_delta, bsm_gamma, bsm_vega, bsm_theta, bsm_rho},
    {kBlack76, black76_delta, black76_gamma, black76_vega, black76_theta,
     black76_rho},
};

Numeric scaled(Numeric n, double factor) {
    return {n.value * factor, n.floor * std::fabs(factor)};
}

TEST(FirstOrder, MatchDifferencesOfThePremium) {
    for (const FirstOrderFamily& f : kFamilies) {
        SCOPED_TRACE(f.model.name);
        for_each_market_case([&](const Case& c) {
            const Model& m = f.model;
            const auto premium = [&](Case moved) { return eval(m.premium, m, moved); };
            const Numeric by_X = numeric([&](double x) { Case d = c; d.X = x; return premium(d); },
                                         c.X, scale_X(c));
            const Numeric by_sigma = numeric(
                [&](double s) { Case d = c; d.sigma = s; return premium(d); }, c.sigma,
                scale_sigma(c));
            const Numeric by_t = numeric([&](double t) { Case d = c; d.t = t; return premium(d); },
                                         c.t, scale_t(c));
            // Rho moves r alone: q stays fixed, and so does F under Black-76.
            const Numeric by_r = numeric([&](double r) { Case d = c; d.r = r; return premium(d); },
                                         c.r, scale_r(c));
            const Numeric delta_by_X = numeric(
                [&](double x) { Case d = c; d.X = x; return eval(f.delta, m, d); }, c.X,
                scale_X(c));

            EXPECT_TRUE(matches(eval(f.delta, m, c), by_X)) << "delta";
            EXPECT_TRUE(matches(eval(f.gamma, m, c), delta_by_X)) << "gamma";
            EXPECT_TRUE(matches(eval(f.vega, m, c), scaled(by_sigma, 0.01))) << "vega";
            EXPECT_TRUE(matches(eval(f.theta, m, c), scaled(by_t, -1.0 / 365.0))) << "theta";
            EXPECT_TRUE(matches(eval(f.rho, m, c), scaled(by_r, 0.01))) << "rho";
        });
    }
}

// Black-76 is Black-Scholes-Merton on S = F with q = r: b = 0 and Dq = D.
// Rho is the exception, since Black-76 holds the forward fixed.
TEST(FirstOrder, Black76IsBsmWithYieldEqualToRate) {
    for_each_market_case([](const Case& c) {
        const Rates b76 = Rates::black76(c.r);
        const Rates bsm = Rates::bsm(c.r, c.r);
        EXPECT_TRUE(same_bits(black76_delta(c.kind, c.X, c.K, c.t, c.sigma, b76),
                              bsm_delta(c.kind, c.X, c.K, c.t, c.sigma, bsm)));
        EXPECT_TRUE(same_bits(black76_gamma(c.kind, c.X, c.K, c.t, c.sigma, b76),
                              bsm_gamma(c.kind, c.X, c.K, c.t, c.sigma, bsm)));
        EXPECT_TRUE(same_bits(black76_vega(c.kind, c.X, c.K, c.t, c.sigma, b76),
                              bsm_vega(c.kind, c.X, c.K, c.t, c.sigma, bsm)));
        EXPECT_TRUE(same_bits(black76_theta(c.kind, c.X, c.K, c.t, c.sigma, b76),
                              bsm_theta(c.kind, c.X, c.K, c.t, c.sigma, bsm)));
    });
}

TEST(FirstOrder, Black76RhoIsPremiumTimesTimeTimesMinusOnePercent) {
    for_each_market_case([](const Case& c) {
        const Rates b76 = Rates::black76(c.r);
        const double premium = black76_premium(c.kind, c.X, c.K, c.t, c.sigma, b76);
        EXPECT_TRUE(same_bits(black76_rho(c.kind, c.X, c.K, c.t, c.sigma, b76),
                              premium * c.t * -0.01));
    });
}

TEST(FirstOrder, GammaAndVegaIgnoreTheKind) {
    for (const FirstOrderFamily& f : kFamilies) {
        SCOPED_TRACE(f.model.name);
        for (const Case& row : kMarket) {
            SCOPED_TRACE(describe(row));
            const Case call = with_kind(row, OptionKind::Call);
            const Case put = with_kind(row, OptionKind::Put);
            EXPECT_TRUE(same_bits(eval(f.gamma, f.model, call), eval(f.gamma, f.model, put)));
            EXPECT_TRUE(same_bits(eval(f.vega, f.model, call), eval(f.vega, f.model, put)));
        }
    }
}

// A deep out-of-the-money put keeps its tail: -Phi(-d1) at d1 = 11.04, not
// Phi(d1) - 1, which would round to zero. Reference by mpmath at 60 digits.
TEST(FirstOrder, DeepOutOfTheMoneyPutDeltaKeepsItsTail) {
    const double delta = bsm_delta(OptionKind::Put, 300.0, 100.0, 0.25, 0.2,
                                   Rates::bsm(0.0, 0.0));
    EXPECT_TRUE(near_relative(delta, -1.2791780461300961e-28, 1e-12));
}

// With r = q = 0 both carry terms vanish and call and put theta are -A/365.
TEST(FirstOrder, ThetaOfCallAndPutAgreeWithoutRates) {
    for (const FirstOrderFamily& f : kFamilies) {
        SCOPED_TRACE(f.model.name);
        for (const Case& row : kMarket) {
            Case call = with_kind(row, OptionKind::Call);
            call.r = 0.0;
            call.q = 0.0;
            SCOPED_TRACE(describe(call));
            const Case put = with_kind(call, OptionKind::Put);
            EXPECT_EQ(eval(f.theta, f.model, call), eval(f.theta, f.model, put));
        }
    }
}

// At expiry v = 0 and d1 is +-infinity away from the money: delta is the
// discounted step, gamma 0/0, vega and rho zero, theta 0/0. At the money
// d1 is 0/0 and everything is NaN.
TEST(FirstOrder, AtExpiry) {
    for (const FirstOrderFamily& f : kFamilies) {
        SCOPED_TRACE(f.model.name);
        const Model& m = f.model;
        const Case above{OptionKind::Call, 110.0, 100.0, 0.0, 0.2, 0.05, 0.02};
        const Case below{OptionKind::Call, 90.0, 100.0, 0.0, 0.2, 0.05, 0.02};
        const Case at{OptionKind::Call, 100.0, 100.0, 0.0, 0.2, 0.05, 0.02};

        EXPECT_TRUE(same_bits(eval(f.delta, m, above), 1.0));
        EXPECT_TRUE(same_bits(eval(f.delta, m, below), 0.0));
        // The put's delta is -Phi(-d1): an exact -0 above the strike.
        EXPECT_TRUE(same_bits(eval(f.delta, m, with_kind(above, OptionKind::Put)), -0.0));
        EXPECT_TRUE(same_bits(eval(f.delta, m, with_kind(below, OptionKind::Put)), -1.0));

        for (const Case& row : {above, below}) {
            for (OptionKind kind : {OptionKind::Call, OptionKind::Put}) {
                const Case c = with_kind(row, kind);
                SCOPED_TRACE(describe(c));
                EXPECT_EQ(eval(f.vega, m, c), 0.0);
                EXPECT_EQ(eval(f.rho, m, c), 0.0);
                EXPECT_TRUE(std::isnan(eval(f.gamma, m, c)));
                EXPECT_TRUE(std::isnan(eval(f.theta, m, c)));
            }
        }
        for (OptionKind kind : {OptionKind::Call, OptionKind::Put}) {
            const Case c = with_kind(at, kind);
            SCOPED_TRACE(describe(c));
            for (Quantity q : {f.delta, f.gamma, f.vega, f.theta, f.rho}) {
                EXPECT_TRUE(std::isnan(eval(q, m, c)));
            }
        }
    }
}

// Zero volatility with time left and a non-zero numerator of d1: the
// density at +-infinity is 0, so gamma is 0/0 while vega is 0.
TEST(FirstOrder, ZeroVolatility) {
    for (const FirstOrderFamily& f : kFamilies) {
        SCOPED_TRACE(f.model.name);
        for (const Case& c : {Case{OptionKind::Call, 110.0, 100.0, 0.5, 0.0, 0.05, 0.02},
                              Case{OptionKind::Put, 90.0, 100.0, 0.5, 0.0, 0.05, 0.02}}) {
            SCOPED_TRACE(describe(c));
            EXPECT_TRUE(std::isnan(eval(f.gamma, f.model, c)));
            EXPECT_EQ(eval(f.vega, f.model, c), 0.0);
        }
    }
}

}  // namespace
}  // namespace strikeline::core::testing
