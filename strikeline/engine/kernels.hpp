// The engine's element loops. A loop takes a run of consecutive elements of
// a chain, each with its own kind, element values and rates, read through
// any strides, and writes the quantities of each element. Pure C++ over the
// pricing core and the function table: no Python here.
//
// A fused loop evaluates several quantities of one element one after the
// other, with every core function inlined into one body, so that the work
// they share (the logarithm, the square root, the exponentials, the density
// at d1) can be done once per element. The compiler merges only calls it may
// prove equal: exp and log on the same arguments, which it may do because the
// engine is built without errno from the math library; that changes no
// result, and every element stays what the module's scalar function returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "strikeline/python/function_table.hpp"

namespace strikeline::engine {

using core::OptionKind;
using core::Rates;
using python::Model;

// One input of a run: where its first element lies and the step to the next,
// in bytes (0 for a value that every element of the run shares).
struct Operand {
    const char* data = nullptr;
    std::ptrdiff_t step = 0;

    // memcpy compiles to a plain load and stays defined for any alignment.
    template <class T>
    T at(std::ptrdiff_t i) const noexcept {
        T value;
        std::memcpy(&value, data + i * step, sizeof value);
        return value;
    }
};

// A run of consecutive elements: the kind (a byte, 1 for a put), the four
// element values in the order the core takes them, and the rates.
struct Run {
    std::ptrdiff_t count = 0;
    Operand kind;
    Operand element[python::kElements];
    Operand r;
    Operand q;  // read by Black-Scholes-Merton alone
};

// The signature of every loop: out[j] receives the j-th quantity of the
// loop, element i at out[j][i].
using Kernel = void (*)(const Run& run, double* const* out) noexcept;

inline OptionKind kind_at(const Run& run, std::ptrdiff_t i) noexcept {
    return run.kind.at<std::uint8_t>(i) != 0 ? OptionKind::Put : OptionKind::Call;
}

// The rates of element i, formed as an array call forms them once per call.
template <Model M>
Rates rates_at(const Run& run, std::ptrdiff_t i) noexcept {
    const double r = run.r.at<double>(i);
    const double q = M == Model::bsm ? run.q.at<double>(i) : 0.0;
    return python::rates_for(M, r, q);
}

// Quantity I of the chain's order, as every frame hands it out.
template <Model M, std::size_t I>
inline double quantity_value(OptionKind kind, const double (&e)[python::kElements],
                             const Rates& rates) noexcept {
    constexpr python::ValueFn value = python::value_for(M, *python::kChainQuantities[I]);
    return python::standard_result(value(kind, e[0], e[1], e[2], e[3], rates));
}

// The quantities I... (positions in kChainQuantities) of every element of
// the run.
template <Model M, std::size_t... I>
[[gnu::flatten]] void greeks_run(const Run& run, double* const* out) noexcept {
    for (std::ptrdiff_t i = 0; i < run.count; ++i) {
        const OptionKind kind = kind_at(run, i);
        const double e[python::kElements] = {
            run.element[0].at<double>(i), run.element[1].at<double>(i),
            run.element[2].at<double>(i), run.element[3].at<double>(i)};
        const Rates rates = rates_at<M>(run, i);
        std::size_t j = 0;
        ((out[j++][i] = quantity_value<M, I>(kind, e, rates)), ...);
    }
}

// The implied volatility of every element of the run: the model's solver,
// and the standard NaN for a premium outside the bounds, as in an array call.
template <Model M>
void implied_run(const Run& run, double* const* out) noexcept {
    constexpr python::SolveFn solve = python::solver_for(M, python::kImpliedVolatility);
    double* const result = out[0];
    for (std::ptrdiff_t i = 0; i < run.count; ++i) {
        const core::IvResult found =
            solve(kind_at(run, i), run.element[0].at<double>(i), run.element[1].at<double>(i),
                  run.element[2].at<double>(i), run.element[3].at<double>(i), rates_at<M>(run, i));
        result[i] = found.ok() ? python::standard_result(found.volatility())
                               : python::kStandardNaN;
    }
}

// The sets of quantities that have a fused loop of their own, besides each
// quantity alone: the four a trader's screen shows, and all sixteen.
// Members are positions in kChainQuantities, in the loop's output order.
using CommonFour = std::index_sequence<0, 1, 2, 3>;
using EverySensitivity = std::make_index_sequence<python::kChainQuantityCount>;

template <Model M, std::size_t... I>
constexpr Kernel fused_kernel(std::index_sequence<I...>) noexcept {
    return &greeks_run<M, I...>;
}

template <Model M, std::size_t... I>
constexpr auto single_kernels(std::index_sequence<I...>) noexcept {
    return std::array<Kernel, sizeof...(I)>{&greeks_run<M, I>...};
}

// Every loop of one model.
struct ModelKernels {
    std::array<Kernel, python::kChainQuantityCount> single;
    Kernel common_four;
    Kernel every;
    Kernel implied;
};

template <Model M>
constexpr ModelKernels model_kernels() noexcept {
    return {single_kernels<M>(EverySensitivity{}), fused_kernel<M>(CommonFour{}),
            fused_kernel<M>(EverySensitivity{}), &implied_run<M>};
}

inline const ModelKernels& kernels_for(Model model) noexcept {
    static constexpr ModelKernels bs = model_kernels<Model::bs>();
    static constexpr ModelKernels bsm = model_kernels<Model::bsm>();
    static constexpr ModelKernels black76 = model_kernels<Model::black76>();
    switch (model) {
        case Model::bs: return bs;
        case Model::bsm: return bsm;
        case Model::black76: break;
    }
    return black76;
}

}  // namespace strikeline::engine
