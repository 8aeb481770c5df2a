// The baseline of the array benchmarks: a plain C++ loop over the same core
// function that an array function calls, compiled with the module's flags,
// on the same inputs.
//
//   core_loops FUNCTION FLAG N REPEATS INPUTS R Q
//
// FUNCTION is an array function's name (bs_black_scholes_array, ...);
// INPUTS a file of 4*N raw doubles, the four per-element inputs one after
// the other in the order the function takes them. Prints the best time of
// REPEATS runs, in nanoseconds per element; each run writes a freshly
// allocated result, as an array call does.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "strikeline/python/function_table.hpp"

namespace {

using namespace strikeline;
using python::kFunctions;

using Loop = void (*)(core::OptionKind, const double* const*, std::size_t,
                      const core::Rates&, double*);

template <std::size_t I>
void plain_loop(core::OptionKind kind, const double* const* a, std::size_t n,
                const core::Rates& rates, double* out) {
    constexpr const python::FunctionRow& row = kFunctions[I];
    const double* a0 = a[0];
    const double* a1 = a[1];
    const double* a2 = a[2];
    const double* a3 = a[3];
    if constexpr (row.quantity->implied) {
        constexpr python::SolveFn solve = python::solver_of(row);
        for (std::size_t i = 0; i < n; ++i) {
            const core::IvResult r = solve(kind, a0[i], a1[i], a2[i], a3[i], rates);
            out[i] = r.ok() ? r.volatility() : __builtin_nan("");
        }
    } else {
        constexpr python::ValueFn value = python::value_of(row);
        for (std::size_t i = 0; i < n; ++i) out[i] = value(kind, a0[i], a1[i], a2[i], a3[i], rates);
    }
}

template <std::size_t... I>
Loop find_loop(std::string_view name, std::index_sequence<I...>) {
    Loop loop = nullptr;
    ((name == kFunctions[I].name ? (loop = plain_loop<I>, 0) : 0), ...);
    return loop;
}

python::Model model_of(std::string_view name) {
    for (const auto& row : kFunctions) {
        if (name == row.name) return row.model;
    }
    return python::Model::bs;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: core_loops FUNCTION FLAG N REPEATS INPUTS R Q\n");
        return 2;
    }
    const std::string_view name = argv[1];
    const Loop loop = find_loop(name, std::make_index_sequence<python::kFunctionCount>{});
    if (loop == nullptr) {
        std::fprintf(stderr, "core_loops: no function %s\n", argv[1]);
        return 2;
    }
    const auto kind = (argv[2][0] == 'p' || argv[2][0] == 'P') ? core::OptionKind::Put
                                                                : core::OptionKind::Call;
    const std::size_t n = std::strtoull(argv[3], nullptr, 10);
    const int repeats = std::atoi(argv[4]);
    const double r = std::strtod(argv[6], nullptr);
    const double q = std::strtod(argv[7], nullptr);

    std::vector<double> inputs(4 * n);
    FILE* file = std::fopen(argv[5], "rb");
    if (file == nullptr || std::fread(inputs.data(), sizeof(double), 4 * n, file) != 4 * n) {
        std::fprintf(stderr, "core_loops: cannot read %zu doubles from %s\n", 4 * n, argv[5]);
        return 2;
    }
    std::fclose(file);
    const double* a[4] = {&inputs[0], &inputs[n], &inputs[2 * n], &inputs[3 * n]};

    const core::Rates rates = python::rates_for(model_of(name), r, q);

    double best = 1e300;
    double checksum = 0.0;
    for (int k = 0; k < repeats; ++k) {
        const auto start = std::chrono::steady_clock::now();
        auto* out = static_cast<double*>(std::malloc(n * sizeof(double) + 1));
        loop(kind, a, n, rates, out);
        const auto stop = std::chrono::steady_clock::now();
        checksum += n != 0 ? out[n / 2] : 0.0;
        std::free(out);
        const double ns = std::chrono::duration<double, std::nano>(stop - start).count();
        if (ns < best) best = ns;
    }
    std::printf("%.3f %g\n", best / static_cast<double>(n), checksum);
    return 0;
}
