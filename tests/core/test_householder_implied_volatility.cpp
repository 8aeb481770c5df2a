#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include "strikeline/core/conventions.hpp"
#include "strikeline/core/householder_implied_volatility.hpp"
#include "strikeline/core/implied_volatility.hpp"
#include "strikeline/core/premiums.hpp"

namespace core = strikeline::core;
using core::OptionKind;
using core::Rates;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr OptionKind kCall = OptionKind::Call;
constexpr OptionKind kPut = OptionKind::Put;
// The unit of the error bound: 2^-53.
constexpr double kEps = 0x1p-53;

struct Case {
    OptionKind kind;
    double premium;  // undiscounted: every case has r = 0
    double F;
    double K;
    double t;
    double sigma;  // the true volatility of these doubles, mpmath
    double kappa;  // the problem's condition number, mpmath
    const char* source;
};

constexpr Case kCases[] = {
#include "householder_cases.inc"
};

}  // namespace

// Within 8 eps (1 + kappa) of mpmath's volatility wherever the doubles fix
// it (eps kappa <= 0.01); elsewhere a volatility >= 0 or NaN. The starts
// are good enough that no case takes more than three Householder steps.
TEST(HouseholderImpliedVolatility, AgreesWithMpmath) {
    double worst = 0.0;
    const Case* worst_case = nullptr;
    int steps_taken[core::detail::kMaxHouseholderSteps + 1] = {};
    for (const Case& c : kCases) {
        int steps = 0;
        const double sigma = core::detail::solve_implied_volatility_householder_counted(
            c.kind, c.premium, c.F, c.K, c.t, 0.0, steps);
        ++steps_taken[steps];
        const char* kind = c.kind == kCall ? "call" : "put";
        EXPECT_LE(steps, 3) << c.source << " " << kind << " premium " << c.premium << " F " << c.F
                            << " K " << c.K << " t " << c.t;
        if (kEps * c.kappa > 0.01) {
            EXPECT_TRUE(std::isnan(sigma) || sigma >= 0.0)
                << c.source << " " << kind << " premium " << c.premium << " F " << c.F << " K "
                << c.K << " t " << c.t << ": " << sigma;
            continue;
        }
        const double ratio = std::fabs(sigma - c.sigma) / c.sigma / (kEps * (1.0 + c.kappa));
        EXPECT_LE(ratio, 8.0) << c.source << " " << kind << " premium " << c.premium << " F "
                              << c.F << " K " << c.K << " t " << c.t << ": " << sigma
                              << " against " << c.sigma << ", kappa " << c.kappa;
        if (!(ratio <= worst)) {
            worst = ratio;
            worst_case = &c;
        }
    }
    ASSERT_NE(worst_case, nullptr);
    std::printf("largest error: %.3g eps (1 + kappa), %s case, kappa %.3g; cases by steps:",
                worst, worst_case->source, worst_case->kappa);
    for (int k = 0; k <= core::detail::kMaxHouseholderSteps; ++k) {
        if (steps_taken[k] != 0) std::printf(" %d: %d", k, steps_taken[k]);
    }
    std::printf("\n");
}

// The range rules, decided before any iteration, on one call and one put:
// NaN exactly where the module's solver fails and for inputs outside the
// domain, 0 at intrinsic value, +inf at the bound.
TEST(HouseholderImpliedVolatility, RangeRules) {
    struct Row {
        OptionKind kind;
        double price, F, K, t, r;
        double expected;  // NaN, 0, +inf, or 1 for a finite positive volatility
        const char* what;
    };
    const double slack = core::detail::kIvBoundSlack;
    const Row rows[] = {
        {kCall, 5.0, 100.0, 95.0, 0.5, 0.0, 0.0, "at intrinsic value"},
        {kPut, 5.0, 95.0, 100.0, 0.5, 0.0, 0.0, "put at intrinsic value"},
        {kCall, 5.0 - slack / 2, 100.0, 95.0, 0.5, 0.0, 0.0, "within the slack below intrinsic"},
        {kCall, 4.9, 100.0, 95.0, 0.5, 0.0, kNaN, "below intrinsic"},
        {kCall, 0.0, 100.0, 105.0, 0.5, 0.0, 0.0, "zero premium out of the money"},
        {kPut, -0.0, 100.0, 95.0, 0.5, 0.0, 0.0, "negative zero premium"},
        {kCall, -1e-15, 100.0, 105.0, 0.5, 0.0, 0.0, "negative premium within the slack"},
        {kCall, -0.01, 100.0, 105.0, 0.5, 0.0, kNaN, "negative premium"},
        {kCall, 100.0, 100.0, 95.0, 0.5, 0.0, kInf, "call at the forward"},
        {kPut, 95.0, 100.0, 95.0, 0.5, 0.0, kInf, "put at the strike"},
        {kCall, 100.0 + slack / 2, 100.0, 95.0, 0.5, 0.0, kInf, "within the slack above"},
        {kCall, 100.01, 100.0, 95.0, 0.5, 0.0, kNaN, "above the bound"},
        {kCall, 3.0, 100.0, 100.0, 0.5, 0.0, 1.0, "an ordinary premium"},
        {kCall, 3.0, 100.0, 100.0, 0.5, 0.05, 1.0, "discounted"},
        {kCall, kNaN, 100.0, 100.0, 0.5, 0.0, kNaN, "NaN premium"},
        {kCall, 3.0, kNaN, 100.0, 0.5, 0.0, kNaN, "NaN forward"},
        {kCall, 3.0, 100.0, kNaN, 0.5, 0.0, kNaN, "NaN strike"},
        {kCall, 3.0, 100.0, 100.0, kNaN, 0.0, kNaN, "NaN time"},
        {kCall, 3.0, 100.0, 100.0, 0.5, kNaN, kNaN, "NaN rate"},
        {kCall, 3.0, kInf, 100.0, 0.5, 0.0, kNaN, "infinite forward"},
        {kPut, 3.0, 100.0, kInf, 0.5, 0.0, kNaN, "infinite strike"},
        {kCall, 3.0, 100.0, 100.0, kInf, 0.0, kNaN, "infinite time"},
        {kCall, 3.0, 100.0, 100.0, 0.5, kInf, kNaN, "infinite rate"},
        {kCall, 3.0, 100.0, 100.0, 0.0, 0.0, kNaN, "zero time"},
        {kCall, 3.0, 100.0, 100.0, -0.5, 0.0, kNaN, "negative time"},
        {kPut, 3.0, -100.0, 100.0, 0.5, 0.0, kNaN, "negative forward"},
        {kPut, 3.0, 0.0, 100.0, 0.5, 0.0, kNaN, "zero forward"},
        {kCall, 3.0, 100.0, 0.0, 0.5, 0.0, kNaN, "zero strike"},
        {kCall, 3.0, 100.0, -100.0, 0.5, 0.0, kNaN, "negative strike"},
    };
    for (const Row& row : rows) {
        const double sigma = core::solve_implied_volatility_householder(row.kind, row.price, row.F,
                                                                        row.K, row.t, row.r);
        const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
        if (std::isnan(row.expected)) {
            EXPECT_TRUE(std::isnan(sigma)) << row.what << ": " << sigma;
        } else if (row.expected == 1.0) {
            EXPECT_TRUE(std::isfinite(sigma) && sigma > 0.0) << row.what << ": " << sigma;
        } else {
            EXPECT_EQ(bits(sigma), bits(row.expected)) << row.what << ": " << sigma;
        }
        // NaN exactly where the module's solver fails, for finite inputs in
        // the domain.
        const bool domain = std::isfinite(row.price) && std::isfinite(row.F) &&
                            std::isfinite(row.K) && std::isfinite(row.t) &&
                            std::isfinite(row.r) && row.t > 0.0 && row.F > 0.0 && row.K > 0.0;
        if (domain) {
            const bool fails = !core::solve_implied_volatility(row.kind, row.price, row.F, row.K,
                                                               row.t, row.r)
                                    .ok();
            EXPECT_EQ(std::isnan(sigma), fails) << row.what;
        }
    }
}

// The spot models reach the solver through the forward S exp(t b), formed
// as the module's solver forms it, and Black-76 directly.
TEST(HouseholderImpliedVolatility, ModelsShareTheSolver) {
    const Rates bsm = Rates::bsm(0.04, 0.015);
    const double S = 97.0, K = 104.0, t = 0.75;
    const double F = S * std::exp(t * bsm.b);
    for (const OptionKind kind : {kCall, kPut}) {
        const double price = core::bsm_premium(kind, S, K, t, 0.3, bsm);
        const double direct =
            core::solve_implied_volatility_householder(kind, price, F, K, t, bsm.r);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(
                      core::bsm_implied_volatility_householder(kind, price, S, K, t, bsm)),
                  std::bit_cast<std::uint64_t>(direct));
        EXPECT_NEAR(direct, 0.3, 1e-13);
        const Rates b76 = Rates::black76(0.04);
        const double p76 = core::black76_premium(kind, F, K, t, 0.3, b76);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(
                      core::black76_implied_volatility_householder(kind, p76, F, K, t, b76)),
                  std::bit_cast<std::uint64_t>(
                      core::solve_implied_volatility_householder(kind, p76, F, K, t, 0.04)));
    }
}

// The batch gives every element the scalar solver's bits, whatever its
// neighbours: the table's cases, discounted and not, and the range rules'
// inputs mixed in, in a count that leaves a partial batch.
TEST(HouseholderImpliedVolatility, BatchGivesTheScalarBits) {
    std::vector<OptionKind> kind;
    std::vector<double> price, F, K, t, r;
    const auto add = [&](OptionKind k, double p, double f, double s, double e, double rate) {
        kind.push_back(k), price.push_back(p), F.push_back(f), K.push_back(s), t.push_back(e),
            r.push_back(rate);
    };
    for (const Case& c : kCases) {
        add(c.kind, c.premium, c.F, c.K, c.t, 0.0);
        add(c.kind, c.premium, c.F, c.K, c.t, 0.03);
        add(c.kind == kCall ? kPut : kCall, c.premium, c.F, c.K, c.t, -0.01);
    }
    for (const double odd : {kNaN, kInf, -1.0, 0.0, 1e-300, 1e300}) {
        add(kCall, odd, 100.0, 95.0, 0.5, 0.0);
        add(kPut, 3.0, odd, 95.0, 0.5, 0.0);
        add(kCall, 3.0, 100.0, odd, 0.5, 0.0);
        add(kPut, 3.0, 100.0, 95.0, odd, 0.0);
        add(kCall, 3.0, 100.0, 95.0, 0.5, odd);
    }
    add(kCall, 5.0, 100.0, 95.0, 0.5, 0.0);
    const int n = static_cast<int>(kind.size());
    ASSERT_NE(n % core::kHouseholderBatch, 0);
    std::vector<double> out(n);
    core::solve_implied_volatility_householder_batch(kind.data(), price.data(), F.data(), K.data(),
                                                     t.data(), r.data(), n, out.data());
    for (int i = 0; i < n; ++i) {
        const double one =
            core::solve_implied_volatility_householder(kind[i], price[i], F[i], K[i], t[i], r[i]);
        ASSERT_EQ(std::bit_cast<std::uint64_t>(out[i]), std::bit_cast<std::uint64_t>(one))
            << "element " << i << ": " << out[i] << " against " << one;
    }
}

// At the money b = erf(s / (2 sqrt 2)), so a tiny premium has s = sqrt(2 pi)
// beta to double precision: the condition number in x is huge there, and
// the table accepts any volatility, but the solver still finds this one.
TEST(HouseholderImpliedVolatility, TinyPremiumsAtTheMoney) {
    for (const double premium : {1e-300, 1e-200, 1e-100, 1e-30, 1e-17, 1e-10}) {
        for (const OptionKind kind : {kCall, kPut}) {
            const double sigma =
                core::solve_implied_volatility_householder(kind, premium, 100.0, 100.0, 4.0, 0.0);
            const double expected = 2.5066282746310002 * (premium / 100.0) / 2.0;
            EXPECT_NEAR(sigma / expected, 1.0, 4 * kEps) << "premium " << premium;
        }
    }
    // The smallest normal premium: beta and s are subnormal, 1/s is +inf,
    // and the terms in x^2 are 0, not NaN. A subnormal beta carries some 45
    // bits, so the volatility is known to about 1e-13 of itself.
    const double sigma =
        core::solve_implied_volatility_householder(kCall, 0x1p-1022, 100.0, 100.0, 1.0, 0.0);
    EXPECT_NEAR(sigma / (2.5066282746310002 * (0x1p-1022 / 100.0)), 1.0, 1e-12);
}
