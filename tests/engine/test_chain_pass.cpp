// The chain engine's pass, apart from Python: the layout walk (coalescing,
// runs along the last dimension, broadcast steps of zero), the plans that
// choose the loops, and the threads. Every element must be the core
// function's value for that element's inputs, to the bit, whatever the
// layout, the plan or the number of threads.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <algorithm>
#include <random>
#include <vector>

#include "strikeline/engine/chain_pass.hpp"

namespace strikeline::engine {
namespace {

using python::kChainQuantities;
using python::kChainQuantityCount;

// A two-dimensional chain of rows x cols elements with every input varying
// in its own way: spot per element, strike per column (broadcast down the
// rows), time per row (broadcast along them), volatility read backwards
// with a step of two, one rate per row and one yield for all, and the kind
// per element.
struct Chain {
    static constexpr std::ptrdiff_t rows = 37, cols = 129;
    std::vector<std::uint8_t> kind;
    std::vector<double> spot, strike, time, vol, rate;
    double yield = 0.0125;

    explicit Chain(unsigned seed) {
        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        for (std::ptrdiff_t i = 0; i < rows * cols; ++i) {
            kind.push_back(static_cast<std::uint8_t>(rng() & 1));
            spot.push_back(60.0 + 80.0 * u(rng));
        }
        for (std::ptrdiff_t j = 0; j < cols; ++j) strike.push_back(70.0 + 60.0 * u(rng));
        for (std::ptrdiff_t i = 0; i < rows; ++i) {
            time.push_back(2.0 * u(rng));
            rate.push_back(0.05 * u(rng) - 0.01);
        }
        for (std::ptrdiff_t i = 0; i < 2 * rows * cols; ++i) vol.push_back(0.05 + u(rng));
        // Edge values the formulas must carry through unchanged: a NaN of
        // the other sign, signed zeros, an infinity, an expired option.
        spot[5] = -std::numeric_limits<double>::quiet_NaN();
        time[3] = 0.0;
        rate[4] = -0.0;
        strike[7] = std::numeric_limits<double>::infinity();
    }

    Layout layout() const {
        Layout layout;
        layout.ndim = 2;
        layout.shape[0] = rows;
        layout.shape[1] = cols;
        auto set = [&](Input input, const void* data, std::ptrdiff_t row, std::ptrdiff_t col) {
            layout.data[input] = static_cast<const char*>(data);
            layout.strides[input][0] = row;
            layout.strides[input][1] = col;
        };
        set(kKind, kind.data(), cols, 1);
        set(kUnderlying, spot.data(), cols * 8, 8);
        set(kStrike, strike.data(), 0, 8);
        set(kTime, time.data(), 8, 0);
        // Backwards with a step of two elements: the last element first.
        set(kVolatility, vol.data() + 2 * rows * cols - 1, -2 * cols * 8, -2 * 8);
        set(kRate, rate.data(), 8, 0);
        set(kYield, &yield, 0, 0);
        return layout;
    }

    // The inputs of element (i, j), as the layout reads them.
    double vol_at(std::ptrdiff_t i, std::ptrdiff_t j) const {
        return vol[static_cast<std::size_t>(2 * rows * cols - 1 - 2 * cols * i - 2 * j)];
    }
};

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

void expect_core_values(Model model, const Chain& c, const std::vector<int>& requested,
                        const std::vector<std::vector<double>>& out) {
    for (std::size_t o = 0; o < requested.size(); ++o) {
        const python::Quantity& quantity = *kChainQuantities[requested[o]];
        for (std::ptrdiff_t i = 0; i < Chain::rows; ++i) {
            for (std::ptrdiff_t j = 0; j < Chain::cols; ++j) {
                const std::ptrdiff_t at = i * Chain::cols + j;
                const auto kind = c.kind[at] ? core::OptionKind::Put : core::OptionKind::Call;
                const double want = python::standard_result(python::value_for(model, quantity)(
                    kind, c.spot[at], c.strike[j], c.time[i], c.vol_at(i, j),
                    python::rates_for(model, c.rate[i], c.yield)));
                ASSERT_EQ(bits(out[o][at]), bits(want))
                    << quantity.key << " at (" << i << ", " << j << ")";
            }
        }
    }
}

// Runs a plan over a layout on `threads` threads, with the scratch it needs;
// out[o] receives output o.
int run(const Layout& layout, const Plan& plan, std::vector<std::vector<double>>& out,
        int threads) {
    std::vector<double*> outputs;
    for (auto& o : out) outputs.push_back(o.data());
    std::vector<double> scratch(scratch_per_thread(plan) * static_cast<std::size_t>(threads));
    return run_chain(layout, plan, outputs.data(), scratch.data(), threads);
}

// Requests that share terms in every way (each quantity's own terms, the
// distribution at w*d1 with and without charm's Phi(d1), the premium with
// Black-76's rho) and random subsets, on one, two and an odd number of
// threads: every element is the core function's value.
TEST(ChainPass, EveryElementIsTheCoreValueWhateverTheRequestAndThreads) {
    const Chain chain(7);
    std::vector<std::vector<int>> requests = {
        {1}, {0, 1, 2, 3}, {3, 1}, {14, 4, 5, 9}, {7}, {7, 1, 4}, {5}, {0, 5}, {15, 6},
    };
    std::vector<int> every;
    for (std::size_t q = 0; q < kChainQuantityCount; ++q) every.push_back(static_cast<int>(q));
    requests.push_back(every);
    std::mt19937 rng(3);
    for (int k = 0; k < 6; ++k) {
        std::vector<int> subset = every;
        std::shuffle(subset.begin(), subset.end(), rng);
        subset.resize(1 + rng() % kChainQuantityCount);
        requests.push_back(subset);
    }
    for (const Model model : {Model::bs, Model::bsm, Model::black76}) {
        for (const auto& requested : requests) {
            for (const int threads : {1, 2, 3}) {
                const Plan plan = plan_for(model, requested.data(), static_cast<int>(requested.size()));
                std::vector<std::vector<double>> out(
                    requested.size(), std::vector<double>(Chain::rows * Chain::cols));
                run(chain.layout(), plan, out, threads);
                expect_core_values(model, chain, requested, out);
            }
        }
    }
}

// Premiums around and outside the bounds, with the chain's other inputs.
std::vector<double> quoted_premiums() {
    std::vector<double> prices(Chain::rows * Chain::cols);
    for (std::size_t i = 0; i < prices.size(); ++i) prices[i] = static_cast<double>(i % 23) - 1.0;
    return prices;
}

Layout priced_layout(const Chain& chain, const std::vector<double>& prices) {
    Layout layout = chain.layout();
    layout.data[kVolatility] = nullptr;
    layout.data[kPrice] = reinterpret_cast<const char*>(prices.data());
    layout.strides[kPrice][0] = Chain::cols * 8;
    layout.strides[kPrice][1] = 8;
    return layout;
}

TEST(ChainPass, ImpliedVolatilityIsTheSolversValueOrTheStandardNaN) {
    const Chain chain(11);
    const std::vector<double> prices = quoted_premiums();
    const Layout layout = priced_layout(chain, prices);
    for (const Model model : {Model::bs, Model::bsm, Model::black76}) {
        std::vector<std::vector<double>> out(1, std::vector<double>(prices.size()));
        ASSERT_EQ(run(layout, plan_for(model, nullptr, 0, Mode::implied), out, 3), 3);
        int failed = 0;
        for (std::ptrdiff_t i = 0; i < Chain::rows; ++i) {
            for (std::ptrdiff_t j = 0; j < Chain::cols; ++j) {
                const std::ptrdiff_t at = i * Chain::cols + j;
                const auto kind = chain.kind[at] ? core::OptionKind::Put : core::OptionKind::Call;
                const core::IvResult found = python::solver_for(model, python::kImpliedVolatility)(
                    kind, prices[at], chain.spot[at], chain.strike[j], chain.time[i],
                    python::rates_for(model, chain.rate[i], chain.yield));
                failed += !found.ok();
                const double want =
                    found.ok() ? python::standard_result(found.volatility()) : python::kStandardNaN;
                ASSERT_EQ(bits(out[0][at]), bits(want)) << "(" << i << ", " << j << ")";
            }
        }
        EXPECT_GT(failed, 0);  // the premiums below intrinsic value gave NaN
    }
}

// The quotes road: output 0 is the implied volatility alone, and every
// quantity is the core function's value at that volatility, NaN included.
TEST(ChainPass, QuotesGiveTheImpliedVolatilityAndTheQuantitiesAtIt) {
    Chain chain(13);
    const std::vector<double> prices = quoted_premiums();
    const Layout layout = priced_layout(chain, prices);
    const std::vector<int> requested = {7, 0, 2, 5, 14};
    for (const Model model : {Model::bs, Model::bsm, Model::black76}) {
        std::vector<std::vector<double>> alone(1, std::vector<double>(prices.size()));
        run(layout, plan_for(model, nullptr, 0, Mode::implied), alone, 1);
        std::vector<std::vector<double>> out(1 + requested.size(),
                                             std::vector<double>(prices.size()));
        run(layout, plan_for(model, requested.data(), 5, Mode::quotes), out, 2);
        for (std::size_t e = 0; e < prices.size(); ++e) {
            ASSERT_EQ(bits(out[0][e]), bits(alone[0][e])) << e;
        }
        // The chain again, with the implied volatilities as its volatilities
        // (the layout reads vol backwards with a step of two).
        for (std::ptrdiff_t i = 0; i < Chain::rows; ++i) {
            for (std::ptrdiff_t j = 0; j < Chain::cols; ++j) {
                chain.vol[static_cast<std::size_t>(2 * Chain::rows * Chain::cols - 1 -
                                                   2 * Chain::cols * i - 2 * j)] =
                    alone[0][static_cast<std::size_t>(i * Chain::cols + j)];
            }
        }
        expect_core_values(model, chain, requested,
                           std::vector<std::vector<double>>(out.begin() + 1, out.end()));
    }
}

// (shape, strides of one input, the shape after coalescing).
TEST(ChainPass, CoalescingMergesWhatEveryInputStepsThroughAsOne) {
    struct Row {
        std::vector<std::ptrdiff_t> shape, strides, merged;
    };
    const Row rows[] = {
        {{4, 5}, {40, 8}, {20}},            // C-contiguous: one run
        {{4, 5}, {8, 32}, {4, 5}},          // Fortran order: kept apart
        {{1, 6, 1}, {0, 8, 0}, {6}},        // dimensions of length one dropped
        {{3, 4}, {0, 8}, {3, 4}},           // broadcast down the rows
        {{3, 4}, {0, 0}, {12}},             // one value for all
        {{2, 0, 3}, {0, 24, 8}, {0}},       // no element: one empty run
        {{}, {}, {1}},                       // a single element, no dimension
    };
    for (const Row& row : rows) {
        Layout layout;
        layout.ndim = static_cast<int>(row.shape.size());
        for (int d = 0; d < layout.ndim; ++d) {
            layout.shape[d] = row.shape[static_cast<std::size_t>(d)];
            for (int k = 0; k < kInputCount; ++k) {
                // every input alike, but the kind's bytes follow the same pattern
                layout.strides[k][d] = row.strides[static_cast<std::size_t>(d)] / (k == kKind ? 8 : 1);
            }
        }
        const std::ptrdiff_t size = layout.size();
        coalesce(layout);
        ASSERT_EQ(layout.ndim, static_cast<int>(row.merged.size()));
        for (int d = 0; d < layout.ndim; ++d) EXPECT_EQ(layout.shape[d], row.merged[static_cast<std::size_t>(d)]);
        EXPECT_EQ(layout.size(), size);
    }
}

TEST(ChainPass, ThreadsAreNeverMoreThanTheBlocks) {
    std::vector<double> x(kBlock + 1, 1.0);
    std::vector<std::uint8_t> kinds(x.size());
    Layout layout;
    layout.ndim = 1;
    layout.shape[0] = static_cast<std::ptrdiff_t>(x.size());
    for (int k = 0; k < kInputCount; ++k) {
        layout.data[k] = k == kKind ? reinterpret_cast<const char*>(kinds.data())
                                    : reinterpret_cast<const char*>(x.data());
        layout.strides[k][0] = k == kKind ? 1 : 8;
    }
    std::vector<std::vector<double>> out(1, std::vector<double>(x.size()));
    const int delta[] = {1};
    EXPECT_EQ(run(layout, plan_for(Model::bs, delta, 1), out, 8), 2);
    layout.shape[0] = 0;
    EXPECT_EQ(run(layout, plan_for(Model::bs, delta, 1), out, 8), 1);
}

// The spot in pieces along the rows' dimension (an Arrow column in batches
// that need not match the blocks or tiles), broadcast down the rows: the
// same bits as the same spots in one array, on any number of threads.
TEST(ChainPass, AnInputInPiecesReadsAsOneArray) {
    const Chain chain(11);
    std::vector<double> spots(Chain::cols);
    for (std::ptrdiff_t j = 0; j < Chain::cols; ++j) spots[static_cast<std::size_t>(j)] = 50.0 + j;
    Layout whole = chain.layout();
    whole.data[kUnderlying] = reinterpret_cast<const char*>(spots.data());
    whole.strides[kUnderlying][0] = 0;
    whole.strides[kUnderlying][1] = 8;
    // The same spots copied into three pieces apart in memory.
    const std::ptrdiff_t starts[] = {0, 1, 100};
    std::vector<std::vector<double>> copies;
    std::vector<Piece> pieces;
    for (std::size_t p = 0; p < std::size(starts); ++p) {
        const std::ptrdiff_t end = p + 1 < std::size(starts) ? starts[p + 1] : Chain::cols;
        copies.emplace_back(spots.begin() + starts[p], spots.begin() + end);
    }
    for (std::size_t p = 0; p < std::size(starts); ++p) {
        pieces.push_back({starts[p], reinterpret_cast<const char*>(copies[p].data())});
    }
    Layout pieced = whole;
    pieced.data[kUnderlying] = pieces[0].data;
    pieced.pieces[kUnderlying] = pieces.data();
    pieced.piece_count[kUnderlying] = static_cast<std::ptrdiff_t>(pieces.size());
    const int requested[] = {0, 1, 2, 3};
    const Plan plan = plan_for(Model::bsm, requested, 4);
    const std::size_t n = Chain::rows * Chain::cols;
    std::vector<std::vector<double>> want(4, std::vector<double>(n));
    run(whole, plan, want, 1);
    for (const int threads : {1, 3}) {
        std::vector<std::vector<double>> got(4, std::vector<double>(n));
        Layout layout = pieced;
        coalesce(layout);
        run(layout, plan, got, threads);
        for (std::size_t o = 0; o < 4; ++o) {
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(bits(got[o][i]), bits(want[o][i])) << o << " " << i;
        }
    }
}

// A watch that says stop ends the pass between blocks, whether the calling
// thread waits for helpers or computes alone; one that says go on changes
// no result.
TEST(ChainPass, AWatchStopsThePassBetweenBlocks) {
    // Long enough that a stop asked for at once comes well before the end;
    // a pass that goes on is run on a few blocks of it.
    std::vector<double> x(200 * kBlock, 1.0);
    std::vector<std::uint8_t> kinds(x.size());
    Layout layout;
    layout.ndim = 1;
    layout.shape[0] = static_cast<std::ptrdiff_t>(x.size());
    for (int k = 0; k < kInputCount; ++k) {
        layout.data[k] = k == kKind ? reinterpret_cast<const char*>(kinds.data())
                                    : reinterpret_cast<const char*>(x.data());
        layout.strides[k][0] = k == kKind ? 1 : 8;
    }
    const Plan plan = plan_for(Model::bs, nullptr, 0, Mode::implied);
    struct Count {
        int asked = 0;
        bool go_on = false;
    };
    auto ask = [](void* context) noexcept {
        auto& count = *static_cast<Count*>(context);
        ++count.asked;
        return count.go_on;
    };
    std::vector<double> scratch(scratch_per_thread(plan) * 2);
    for (const int threads : {1, 2}) {
        Count count;
        Watch watch{ask, &count, std::chrono::milliseconds(0)};
        std::vector<double> out(x.size(), -1.0);
        double* outputs[] = {out.data()};
        EXPECT_EQ(run_chain(layout, plan, outputs, scratch.data(), threads, &watch), 0);
        EXPECT_GE(count.asked, 1);
        EXPECT_GT(std::count(out.begin(), out.end(), -1.0), 0) << "stopped before the end";
        count.go_on = true;
        Layout few = layout;
        few.shape[0] = 4 * kBlock + 1;
        std::vector<double> all(static_cast<std::size_t>(few.shape[0]), -1.0);
        double* whole[] = {all.data()};
        EXPECT_EQ(run_chain(few, plan, whole, scratch.data(), threads, &watch), threads);
        EXPECT_EQ(std::count(all.begin(), all.end(), -1.0), 0);
    }
}

}  // namespace
}  // namespace strikeline::engine
