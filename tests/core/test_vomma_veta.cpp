// Vomma, veta and the shared unscaled vega and gamma terms: differences of V,
// agreement of V and Gamma with the first-order vega and gamma, the sign of
// sigma, the rows that give NaN or underflow, and the relations between
// kinds and models.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>

#include "greeks_testing.hpp"
#include "strikeline/core/first_order.hpp"
#include "strikeline/core/vomma_veta.hpp"

namespace strikeline::core::testing {
namespace {

struct VommaVetaFamily {
    Model model;
    Quantity vega, gamma, vomma, veta;
};

const VommaVetaFamily kFamilies[] = {
    {kBsm, bsm_vega, bsm_gamma, bsm_vomma, bsm_veta},
    {kBlack76, black76_vega, black76_gamma, black76_vomma, black76_veta},
};

CarryTerms terms_of(const Model& m, const Case& c) {
    return carry_terms(c.X, c.K, c.t, c.sigma, m.rates(c.r, c.q));
}

TEST(VommaVeta, MatchDifferencesOfUnscaledVega) {
    for (const VommaVetaFamily& f : kFamilies) {
        SCOPED_TRACE(f.model.name);
        for_each_market_case([&](const Case& c) {
            const Model& m = f.model;
            const Numeric V_by_sigma = numeric(
                [&](double s) { Case d = c; d.sigma = s; return terms_of(m, d).V; }, c.sigma,
                scale_sigma(c));
            const Numeric V_by_t = numeric(
                [&](double t) { Case d = c; d.t = t; return terms_of(m, d).V; }, c.t,
                scale_t(c));
            EXPECT_TRUE(matches(eval(f.vomma, m, c), V_by_sigma)) << "vomma";
            EXPECT_TRUE(matches(eval(f.veta, m, c), V_by_t)) << "veta";
        });
    }
}

// V and Gamma are the first-order vega (without its 0.01) and gamma, formed
// with the carry factor and another grouping: equal to rounding.
TEST(VommaVeta, SharedTermsAreUnscaledVegaAndGamma) {
    for (const VommaVetaFamily& f : kFamilies) {
        SCOPED_TRACE(f.model.name);
        for_each_market_case([&](const Case& c) {
            const CarryTerms k = terms_of(f.model, c);
            EXPECT_TRUE(near_relative(k.V, 100.0 * eval(f.vega, f.model, c), 1e-13));
            EXPECT_TRUE(near_relative(k.Gamma, eval(f.gamma, f.model, c), 1e-13));
        });
    }
}

// Negating sigma negates v, d1 and d2 exactly and leaves the density alone:
// vomma changes sign, veta keeps its value, bit for bit.
TEST(VommaVeta, NegativeVolatility) {
    for (const VommaVetaFamily& f : kFamilies) {
        SCOPED_TRACE(f.model.name);
        for_each_market_case([&](const Case& c) {
            Case neg = c;
            neg.sigma = -c.sigma;
            EXPECT_TRUE(same_bits(eval(f.vomma, f.model, neg), -eval(f.vomma, f.model, c)));
            EXPECT_TRUE(same_bits(eval(f.veta, f.model, neg), eval(f.veta, f.model, c)));
        });
    }
}


TEST(VommaVeta, OutsideTheDomainIsNaN) {
    for (const VommaVetaFamily& f : kFamilies) {
        SCOPED_TRACE(f.model.name);
        for (const Case& c : kOutsideTheDomain) {
            SCOPED_TRACE(describe(c));
            EXPECT_TRUE(std::isnan(eval(f.vomma, f.model, c)));
            EXPECT_TRUE(std::isnan(eval(f.veta, f.model, c)));
        }
    }
}

// Far from the money near expiry the density underflows to zero and both
// results are zero, not NaN: d1 and d2 stay finite.
TEST(VommaVeta, DensityUnderflowGivesZero) {
    for (const VommaVetaFamily& f : kFamilies) {
        SCOPED_TRACE(f.model.name);
        const Case c{OptionKind::Call, 1000.0, 100.0, 0.01, 0.2, 0.05, 0.02};
        EXPECT_EQ(eval(f.vomma, f.model, c), 0.0);
        EXPECT_EQ(eval(f.veta, f.model, c), 0.0);
    }
}

TEST(VommaVeta, KindIsIgnoredAndBlack76IsBsmWithYieldEqualToRate) {
    expect_kind_free_and_black76_is_bsm({
        {black76_vomma, bsm_vomma},
        {black76_veta, bsm_veta},
    });
}

}  // namespace
}  // namespace strikeline::core::testing
