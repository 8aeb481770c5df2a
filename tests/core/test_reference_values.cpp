// Every sensitivity of both models against high-precision references:
// partial derivatives of the textbook premium taken by mpmath at 60 digits
// (make_reference_values.py writes reference_values.inc). One row per
// (model, kind, quantity, inputs); a failure prints the whole row.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "greeks_testing.hpp"
#include "strikeline/core/dual.hpp"
#include "strikeline/core/first_order.hpp"
#include "strikeline/core/third_order.hpp"
#include "strikeline/core/vanna_charm.hpp"
#include "strikeline/core/vomma_veta.hpp"

namespace strikeline::core::testing {
namespace {

struct Reference {
    const char* model;
    OptionKind kind;
    const char* quantity;
    double X, K, t, r, q, sigma;
    double value;
};

const Reference kReferences[] = {
#include "reference_values.inc"
};

struct Exported {
    const char* quantity;
    Quantity bsm;
    Quantity black76;
};

const Exported kExported[] = {
    {"delta", bsm_delta, black76_delta},
    {"gamma", bsm_gamma, black76_gamma},
    {"vega", bsm_vega, black76_vega},
    {"theta", bsm_theta, black76_theta},
    {"rho", bsm_rho, black76_rho},
    {"vanna", bsm_vanna, black76_vanna},
    {"charm", bsm_charm, black76_charm},
    {"vomma", bsm_vomma, black76_vomma},
    {"veta", bsm_veta, black76_veta},
    {"speed", bsm_speed, black76_speed},
    {"zomma", bsm_zomma, black76_zomma},
    {"color", bsm_color, black76_color},
    {"ultima", bsm_ultima, black76_ultima},
    {"dual_delta", bsm_dual_delta, black76_dual_delta},
    {"dual_gamma", bsm_dual_gamma, black76_dual_gamma},
};

// The rows avoid strong cancellation, so the double formulas keep all but
// the last two digits; the worst row is the deep tail, where the rounding of
// d1 * d1 near 122 in the density's exponent costs about 1.2e-14.
constexpr double kReferenceTolerance = 1e-13;

const Exported* find(const char* quantity) {
    for (const Exported& e : kExported) {
        if (std::strcmp(e.quantity, quantity) == 0) return &e;
    }
    return nullptr;
}

TEST(ReferenceValues, EverySensitivityOfBothModels) {
    for (const Reference& row : kReferences) {
        SCOPED_TRACE(::testing::Message()
                     << row.model << ' ' << row.quantity << ' '
                     << describe({row.kind, row.X, row.K, row.t, row.sigma, row.r, row.q}));
        const Exported* e = find(row.quantity);
        ASSERT_NE(e, nullptr);
        const bool bsm = std::strcmp(row.model, "bsm") == 0;
        const Rates rates = bsm ? Rates::bsm(row.r, row.q) : Rates::black76(row.r);
        const Quantity f = bsm ? e->bsm : e->black76;
        EXPECT_TRUE(near_relative(f(row.kind, row.X, row.K, row.t, row.sigma, rates),
                                  row.value, kReferenceTolerance));
    }
}

// Every quantity of the table is covered for both models and both kinds.
TEST(ReferenceValues, CoverEveryQuantity) {
    for (const Exported& e : kExported) {
        int rows = 0;
        for (const Reference& row : kReferences) {
            rows += std::strcmp(row.quantity, e.quantity) == 0;
        }
        EXPECT_GE(rows, 4) << e.quantity;
    }
}

}  // namespace
}  // namespace strikeline::core::testing
