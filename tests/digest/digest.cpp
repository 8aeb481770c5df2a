// core_digest: a fingerprint of the pricing core's results, to compare two
// builds of it (x86-64 against 64-bit Arm, or a build that lets the compiler
// fuse multiply-adds) without storing any expected value.
//
// Every scalar function of the module's table (17 quantities x 3 models) is
// evaluated on the same fixed inputs, each input for a call and for a put,
// and the bits of every result are hashed. The output is one line per
// function (a quantity under a model), in the table's order, and a total:
//
//   core_digest: <n> inputs <16 hex digits> per quantity and model, call and put
//   <function name> <16 hex digits>
//   ...
//   total <16 hex digits>
//
// Everything is fixed, so that the output depends on the results
// alone:
// - The inputs come from SplitMix64 (Steele, Lea and Flood, "Fast splittable
//   pseudorandom number generators", OOPSLA 2014) seeded with 0, turned into
//   doubles by integer arithmetic, one exact int-to-double conversion and one
//   exact multiplication by a power of two (a drawn premium is then one
//   product with the spot), and from a table of raw bit patterns (zeros,
//   subnormals, the extremes, infinities, NaN) and raw 64-bit draws. No
//   floating-point sum is formed outside the core, so a compiler that
//   contracts a*b+c changes the core's results only, never the inputs.
// - The hash is 64-bit FNV-1a (Fowler, Noll and Vo) over the 8 bytes of each
//   result, least significant byte first; an implied volatility hashes a
//   status byte (0 found, 1 below intrinsic value, 2 above the maximum) before
//   its 8 bytes. Each result is hashed as the module hands it out: through
//   the frames' own last step (standard_result), which makes every NaN the
//   standard quiet NaN. The first line
//   carries the same hash of the inputs (7 fields as drawn, then a byte 1
//   when the solver gets the model's own premium), so that two digests can
//   be shown to come from the same inputs.
//
// After the functions come three lines for the second implied-volatility
// solver (core/householder_implied_volatility.hpp), one per model, on the
// same premiums as the module's solver: each line is named after the
// model's implied-volatility function with `_householder` appended, and the
// total leaves them out, so that it stays the module's functions' alone.
//
// `core_digest --output FILE` writes the lines to FILE instead of stdout.
//
// Built with STRIKELINE_DIGEST_THROUGH_ENGINE (as core_digest_engine), the
// program takes every value from the chain engine instead: each model's
// inputs as one chain, calls and puts interleaved, through the engine's
// pass over all sixteen quantities and its implied-volatility pass, on three
// threads, compiled as the engine is (without errno from the math library).
// The solver's status byte still comes from a direct call. Its digest must
// be the ordinary one, and the program stops unless every other request
// (each quantity alone, a few others, the quotes road) gives the same bits.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "strikeline/core/householder_implied_volatility.hpp"
#include "strikeline/python/function_table.hpp"
#ifdef STRIKELINE_DIGEST_THROUGH_ENGINE
#include "strikeline/engine/chain_pass.hpp"
#endif

namespace {

using strikeline::core::IvError;
using strikeline::core::IvResult;
using strikeline::core::OptionKind;
using namespace strikeline::python;

// Inputs per quantity and model; each is evaluated for a call and a put.
constexpr std::size_t kInputs = 100000;

class SplitMix64 {
public:
    explicit SplitMix64(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next() {
        state_ += 0x9e3779b97f4a7c15u;
        std::uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        return z ^ (z >> 31);
    }
    // An integer in [lo, hi).
    std::int64_t between(std::int64_t lo, std::int64_t hi) {
        return lo + static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(hi - lo));
    }

private:
    std::uint64_t state_;
};

class Fnv1a64 {
public:
    void byte(unsigned char b) {
        hash_ ^= b;
        hash_ *= 0x100000001b3u;
    }
    void word(std::uint64_t w) {
        for (int i = 0; i < 8; ++i) byte(static_cast<unsigned char>(w >> (8 * i)));
    }
    std::uint64_t value() const { return hash_; }

private:
    std::uint64_t hash_ = 0xcbf29ce484222325u;
};

// A result's bits as the module hands them out.
std::uint64_t result_bits(double x) {
    return std::bit_cast<std::uint64_t>(standard_result(x));
}

// n * 2^-k, exactly: |n| < 2^53 converts exactly, and a power of two scales
// exactly while the result stays normal.
double scaled(std::int64_t n, int k) {
    return static_cast<double>(n) * std::bit_cast<double>(std::uint64_t(1023 - k) << 52);
}

// Inputs that ordinary draws never reach: signed zeros, the least and the
// greatest subnormal, the least normal, the greatest finite double, both
// infinities, NaNs of both signs, and a few plain values of both signs.
constexpr std::uint64_t kSpecialBits[] = {
    0x0000000000000000u, 0x8000000000000000u,  // +0, -0
    0x0000000000000001u, 0x800fffffffffffffu,  // subnormals
    0x000fffffffffffffu, 0x0010000000000000u,  // greatest subnormal, least normal
    0x7fefffffffffffffu, 0xffefffffffffffffu,  // +-greatest finite
    0x7ff0000000000000u, 0xfff0000000000000u,  // +-inf
    0x7ff8000000000000u, 0xfff8000000000001u,  // NaNs
    0x3ff0000000000000u, 0xbff0000000000000u,  // +-1
    0x3cb0000000000000u, 0x4330000000000000u,  // 2^-52, 2^52
};
constexpr std::size_t kSpecials = sizeof kSpecialBits / sizeof kSpecialBits[0];

struct Input {
    double X;      // spot or forward
    double K;
    double t;
    double sigma;
    double r;
    double q;
    double price;  // an observed premium, when not taken from the model
    bool priced;   // true: solve for the model's own premium at sigma
};

std::vector<Input> make_inputs() {
    SplitMix64 rng(0);
    std::vector<Input> inputs(kInputs);
    for (Input& in : inputs) {
        // Spot or forward in [1, 1000), strike between 3/8 and 5/2 of it,
        // expiry from about two hours to 5 years, volatility up to 200 %,
        // rate and yield in [-1/16, 1/8).
        const std::int64_t x = rng.between(1 << 10, 1000 << 10);
        const std::int64_t k = (x * rng.between(384, 2560)) >> 10;
        in.X = scaled(x, 10);
        in.K = scaled(k, 10);
        in.t = scaled(rng.between(1, 5 << 12), 12);
        in.sigma = scaled(rng.between(1, 2 << 12), 12);
        in.r = scaled(rng.between(-1024, 2048), 14);
        in.q = scaled(rng.between(-1024, 2048), 14);
        // A premium in [0, X): often outside the range that volatilities
        // reach, which the solver must report.
        in.price = scaled(rng.between(0, 1 << 20), 20) * in.X;
        in.priced = rng.between(0, 4) != 0;

        // One input in eight has one field replaced by a special value or a
        // raw 64-bit pattern; one in 64 has every field raw.
        const std::uint64_t roll = rng.next();
        double* fields[] = {&in.X, &in.K, &in.t, &in.sigma, &in.r, &in.q, &in.price};
        if (roll % 64 == 0) {
            for (double* f : fields) *f = std::bit_cast<double>(rng.next());
            in.priced = false;
        } else if (roll % 8 == 0) {
            const std::uint64_t pick = rng.next();
            double* field = fields[pick % 7];
            const std::uint64_t which = (pick >> 8) % (kSpecials + 1);
            *field = std::bit_cast<double>(which < kSpecials ? kSpecialBits[which] : rng.next());
        }
    }
    return inputs;
}

// The premium row of a model: the implied volatility is solved for the
// model's own premium, or for the drawn one.
const FunctionRow& premium_row_of(Model model) {
    for (const FunctionRow& row : kFunctions) {
        if (row.model == model && row.form == Form::scalar && row.quantity == &kPremium) return row;
    }
    return kFunctions[0];
}

// The premium the solver is given for an input.
double price_for(const FunctionRow& premium_row, const Input& in, OptionKind kind,
                 const Rates& rates) {
    return in.priced ? value_of(premium_row)(kind, in.X, in.K, in.t, in.sigma, rates) : in.price;
}

#ifdef STRIKELINE_DIGEST_THROUGH_ENGINE

// Every result of one model from the engine: values[q][2 * i + put] for the
// quantity at q of the chain's order, implied[2 * i + put] for the implied
// volatility.
struct EngineResults {
    std::vector<double> values[kChainQuantityCount];
    std::vector<double> implied;
    std::vector<double> householder;  // the second solver's volatilities
};

// Runs the engine over the chain of `inputs` (calls and puts interleaved)
// on three threads; outputs[o] receives output o of the plan.
void run_engine(const strikeline::engine::Plan& plan, const std::vector<double>* columns[],
                double* const* outputs) {
    namespace engine = strikeline::engine;
    engine::Layout layout;
    layout.ndim = 1;
    layout.shape[0] = static_cast<std::ptrdiff_t>(columns[engine::kUnderlying]->size());
    for (int k = 0; k < engine::kInputCount; ++k) {
        if (columns[k] == nullptr) continue;
        layout.data[k] = reinterpret_cast<const char*>(columns[k]->data());
        layout.strides[k][0] = k == engine::kKind ? 1 : 8;
    }
    std::vector<double> scratch(engine::scratch_per_thread(plan) * 3);
    engine::run_chain(layout, plan, outputs, scratch.data(), 3);
}

// Every result of one model from the engine, taken from the plan of all
// sixteen quantities. The engine must give the same bits whatever else a
// request holds: each quantity alone, a few other requests, and the quotes
// road (the implied volatility of a premium, then every quantity at that
// volatility) must agree with it and with the implied volatility alone, or
// the program stops.
EngineResults through_engine(Model model, const std::vector<Input>& inputs) {
    namespace engine = strikeline::engine;
    const std::size_t n = inputs.size() * 2;
    std::vector<double> kinds_as_doubles((n + 7) / 8);  // n bytes, in room of doubles
    auto* kinds = reinterpret_cast<std::uint8_t*>(kinds_as_doubles.data());
    std::vector<double> X(n), K(n), t(n), sigma(n), r(n), q(n), price(n);
    const FunctionRow& premium_row = premium_row_of(model);
    for (std::size_t i = 0; i < n; ++i) {
        const Input& in = inputs[i / 2];
        kinds[i] = static_cast<std::uint8_t>(i % 2);
        X[i] = in.X, K[i] = in.K, t[i] = in.t, sigma[i] = in.sigma, r[i] = in.r, q[i] = in.q;
        price[i] = price_for(premium_row, in, i % 2 ? OptionKind::Put : OptionKind::Call,
                             rates_for(model, in.r, in.q));
    }
    const std::vector<double>* columns[engine::kInputCount] = {};
    columns[engine::kKind] = &kinds_as_doubles;
    columns[engine::kUnderlying] = &X;
    columns[engine::kStrike] = &K;
    columns[engine::kTime] = &t;
    columns[engine::kRate] = &r;
    columns[engine::kYield] = &q;

    const auto fail = [&](const char* what, std::size_t quantity, std::size_t element) {
        std::fprintf(stderr, "core_digest: %s: %s differs at element %zu\n", what,
                     quantity < kChainQuantityCount ? kChainQuantities[quantity]->key
                                                    : "implied_volatility",
                     element);
        std::exit(1);
    };
    const auto same = [](const std::vector<double>& a, const double* b, std::size_t& at) {
        for (at = 0; at < a.size(); ++at) {
            if (std::bit_cast<std::uint64_t>(a[at]) != std::bit_cast<std::uint64_t>(b[at])) return false;
        }
        return true;
    };

    EngineResults results;
    double* outputs[kChainQuantityCount + 1];
    int every[kChainQuantityCount];
    for (std::size_t j = 0; j < kChainQuantityCount; ++j) {
        results.values[j].resize(n);
        outputs[j] = results.values[j].data();
        every[j] = static_cast<int>(j);
    }
    columns[engine::kVolatility] = &sigma;
    run_engine(engine::plan_for(model, every, kChainQuantityCount), columns, outputs);

    // Each quantity alone, and requests that share terms in other ways.
    std::vector<double> other(n);
    std::size_t at = 0;
    for (std::size_t j = 0; j < kChainQuantityCount; ++j) {
        double* one[] = {other.data()};
        const int alone[] = {static_cast<int>(j)};
        run_engine(engine::plan_for(model, alone, 1), columns, one);
        if (!same(results.values[j], other.data(), at)) fail("alone", j, at);
    }
    const std::vector<std::vector<int>> requests = {
        {0, 1, 2, 3, 4, 5}, {7, 1}, {5, 14, 0}, {15, 6, 13, 9}, {4, 7, 10}};
    for (const std::vector<int>& request : requests) {
        std::vector<std::vector<double>> got(request.size(), std::vector<double>(n));
        std::vector<double*> into;
        for (auto& column : got) into.push_back(column.data());
        run_engine(engine::plan_for(model, request.data(), static_cast<int>(request.size())),
                   columns, into.data());
        for (std::size_t o = 0; o < request.size(); ++o) {
            const auto j = static_cast<std::size_t>(request[o]);
            if (!same(results.values[j], got[o].data(), at)) fail("a request", j, at);
        }
    }

    results.implied.resize(n);
    double* implied = results.implied.data();
    columns[engine::kVolatility] = nullptr;
    columns[engine::kPrice] = &price;
    run_engine(engine::plan_for(model, nullptr, 0, engine::Mode::implied), columns,
               &implied);

    // The quotes road: the implied volatility, then every quantity at it.
    std::vector<std::vector<double>> quoted(kChainQuantityCount + 1, std::vector<double>(n));
    for (std::size_t o = 0; o <= kChainQuantityCount; ++o) outputs[o] = quoted[o].data();
    run_engine(engine::plan_for(model, every, kChainQuantityCount, engine::Mode::quotes),
               columns, outputs);
    if (!same(results.implied, quoted[0].data(), at)) fail("quotes", kChainQuantityCount, at);
    columns[engine::kPrice] = nullptr;
    columns[engine::kVolatility] = &results.implied;
    std::vector<std::vector<double>> at_implied(kChainQuantityCount, std::vector<double>(n));
    for (std::size_t j = 0; j < kChainQuantityCount; ++j) outputs[j] = at_implied[j].data();
    run_engine(engine::plan_for(model, every, kChainQuantityCount), columns, outputs);
    for (std::size_t j = 0; j < kChainQuantityCount; ++j) {
        if (!same(at_implied[j], quoted[j + 1].data(), at)) fail("quotes", j, at);
    }

    // The second solver: its implied-volatility pass, and the quotes road
    // on it, whose quantities must be those at its volatilities.
    results.householder.resize(n);
    double* householder = results.householder.data();
    columns[engine::kVolatility] = nullptr;
    columns[engine::kPrice] = &price;
    run_engine(engine::plan_for(model, nullptr, 0, engine::Mode::implied,
                                engine::Solver::householder),
               columns, &householder);
    for (std::size_t o = 0; o <= kChainQuantityCount; ++o) outputs[o] = quoted[o].data();
    run_engine(engine::plan_for(model, every, kChainQuantityCount, engine::Mode::quotes,
                                engine::Solver::householder),
               columns, outputs);
    if (!same(results.householder, quoted[0].data(), at)) {
        fail("householder quotes", kChainQuantityCount, at);
    }
    columns[engine::kPrice] = nullptr;
    columns[engine::kVolatility] = &results.householder;
    for (std::size_t j = 0; j < kChainQuantityCount; ++j) outputs[j] = at_implied[j].data();
    run_engine(engine::plan_for(model, every, kChainQuantityCount), columns, outputs);
    for (std::size_t j = 0; j < kChainQuantityCount; ++j) {
        if (!same(at_implied[j], quoted[j + 1].data(), at)) fail("householder quotes", j, at);
    }
    return results;
}

// One pass per model, kept for the model's other rows.
const EngineResults& engine_pass(Model model, const std::vector<Input>& inputs) {
    static std::vector<EngineResults> passes(3);
    static bool passed[3] = {};
    const auto at = static_cast<std::size_t>(model);
    if (!passed[at]) {
        passes[at] = through_engine(model, inputs);
        passed[at] = true;
    }
    return passes[at];
}

#endif

// The second solver's volatilities for the premiums of the module's solver's
// row, calls and puts, hashed into `line` alone.
void hash_householder(const FunctionRow& row, const std::vector<Input>& inputs, Fnv1a64& line) {
#ifdef STRIKELINE_DIGEST_THROUGH_ENGINE
    // The engine's chain holds them in the same order, calls and puts
    // interleaved.
    for (const double volatility : engine_pass(row.model, inputs).householder) {
        line.word(result_bits(volatility));
    }
#else
    const FunctionRow& premium_row = premium_row_of(row.model);
    for (const Input& in : inputs) {
        const Rates rates = rates_for(row.model, in.r, in.q);
        for (const OptionKind kind : {OptionKind::Call, OptionKind::Put}) {
            const double price = price_for(premium_row, in, kind, rates);
            const double volatility =
                row.model == Model::black76
                    ? strikeline::core::black76_implied_volatility_householder(kind, price, in.X,
                                                                               in.K, in.t, rates)
                    : strikeline::core::bsm_implied_volatility_householder(kind, price, in.X,
                                                                           in.K, in.t, rates);
            line.word(result_bits(volatility));
        }
    }
#endif
}

void hash_row(const FunctionRow& row, const std::vector<Input>& inputs, Fnv1a64& row_hash,
              Fnv1a64& total) {
    const auto feed_value = [&](double value) {
        row_hash.word(result_bits(value));
        total.word(result_bits(value));
    };
    [[maybe_unused]] const auto feed_solution = [&](const IvResult& result) {
        const unsigned char status =
            result.ok() ? 0 : (result.error() == IvError::BelowIntrinsic ? 1 : 2);
        row_hash.byte(status);
        total.byte(status);
        feed_value(result.volatility());
    };
    const FunctionRow& premium_row = premium_row_of(row.model);
#ifdef STRIKELINE_DIGEST_THROUGH_ENGINE
    const EngineResults& engine = engine_pass(row.model, inputs);
    std::size_t quantity = 0;
    while (quantity < kChainQuantityCount && kChainQuantities[quantity] != row.quantity) ++quantity;
    std::size_t element = 0;
#endif
    for (const Input& in : inputs) {
        const Rates rates = rates_for(row.model, in.r, in.q);
        for (const OptionKind kind : {OptionKind::Call, OptionKind::Put}) {
            if (row.quantity->implied) {
                const double price = price_for(premium_row, in, kind, rates);
                const IvResult solved = solver_of(row)(kind, price, in.X, in.K, in.t, rates);
#ifdef STRIKELINE_DIGEST_THROUGH_ENGINE
                // The status from the solver, the value from the engine.
                const unsigned char status =
                    solved.ok() ? 0 : (solved.error() == IvError::BelowIntrinsic ? 1 : 2);
                row_hash.byte(status);
                total.byte(status);
                feed_value(engine.implied[element++]);
#else
                feed_solution(solved);
#endif
            } else {
#ifdef STRIKELINE_DIGEST_THROUGH_ENGINE
                feed_value(engine.values[quantity][element++]);
#else
                feed_value(value_of(row)(kind, in.X, in.K, in.t, in.sigma, rates));
#endif
            }
        }
    }
}

// Known answers of the generator and the hash, so that a reader can check
// another implementation of them against this one.
bool self_check() {
    SplitMix64 rng(0);
    const bool generator = rng.next() == 0xe220a8397b1dcdafu &&
                           rng.next() == 0x6e789e6aa1b965f4u &&
                           rng.next() == 0x06c45d188009454fu;
    Fnv1a64 empty, foobar;
    for (const char c : std::string_view("foobar")) foobar.byte(static_cast<unsigned char>(c));
    const bool hash = empty.value() == 0xcbf29ce484222325u && foobar.value() == 0x85944171f73967e8u;
    return generator && hash;
}

}  // namespace

int main(int argc, char** argv) {
    FILE* out = stdout;
    if (argc == 3 && std::strcmp(argv[1], "--output") == 0) {
        out = std::fopen(argv[2], "w");
        if (out == nullptr) {
            std::perror(argv[2]);
            return 2;
        }
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: %s [--output FILE]\n", argv[0]);
        return 2;
    }
    if (!self_check()) {
        std::fprintf(stderr, "core_digest: the generator or the hash fails its known answers\n");
        return 2;
    }

    const std::vector<Input> inputs = make_inputs();
    Fnv1a64 input_hash;
    for (const Input& in : inputs) {
        for (const double field : {in.X, in.K, in.t, in.sigma, in.r, in.q, in.price})
            input_hash.word(std::bit_cast<std::uint64_t>(field));
        input_hash.byte(in.priced ? 1 : 0);
    }
    std::fprintf(out, "core_digest: %zu inputs %016llx per quantity and model, call and put\n",
                 kInputs, static_cast<unsigned long long>(input_hash.value()));
    Fnv1a64 total;
    for (const FunctionRow& row : kFunctions) {
        if (row.form != Form::scalar) continue;
        Fnv1a64 row_hash;
        hash_row(row, inputs, row_hash, total);
        std::fprintf(out, "%-28s %016llx\n", row.name,
                     static_cast<unsigned long long>(row_hash.value()));
    }
    for (const FunctionRow& row : kFunctions) {
        if (row.form != Form::scalar || !row.quantity->implied) continue;
        Fnv1a64 line;
        hash_householder(row, inputs, line);
        std::fprintf(out, "%s_householder %016llx\n", row.name,
                     static_cast<unsigned long long>(line.value()));
    }
    std::fprintf(out, "%-28s %016llx\n", "total", static_cast<unsigned long long>(total.value()));
    return std::fclose(out) == 0 ? 0 : 2;
}
