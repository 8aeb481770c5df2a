// Shared pieces of the sensitivity tests: the table of options every family
// is checked on, the two models, a Richardson-extrapolated central
// difference, and assertions for relative closeness and for bit equality.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>

#include "strikeline/core/conventions.hpp"
#include "strikeline/core/premiums.hpp"

namespace strikeline::core::testing {

// Every sensitivity and premium has this shape: (kind, X, K, t, sigma, rates).
using Quantity = double (*)(OptionKind, double, double, double, double,
                            const Rates&);

// One option. X is S for Black-Scholes-Merton and F for Black-76, which
// ignores q.
struct Case {
    OptionKind kind;
    double X, K, t, sigma, r, q;
};

inline std::string describe(const Case& c) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "%s X=%.17g K=%.17g t=%.17g sigma=%.17g r=%.17g q=%.17g",
                  c.kind == OptionKind::Call ? "call" : "put", c.X, c.K, c.t,
                  c.sigma, c.r, c.q);
    return text;
}

inline Case with_kind(Case c, OptionKind kind) {
    c.kind = kind;
    return c;
}

// A model: its premium and how it forms its rates from r and q.
struct Model {
    const char* name;
    Quantity premium;
    Rates (*rates)(double r, double q);
};

inline Rates bsm_rates(double r, double q) { return Rates::bsm(r, q); }
inline Rates black76_rates(double r, double) { return Rates::black76(r); }

inline constexpr Model kBsm{"bsm", bsm_premium, bsm_rates};
inline constexpr Model kBlack76{"black76", black76_premium, black76_rates};

inline double eval(Quantity f, const Model& model, const Case& c) {
    return f(c.kind, c.X, c.K, c.t, c.sigma, model.rates(c.r, c.q));
}

// Options away from the far tails, where the premium and the lower-order
// quantities keep nearly full relative precision, so a difference of them
// is a sharp oracle. Each row is used for calls and puts and both models.
inline constexpr Case kMarket[] = {
    {OptionKind::Call, 100.0, 100.0, 0.5, 0.2, 0.05, 0.02},    // at the money
    {OptionKind::Call, 110.0, 95.0, 1.0, 0.3, 0.03, 0.01},     // call in the money
    {OptionKind::Call, 90.0, 110.0, 0.25, 0.25, 0.04, 0.0},    // call out of the money
    {OptionKind::Call, 100.0, 105.0, 2.0, 0.15, -0.01, -0.005},// negative rates
    {OptionKind::Call, 100.0, 101.0, 0.02, 0.4, 0.05, 0.03},   // a week to expiry
    {OptionKind::Call, 50.0, 40.0, 5.0, 0.6, 0.02, 0.04},      // long, volatile, b < 0
    {OptionKind::Call, 100.0, 98.0, 0.75, 0.08, 0.06, 0.01},   // low volatility
};

// Every market row as a call and as a put.
template <class Body>
void for_each_market_case(Body body) {
    for (const Case& row : kMarket) {
        for (OptionKind kind : {OptionKind::Call, OptionKind::Put}) {
            const Case c = with_kind(row, kind);
            SCOPED_TRACE(describe(c));
            body(c);
        }
    }
}

// Relative step of the differences, taken on each variable's natural scale.
inline constexpr double kStep = 1e-3;

// The derivative of f at x by two central differences with steps h and h/2,
// combined by Richardson extrapolation so the truncation error is O(h^4).
// The differences divide by the rounded spacing of the points actually used.
template <class F>
double derivative(F f, double x, double h) {
    auto central = [&](double step) {
        const double up = x + step;
        const double down = x - step;
        return (f(up) - f(down)) / (up - down);
    };
    return (4.0 * central(h / 2.0) - central(h)) / 3.0;
}

// Natural scales of the variables: X and K move d1 by about one when they
// change by X*v (K*v); sigma and t on their own size; r moves d1 by about
// one over sigma/sqrt(t).
inline double scale_X(const Case& c) { return c.X * (c.sigma * std::sqrt(c.t)); }
inline double scale_K(const Case& c) { return c.K * (c.sigma * std::sqrt(c.t)); }
inline double scale_sigma(const Case& c) { return c.sigma; }
inline double scale_t(const Case& c) { return c.t; }
inline double scale_r(const Case& c) { return c.sigma / std::sqrt(c.t); }

// A numerical derivative and the size below which a difference of it is
// noise: the differenced function over the variable's scale.
struct Numeric {
    double value;
    double floor;
};

template <class F>
Numeric numeric(F f, double x, double scale) {
    return {derivative(f, x, kStep * scale), std::fabs(f(x)) / scale};
}

// Relative tolerance of the differenced checks; the extrapolated differences
// are good to about 1e-10 on the market rows.
inline constexpr double kDifferenceTolerance = 1e-8;

inline ::testing::AssertionResult matches(double actual, const Numeric& expected,
                                          double rtol = kDifferenceTolerance) {
    const double bound = rtol * std::max(std::fabs(expected.value), expected.floor);
    const double error = std::fabs(actual - expected.value);
    if (error <= bound) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "actual " << actual << ", difference gives " << expected.value
           << ", error " << error << " > bound " << bound;
}

inline ::testing::AssertionResult near_relative(double actual, double expected,
                                                double rtol) {
    const double error = std::fabs(actual - expected);
    if (error <= rtol * std::fabs(expected)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "actual " << actual << ", expected " << expected << ", relative error "
           << error / std::fabs(expected) << " > " << rtol;
}

inline std::string hex(double x) {
    char text[40];
    std::snprintf(text, sizeof text, "%a", x);
    return text;
}

// Bit equality: distinguishes -0 from +0 and accepts a NaN only for the same NaN.
inline ::testing::AssertionResult same_bits(double a, double b) {
    if (std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << hex(a) << " vs " << hex(b);
}

// Inputs outside the model's domain reach 0/0, inf*0 or the logarithm or
// square root of a negative number; the NaN is returned as it is.
inline constexpr Case kOutsideTheDomain[] = {
    {OptionKind::Call, 110.0, 100.0, 0.0, 0.2, 0.05, 0.02},   // expiry, away from the money
    {OptionKind::Call, 90.0, 100.0, 0.0, 0.2, 0.0, 0.0},      // expiry, no rates
    {OptionKind::Call, 100.0, 100.0, 0.0, 0.2, 0.05, 0.02},   // expiry, at the money
    {OptionKind::Call, 110.0, 100.0, 0.5, 0.0, 0.05, 0.02},   // zero volatility
    {OptionKind::Call, 90.0, 100.0, 0.5, 0.0, 0.0, 0.0},      // zero volatility, b = 0
    {OptionKind::Call, 100.0, 100.0, -0.5, 0.2, 0.05, 0.02},  // negative time
    {OptionKind::Call, 0.0, 100.0, 0.5, 0.2, 0.05, 0.02},     // zero underlying
    {OptionKind::Call, 100.0, 0.0, 0.5, 0.2, 0.05, 0.02},     // zero strike
    {OptionKind::Call, -100.0, 100.0, 0.5, 0.2, 0.05, 0.02},  // negative underlying
};

// For quantities of one formula in the carry rate: the kind is ignored, and
// each Black-76 function equals its Black-Scholes-Merton twin with the yield
// equal to the rate, bit for bit. Pairs are (black76_X, bsm_X).
inline void expect_kind_free_and_black76_is_bsm(
    std::initializer_list<std::pair<Quantity, Quantity>> pairs) {
    for_each_market_case([&](const Case& c) {
        const Rates b76 = Rates::black76(c.r);
        const Rates bsm = Rates::bsm(c.r, c.r);
        const Rates own = Rates::bsm(c.r, c.q);
        const OptionKind other = c.kind == OptionKind::Call ? OptionKind::Put : OptionKind::Call;
        for (auto [b76_fn, bsm_fn] : pairs) {
            EXPECT_TRUE(same_bits(b76_fn(c.kind, c.X, c.K, c.t, c.sigma, b76),
                                  bsm_fn(c.kind, c.X, c.K, c.t, c.sigma, bsm)));
            EXPECT_TRUE(same_bits(bsm_fn(c.kind, c.X, c.K, c.t, c.sigma, own),
                                  bsm_fn(other, c.X, c.K, c.t, c.sigma, own)));
        }
    });
}

}  // namespace strikeline::core::testing
