// One pass over a whole chain: its layout in memory, the plan that says
// which loops compute the requested quantities, and the blocks that the
// threads share. Pure C++: the Python side fills a Layout from the arrays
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
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "kernels.hpp"

namespace strikeline::engine {

// The most dimensions a chain may have (NumPy's own limit).
inline constexpr int kMaxDims = 64;

// The inputs of a chain, each of the chain's full shape (broadcast inputs
// have steps of 0): the kind, the four element values, r and q.
enum Input : int { kKind, kElement0, kElement1, kElement2, kElement3, kRate, kYield, kInputCount };

struct Layout {
    int ndim = 0;
    std::ptrdiff_t shape[kMaxDims] = {};
    const char* data[kInputCount] = {};
    std::ptrdiff_t strides[kInputCount][kMaxDims] = {};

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
        Operand* operands[kInputCount] = {&run.kind, &run.element[0], &run.element[1],
                                          &run.element[2], &run.element[3], &run.r, &run.q};
        for (int k = 0; k < kInputCount; ++k) {
            const char* data = layout.data[k];
            if (data != nullptr) {
                for (int d = 0; d < layout.ndim; ++d) data += index[d] * layout.strides[k][d];
            }
            *operands[k] = {data, layout.strides[k][last]};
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

// Which loops compute a request. A step runs one loop; member j of the loop
// goes to the requested output target[j], or to a scratch row when the loop
// computes a quantity nobody asked for (a fused loop that holds the request).
struct Step {
    Kernel kernel = nullptr;
    int members = 0;
    std::array<int, python::kChainQuantityCount> target{};
};

struct Plan {
    std::array<Step, python::kChainQuantityCount> steps{};
    int count = 0;
    int scratch_rows = 0;  // the most scratch rows a step needs
};

// How a request is served: by the smallest fused loop that holds it, or by
// each quantity's own loop in turn, block by block.
enum class Strategy { automatic, fused, separate };

namespace detail {

template <std::size_t... I>
constexpr std::array<int, sizeof...(I)> members_of(std::index_sequence<I...>) noexcept {
    return {static_cast<int>(I)...};
}

inline Step fused_step(Kernel kernel, const int* members, int count, const int* requested,
                       int requested_count, int& scratch) noexcept {
    Step step;
    step.kernel = kernel;
    step.members = count;
    scratch = 0;
    for (int j = 0; j < count; ++j) {
        step.target[j] = -1;
        for (int o = 0; o < requested_count; ++o) {
            if (requested[o] == members[j]) step.target[j] = o;
        }
        if (step.target[j] < 0) ++scratch;
    }
    return step;
}

}  // namespace detail

// The plan for the quantities `requested` (positions in kChainQuantities,
// distinct, in the caller's output order), or for the implied volatility
// when `implied` is set. A fused loop serves a request that it holds when
// it wastes little: three of the common four, or seven of all sixteen.
// Below those counts the quantities' own loops, block by block, measured
// faster (bsm, 10^5 options, one thread: two of the four took 0.96 to 2.3
// times as long fused, three 0.69 to 0.98; five or six of the sixteen 0.9
// to 1.3 times, eight 0.67 to 0.79).
inline constexpr int kFusedFourFrom = 3;
inline constexpr int kFusedEveryFrom = 7;

inline Plan plan_for(Model model, const int* requested, int requested_count, bool implied,
                     Strategy strategy = Strategy::automatic) noexcept {
    const ModelKernels& kernels = kernels_for(model);
    Plan plan;
    if (implied) {
        plan.count = 1;
        plan.steps[0].kernel = kernels.implied;
        plan.steps[0].members = 1;
        plan.steps[0].target[0] = 0;
        return plan;
    }
    static constexpr auto four = detail::members_of(CommonFour{});
    static constexpr auto every = detail::members_of(EverySensitivity{});
    bool in_four = true;
    for (int o = 0; o < requested_count; ++o) in_four = in_four && requested[o] < 4;
    const bool single = requested_count == 1;
    bool fused = false;
    if (strategy == Strategy::fused) {
        fused = !single;
    } else if (strategy == Strategy::automatic) {
        fused = requested_count >= (in_four ? kFusedFourFrom : kFusedEveryFrom);
    }
    if (fused) {
        const bool use_four = in_four;
        const int* members = use_four ? four.data() : every.data();
        const int count = static_cast<int>(use_four ? four.size() : every.size());
        plan.steps[0] = detail::fused_step(use_four ? kernels.common_four : kernels.every,
                                           members, count, requested, requested_count,
                                           plan.scratch_rows);
        plan.count = 1;
        return plan;
    }
    for (int o = 0; o < requested_count; ++o) {
        Step& step = plan.steps[static_cast<std::size_t>(o)];
        step.kernel = kernels.single[static_cast<std::size_t>(requested[o])];
        step.members = 1;
        step.target[0] = o;
    }
    plan.count = requested_count;
    return plan;
}

// Elements per block: large enough that a thread's share of the work
// outweighs fetching a block, small enough that the inputs of a block stay
// in cache while the quantities' own loops pass over it one after another.
inline constexpr std::ptrdiff_t kBlock = 2048;

// Scratch room for one thread: a row of kBlock doubles per scratch row.
inline std::size_t scratch_per_thread(const Plan& plan) noexcept {
    return static_cast<std::size_t>(plan.scratch_rows) * kBlock;
}

// Computes the plan for the elements [begin, end) of the chain. outputs[o]
// is the requested output o, C-contiguous over the chain's shape.
inline void run_block(const Layout& layout, const Plan& plan, double* const* outputs,
                      double* scratch, std::ptrdiff_t begin, std::ptrdiff_t end) noexcept {
    for_each_run(layout, begin, end, [&](const Run& run, std::ptrdiff_t first) {
        for (int s = 0; s < plan.count; ++s) {
            const Step& step = plan.steps[static_cast<std::size_t>(s)];
            double* out[python::kChainQuantityCount];
            double* spare = scratch;
            for (int j = 0; j < step.members; ++j) {
                const int target = step.target[static_cast<std::size_t>(j)];
                if (target >= 0) {
                    out[j] = outputs[target] + first;
                } else {
                    out[j] = spare;
                    spare += kBlock;
                }
            }
            step.kernel(run, out);
        }
    });
}

// The number of threads that a chain can keep busy: at most one a block.
inline int threads_for(const Layout& layout, int threads) noexcept {
    const std::ptrdiff_t blocks = (layout.size() + kBlock - 1) / kBlock;
    return static_cast<int>(std::max<std::ptrdiff_t>(1, std::min<std::ptrdiff_t>(threads, blocks)));
}

// Runs the plan over the whole chain on `threads` threads: the calling
// thread and threads - 1 started here, all joined before it returns, so that
// no thread outlives the call (a process may fork safely afterwards). Blocks
// are handed out in order from a shared counter. `scratch` holds
// scratch_per_thread(plan) doubles for each thread. Returns the number of
// threads that took part: fewer than asked when the system refuses a
// thread, or when there are fewer blocks than threads.
inline int run_chain(const Layout& layout, const Plan& plan, double* const* outputs,
                     double* scratch, int threads) noexcept {
    const std::ptrdiff_t size = layout.size();
    const std::ptrdiff_t blocks = (size + kBlock - 1) / kBlock;
    threads = threads_for(layout, threads);
    const std::size_t room = scratch_per_thread(plan);
    std::atomic<std::ptrdiff_t> next{0};
    auto work = [&](int slot) noexcept {
        double* mine = scratch == nullptr ? nullptr : scratch + room * static_cast<std::size_t>(slot);
        for (;;) {
            const std::ptrdiff_t block = next.fetch_add(1, std::memory_order_relaxed);
            if (block >= blocks) return;
            const std::ptrdiff_t begin = block * kBlock;
            run_block(layout, plan, outputs, mine, begin, std::min(size, begin + kBlock));
        }
    };
    std::vector<std::thread> helpers;
    try {
        helpers.reserve(static_cast<std::size_t>(threads - 1));
        for (int slot = 1; slot < threads; ++slot) helpers.emplace_back(work, slot);
    } catch (...) {
        // No more threads to be had: those started and this one do the work.
    }
    work(0);
    for (std::thread& helper : helpers) helper.join();
    return 1 + static_cast<int>(helpers.size());
}

}  // namespace strikeline::engine
