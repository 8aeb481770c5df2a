// Speed, zomma, color and ultima: differences of the unscaled gamma and of
// vomma, the sign of sigma, the rows that give NaN or underflow, and the
// relations between kinds and models.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>

#include "greeks_testing.hpp"
#include "strikeline/core/third_order.hpp"
#include "strikeline/core/vomma_veta.hpp"

namespace strikeline::core::testing {
namespace {

// Groups one model's vomma with its four third-order quantities so that each test runs the same
// body over both models; vomma is included because ultima is checked as its derivative by sigma.
struct ThirdOrderFamily {
    Model model;
    Quantity vomma, speed, zomma, color, ultima;
};

const ThirdOrderFamily kFamilies[] = {
    {kBsm, bsm_vomma, bsm_speed, bsm_zomma, bsm_color, bsm_ultima},
    {kBlack76, black76_vomma, black76_speed, black76_zomma, black76_color,
     black76_ultima},
};

// Takes the unscaled Gamma from carry_terms under the model's own rates, so speed, zomma and color
// are compared against differences of the same term they are built from.
double gamma_of(const Model& m, const Case& c) {
    return carry_terms(c.X, c.K, c.t, c.sigma, m.rates(c.r, c.q)).Gamma;
}

// Each lambda copies the case and moves one field only: speed against Gamma by X, zomma against
// Gamma by sigma, color against Gamma by t (not negated), and ultima against vomma by sigma.
TEST(ThirdOrder, MatchDifferencesOfGammaAndVomma) {
    for (const ThirdOrderFamily& f : kFamilies) {
        SCOPED_TRACE(f.model.name);
        for_each_market_case([&](const Case& c) {
            const Model& m = f.model;
            const Numeric by_X = numeric(
                [&](double x) { Case d = c; d.X = x; return gamma_of(m, d); }, c.X, scale_X(c));
            const Numeric by_sigma = numeric(
                [&](double s) { Case d = c; d.sigma = s; return gamma_of(m, d); }, c.sigma,
                scale_sigma(c));
            const Numeric by_t = numeric(
                [&](double t) { Case d = c; d.t = t; return gamma_of(m, d); }, c.t, scale_t(c));
            const Numeric vomma_by_sigma = numeric(
                [&](double s) { Case d = c; d.sigma = s; return eval(f.vomma, m, d); }, c.sigma,
                scale_sigma(c));
            EXPECT_TRUE(matches(eval(f.speed, m, c), by_X)) << "speed";
            EXPECT_TRUE(matches(eval(f.zomma, m, c), by_sigma)) << "zomma";
            EXPECT_TRUE(matches(eval(f.color, m, c), by_t)) << "color";
            EXPECT_TRUE(matches(eval(f.ultima, m, c), vomma_by_sigma)) << "ultima";
        });
    }
}

// Negating sigma negates v, d1, d2 and Gamma exactly: speed and color change
// sign, zomma and ultima keep their values, bit for bit.
TEST(ThirdOrder, NegativeVolatility) {
    for (const ThirdOrderFamily& f : kFamilies) {
        SCOPED_TRACE(f.model.name);
        for_each_market_case([&](const Case& c) {
            Case neg = c;
            neg.sigma = -c.sigma;
            const Model& m = f.model;
            EXPECT_TRUE(same_bits(eval(f.speed, m, neg), -eval(f.speed, m, c)));
            EXPECT_TRUE(same_bits(eval(f.color, m, neg), -eval(f.color, m, c)));
            EXPECT_TRUE(same_bits(eval(f.zomma, m, neg), eval(f.zomma, m, c)));
            EXPECT_TRUE(same_bits(eval(f.ultima, m, neg), eval(f.ultima, m, c)));
        });
    }
}


// Every row of kOutsideTheDomain must give NaN for all four quantities, under both models.
TEST(ThirdOrder, OutsideTheDomainIsNaN) {
    for (const ThirdOrderFamily& f : kFamilies) {
        SCOPED_TRACE(f.model.name);
        for (const Case& c : kOutsideTheDomain) {
            SCOPED_TRACE(describe(c));
            for (Quantity q : {f.speed, f.zomma, f.color, f.ultima}) {
                EXPECT_TRUE(std::isnan(eval(q, f.model, c)));
            }
        }
    }
}

TEST(ThirdOrder, DensityUnderflowGivesZero) {
    for (const ThirdOrderFamily& f : kFamilies) {
        SCOPED_TRACE(f.model.name);
        // Spot at ten times the strike with 0.01 of a year to expiry puts d1 near (ln 10) / (0.2 *
        // 0.1), about 115, so the density's exponent near -6600 underflows and each result must be
        // exactly 0.0, not NaN.
        const Case c{OptionKind::Call, 1000.0, 100.0, 0.01, 0.2, 0.05, 0.02};
        for (Quantity q : {f.speed, f.zomma, f.color, f.ultima}) {
            EXPECT_EQ(eval(q, f.model, c), 0.0);
        }
    }
}

// Each pair lists the Black-76 function with its BSM counterpart for the shared helper, which, as
// the test's name says, checks that the kind changes nothing and that Black-76 equals BSM with q =
// r.
TEST(ThirdOrder, KindIsIgnoredAndBlack76IsBsmWithYieldEqualToRate) {
    expect_kind_free_and_black76_is_bsm({
        {black76_speed, bsm_speed},
        {black76_zomma, bsm_zomma},
        {black76_color, bsm_color},
        {black76_ultima, bsm_ultima},
    });
}

}  // namespace
}  // namespace strikeline::core::testing
