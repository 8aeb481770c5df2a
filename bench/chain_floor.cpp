// The floor of a chain request: a loop of the transcendental calls alone
// (logarithms, square roots, exponentials, normal distributions and
// densities) that the engine's plan for a request computes per element,
// compiled as the engine is.
//
//   chain_floor MODEL QUANTITIES N REPEATS INPUTS
//
// QUANTITIES is comma-separated; INPUTS a file of 4*N raw doubles: the
// spot, strike, time and volatility columns one after the other. The calls
// take arguments of each element (different for each call, so that none is
// merged with another), calls and puts in no order. Prints the best time of
// REPEATS runs in nanoseconds per element, then the calls per element: log,
// sqrt, exp, normal distribution, normal density.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "strikeline/engine/chain_pass.hpp"

namespace {

using namespace strikeline;

struct Calls {
    int log = 0, sqrt = 0, exp = 0, cdf = 0, pdf = 0;
};

// The transcendental calls per element of a plan, by its terms.
Calls calls_of(const engine::Plan& plan) {
    using namespace engine;
    const auto has = [&](unsigned term) { return (plan.terms & term) != 0 ? 1 : 0; };
    Calls calls;
    calls.log = has(kTermD12) + has(kTermForward);
    calls.sqrt = has(kTermD12) + has(kTermForward);
    // The carry factor is Dq's exponential when Dq is at hand.
    calls.exp = has(kTermDiscount) + has(kTermDividend) +
                (has(kTermCarry) & (1 - has(kTermDividend))) + has(kTermForward);
    // Phi(d1) comes with Phi(w*d1) when both are needed.
    calls.cdf = has(kTermCdfWd1) + has(kTermCdfWd2) +
                (has(kTermCdfD1) & (1 - has(kTermCdfWd1))) + 2 * has(kTermForward);
    calls.pdf = has(kTermPdf1) + has(kTermPdf2);
    return calls;
}

void transcendentals(const Calls& c, const double* const* a, std::size_t n, double* out) {
    const double* X = a[0];
    const double* K = a[1];
    const double* t = a[2];
    const double* sigma = a[3];
    for (std::size_t i = 0; i < n; ++i) {
        const double w = ((i * 0x9e3779b97f4a7c15u) >> 63) != 0 ? -1.0 : 1.0;
        double log_sum = 0.0, root = 0.0, sum = 0.0;
        for (int k = 0; k < c.log; ++k) log_sum += std::log(X[i] / K[i] + k);
        for (int k = 0; k < c.sqrt; ++k) root += std::sqrt(t[i] + k);
        for (int k = 0; k < c.exp; ++k) sum += std::exp(-(t[i] * (0.01 + 0.01 * k)));
        const double v = sigma[i] * root;
        const double d = log_sum / v + 0.5 * v;
        for (int k = 0; k < c.cdf; ++k) sum += core::norm_cdf(w * (d - k * v));
        for (int k = 0; k < c.pdf; ++k) sum += core::norm_pdf(d - k * v);
        out[i] = sum;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: chain_floor MODEL QUANTITIES N REPEATS INPUTS\n");
        return 2;
    }
    const std::string_view model_name = argv[1];
    const python::Model model = model_name == "black76" ? python::Model::black76
                                : model_name == "bs"    ? python::Model::bs
                                                        : python::Model::bsm;
    std::vector<int> requested;
    for (std::string_view rest = argv[2]; !rest.empty();) {
        const std::size_t comma = rest.find(',');
        const std::string_view key = rest.substr(0, comma);
        for (std::size_t q = 0; q < python::kChainQuantityCount; ++q) {
            if (key == python::kChainQuantities[q]->key) requested.push_back(static_cast<int>(q));
        }
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    const Calls calls =
        calls_of(engine::plan_for(model, requested.data(), static_cast<int>(requested.size())));
    const std::size_t n = std::strtoull(argv[3], nullptr, 10);
    const int repeats = std::atoi(argv[4]);
    std::vector<double> inputs(4 * n);
    FILE* file = std::fopen(argv[5], "rb");
    if (file == nullptr || std::fread(inputs.data(), sizeof(double), 4 * n, file) != 4 * n) {
        std::fprintf(stderr, "chain_floor: cannot read %zu doubles from %s\n", 4 * n, argv[5]);
        return 2;
    }
    std::fclose(file);
    const double* a[4] = {&inputs[0], &inputs[n], &inputs[2 * n], &inputs[3 * n]};
    std::vector<double> out(n);
    double best = 1e300;
    for (int k = 0; k < repeats; ++k) {
        const auto start = std::chrono::steady_clock::now();
        transcendentals(calls, a, n, out.data());
        const auto stop = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(stop - start).count());
    }
    std::printf("%.3f %d %d %d %d %d\n", best / static_cast<double>(n), calls.log, calls.sqrt,
                calls.exp, calls.cdf, calls.pdf);
    return 0;
}
