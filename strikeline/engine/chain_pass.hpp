// One pass over a whole chain: its layout in memory, the plan that says
// which terms and quantities to compute, and the blocks that the threads
// share. Pure C++: the Python side fills a Layout from the arrays
// it was given, releases the interpreter lock, and calls run_chain.
//
// The chain is walked in blocks of consecutive elements (in the C order of
// its shape). Each thread takes whole blocks and writes only their elements,
// and every element is computed from its own inputs alone, so the results do
// not depend on the number of threads.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "kernels.hpp"

namespace strikeline::engine {

// The most dimensions a chain may have (NumPy's own limit).
inline constexpr int kMaxDims = 64;

// A piece of an input held in pieces along the chain's last dimension (an
// Arrow column in several batches): from position `start` of that dimension
// on, the input's elements lie from `data` on.
struct Piece {
    std::ptrdiff_t start = 0;
    const char* data = nullptr;
};

// The inputs of a chain (kernels.hpp's Input), each of the chain's full
// shape (broadcast inputs have steps of 0); an input that the request does
// not read has no data. An input in pieces has `pieces` (sorted by start,
// the first starting at 0) in place of `data`: it varies along the last
// dimension alone, whose length is at least 2, so that coalescing never
// drops or merges that dimension.
struct Layout {
    int ndim = 0;
    std::ptrdiff_t shape[kMaxDims] = {};
    const char* data[kInputCount] = {};
    std::ptrdiff_t strides[kInputCount][kMaxDims] = {};
    const Piece* pieces[kInputCount] = {};
    std::ptrdiff_t piece_count[kInputCount] = {};

    std::ptrdiff_t size() const noexcept {
        std::ptrdiff_t n = 1;
        for (int d = 0; d < ndim; ++d) n *= shape[d];
        return n;
    }
};

// Drops dimensions of length one and merges each pair of neighbouring
// dimensions that every input steps through as one, so that a chain laid
// out as one run in memory is walked as one run. The element order (C order
// of the shape) does not change.
inline void coalesce(Layout& layout) noexcept {
    int kept = 0;
    for (int d = 0; d < layout.ndim; ++d) {
        if (layout.shape[d] == 1) continue;
        bool merges = kept > 0;
        for (int k = 0; merges && k < kInputCount; ++k) {
            merges = layout.strides[k][kept - 1] == layout.strides[k][d] * layout.shape[d];
        }
        if (merges) {
            layout.shape[kept - 1] *= layout.shape[d];
            for (int k = 0; k < kInputCount; ++k) layout.strides[k][kept - 1] = layout.strides[k][d];
        } else {
            layout.shape[kept] = layout.shape[d];
            for (int k = 0; k < kInputCount; ++k) layout.strides[k][kept] = layout.strides[k][d];
            ++kept;
        }
    }
    if (kept == 0) {  // a single element, or none
        layout.shape[0] = layout.size() == 0 ? 0 : 1;
        for (int k = 0; k < kInputCount; ++k) layout.strides[k][0] = 0;
        kept = 1;
    }
    layout.ndim = kept;
}

// Calls visit(run, first) for each run of elements [begin, end) that lies
// along the last dimension, with `first` the flat position of its first
// element.
template <class Visit>
void for_each_run(const Layout& layout, std::ptrdiff_t begin, std::ptrdiff_t end,
                  Visit&& visit) noexcept {
    const int last = layout.ndim - 1;
    std::ptrdiff_t index[kMaxDims];
    std::ptrdiff_t rest = begin;
    for (int d = last; d >= 0; --d) {
        index[d] = rest % layout.shape[d];
        rest /= layout.shape[d];
    }
    std::ptrdiff_t at = begin;
    while (at < end) {
        Run run;
        run.count = std::min(end - at, layout.shape[last] - index[last]);
        for (int k = 0; k < kInputCount; ++k) {
            const char* data = layout.data[k];
            if (const Piece* pieces = layout.pieces[k]; pieces != nullptr) {
                // The piece that holds this position, and the run cut at its end.
                const Piece* stop = pieces + layout.piece_count[k];
                const Piece* piece = std::upper_bound(pieces, stop, index[last],
                    [](std::ptrdiff_t position, const Piece& p) { return position < p.start; }) - 1;
                if (piece + 1 != stop) run.count = std::min(run.count, (piece + 1)->start - index[last]);
                data = piece->data + (index[last] - piece->start) * layout.strides[k][last];
                for (int d = 0; d < last; ++d) data += index[d] * layout.strides[k][d];
            } else if (data != nullptr) {
                for (int d = 0; d < layout.ndim; ++d) data += index[d] * layout.strides[k][d];
            }
            run.input[k] = {data, layout.strides[k][last]};
        }
        visit(run, at);
        at += run.count;
        index[last] += run.count;
        for (int d = last; d > 0 && index[d] == layout.shape[d]; --d) {
            index[d] = 0;
            ++index[d - 1];
        }
    }
}

// What a pass computes: the Greeks road (the requested quantities from the
// volatilities given), the implied volatility alone, or the quotes road (the
// implied volatility of each element's quoted premium, then the requested
// quantities at that volatility).
enum class Mode { greeks, implied, quotes };

// Which solver finds an implied volatility: the module's own (newton, the
// module's functions' bits) or the second, precise one (householder).
enum class Solver { newton, householder };

// Computes the plan for the elements [begin, end) of the chain; outputs[o]
// is output o, C-contiguous over the chain's shape.
struct Plan;
using BlockFn = void (*)(const Layout& layout, const Plan& plan, double* const* outputs,
                         Tile& tile, std::ptrdiff_t begin, std::ptrdiff_t end) noexcept;

// A request: the quantities (positions in kChainQuantities, distinct, in the
// caller's output order) and the terms they need together. On the quotes
// road output 0 is the implied volatility and output 1 + o quantity o.
struct Plan {
    Mode mode = Mode::greeks;
    Solver solver = Solver::newton;
    int count = 0;
    std::array<int, python::kChainQuantityCount> quantities{};
    unsigned terms = 0;
    BlockFn block = nullptr;

    int outputs() const noexcept {
        return mode == Mode::greeks ? count : mode == Mode::implied ? 1 : 1 + count;
    }
};

template <Model M>
void run_block(const Layout& layout, const Plan& plan, double* const* outputs, Tile& tile,
               std::ptrdiff_t begin, std::ptrdiff_t end) noexcept {
    const bool solve = plan.mode != Mode::greeks;
    const int first_quantity = plan.mode == Mode::quotes ? 1 : 0;
    for (std::ptrdiff_t from = begin; from < end; from += kTile) {
        const std::ptrdiff_t to = std::min(end, from + kTile);
        tile.count = static_cast<int>(to - from);
        for_each_run(layout, from, to, [&](const Run& run, std::ptrdiff_t first) {
            gather<M>(tile, static_cast<int>(first - from), run, !solve, solve);
        });
        if (solve) {
            // The volatility of each element is its implied volatility.
            if (plan.solver == Solver::householder) {
                householder_volatilities<M>(tile, outputs[0] + from);
            } else {
                implied_volatilities<M>(tile, outputs[0] + from);
            }
            if (plan.mode == Mode::implied) continue;
            std::memcpy(tile.sigma, outputs[0] + from, sizeof(double) * tile.count);
        }
        compute_terms<M>(tile, plan.terms);
        for (int o = 0; o < plan.count; ++o) {
            finish_quantity<M>(tile, plan.quantities[o], outputs[first_quantity + o] + from);
        }
    }
}

template <Model M>
Plan model_plan(Mode mode, Solver solver, const int* requested, int requested_count) noexcept {
    Plan plan;
    plan.mode = mode;
    plan.solver = solver;
    plan.block = &run_block<M>;
    if (mode == Mode::implied) return plan;
    plan.count = requested_count;
    for (int o = 0; o < requested_count; ++o) {
        plan.quantities[static_cast<std::size_t>(o)] = requested[o];
        plan.terms |= terms_of<M>(requested[o]);
    }
    return plan;
}

// The plan for the quantities `requested` (positions in kChainQuantities,
// distinct, in the caller's output order) under `model`; the implied
// volatility alone takes none. Whatever the request, each term is computed
// once and only if a requested quantity needs it, so that no request costs
// more than one that holds it.
inline Plan plan_for(Model model, const int* requested, int requested_count,
                     Mode mode = Mode::greeks, Solver solver = Solver::newton) noexcept {
    switch (model) {
        case Model::bs: return model_plan<Model::bs>(mode, solver, requested, requested_count);
        case Model::bsm: return model_plan<Model::bsm>(mode, solver, requested, requested_count);
        case Model::black76: break;
    }
    return model_plan<Model::black76>(mode, solver, requested, requested_count);
}

// Elements per block, the share a thread takes at a time: large enough that
// the work outweighs fetching a block, small enough that a chain of a few
// blocks keeps every thread busy.
inline constexpr std::ptrdiff_t kBlock = 2048;

// Scratch room for one thread, in doubles: one tile.
inline std::size_t scratch_per_thread(const Plan&) noexcept {
    return (sizeof(Tile) + sizeof(double) - 1) / sizeof(double);
}

// The number of threads that a chain can keep busy: at most one a block.
inline int threads_for(const Layout& layout, int threads) noexcept {
    const std::ptrdiff_t blocks = (layout.size() + kBlock - 1) / kBlock;
    return static_cast<int>(std::max<std::ptrdiff_t>(1, std::min<std::ptrdiff_t>(threads, blocks)));
}

// Asked between blocks whether a pass goes on: a calling thread that waits
// for its helpers calls keep_going(context) at most every `every`; when it
// returns false the helpers stop after their current block.
struct Watch {
    bool (*keep_going)(void* context) noexcept = nullptr;
    void* context = nullptr;
    std::chrono::milliseconds every{50};
};

// Runs the plan over the whole chain on `threads` threads, all joined before
// it returns, so that no thread outlives the call (a process may fork safely
// afterwards). Blocks are handed out in order from a shared counter.
// `scratch` holds scratch_per_thread(plan) doubles for each thread. Returns
// the number of threads that computed: fewer than asked when the system
// refuses a thread, or when there are fewer blocks than threads; 0 when a
// watch stopped the pass (the outputs are then partly written).
//
// Without a watch the calling thread computes beside threads - 1 helpers.
// With one it starts `threads` helpers and waits for them, asking the watch
// between waits, so that it can answer (a signal, say) while they compute;
// should no helper start, it computes alone and asks the watch between
// blocks.
inline int run_chain(const Layout& layout, const Plan& plan, double* const* outputs,
                     double* scratch, int threads, const Watch* watch = nullptr) noexcept {
    using Clock = std::chrono::steady_clock;
    const std::ptrdiff_t size = layout.size();
    const std::ptrdiff_t blocks = (size + kBlock - 1) / kBlock;
    threads = threads_for(layout, threads);
    const std::size_t room = scratch_per_thread(plan);
    std::atomic<std::ptrdiff_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable done;
    int finished = 0;
    auto work = [&](int slot, bool asks) noexcept {
        // A tile's columns are written before they are read: default
        // initialisation leaves the room as it is.
        Tile& tile = *new (scratch + room * static_cast<std::size_t>(slot)) Tile;
        Clock::time_point ask{};
        if (asks) ask = Clock::now() + watch->every;
        while (!stop.load(std::memory_order_relaxed)) {
            const std::ptrdiff_t block = next.fetch_add(1, std::memory_order_relaxed);
            if (block >= blocks) break;
            const std::ptrdiff_t begin = block * kBlock;
            plan.block(layout, plan, outputs, tile, begin, std::min(size, begin + kBlock));
            if (asks && Clock::now() >= ask) {
                if (!watch->keep_going(watch->context)) stop.store(true);
                ask = Clock::now() + watch->every;
            }
        }
    };
    auto helper = [&](int slot) noexcept {
        work(slot, false);
        {
            const std::lock_guard<std::mutex> lock(mutex);
            ++finished;
        }
        done.notify_one();
    };
    const bool waits = watch != nullptr && watch->keep_going != nullptr;
    std::vector<std::thread> helpers;
    try {
        helpers.reserve(static_cast<std::size_t>(threads));
        for (int slot = waits ? 0 : 1; slot < threads; ++slot) helpers.emplace_back(helper, slot);
    } catch (...) {
        // No more threads to be had: those started and this one do the work.
    }
    const int started = static_cast<int>(helpers.size());
    int computed = started;
    if (!waits || started == 0) {
        work(0, waits);  // slot 0: no helper takes it
        ++computed;
    } else {
        std::unique_lock<std::mutex> lock(mutex);
        while (finished < started) {
            if (done.wait_for(lock, watch->every, [&] { return finished == started; })) break;
            lock.unlock();
            if (!stop.load() && !watch->keep_going(watch->context)) stop.store(true);
            lock.lock();
        }
    }
    for (std::thread& thread : helpers) thread.join();
    return stop.load() ? 0 : computed;
}

}  // namespace strikeline::engine
