// The module's function table: one row per Python function, in registration
// order. Registration, __all__, the text signatures and the entry points of
// both frames are all generated from these rows; nothing is listed twice.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "strikeline/core/conventions.hpp"
#include "strikeline/core/implied_volatility.hpp"
#include "strikeline/core/premiums.hpp"

namespace strikeline::python {

using core::OptionKind;
using core::Rates;

enum class Model : unsigned char { bs, bsm, black76 };
enum class Form : unsigned char { scalar, array };

// What a parameter is to the frames. Element parameters are the per-option
// inputs: a float in a scalar call, an array in an array call. They are
// numbered in the order the core receives them, which is also the order in
// which an array call checks contiguity and length.
enum class Role : unsigned char { flag, element, rate, yield };

struct Param {
    const char* name;
    Role role;
    int element = -1;  // position among the element values, for Role::element
};

inline constexpr std::size_t kMaxParams = 7;
inline constexpr std::size_t kElements = 4;

// A parameter list shared by a family of functions.
struct Shape {
    std::array<Param, kMaxParams> params;
    std::size_t count;
    const char* length_message;  // raised when array lengths differ
};

inline constexpr Shape kBsGreek{
    {{{"flag", Role::flag},
      {"S", Role::element, 0},
      {"K", Role::element, 1},
      {"t", Role::element, 2},
      {"r", Role::rate},
      {"sigma", Role::element, 3}}},
    6,
    "S, K, t, sigma arrays must have equal length"};

inline constexpr Shape kBsmGreek{
    {{{"flag", Role::flag},
      {"S", Role::element, 0},
      {"K", Role::element, 1},
      {"t", Role::element, 2},
      {"r", Role::rate},
      {"sigma", Role::element, 3},
      {"q", Role::yield}}},
    7,
    "S, K, t, sigma arrays must have equal length"};

inline constexpr Shape kBlack76Greek{
    {{{"flag", Role::flag},
      {"F", Role::element, 0},
      {"K", Role::element, 1},
      {"t", Role::element, 2},
      {"r", Role::rate},
      {"sigma", Role::element, 3}}},
    6,
    "F, K, t, sigma arrays must have equal length"};

inline constexpr Shape kBsImplied{
    {{{"price", Role::element, 0},
      {"S", Role::element, 1},
      {"K", Role::element, 2},
      {"t", Role::element, 3},
      {"r", Role::rate},
      {"flag", Role::flag}}},
    6,
    "price, S, K, t arrays must have equal length"};

inline constexpr Shape kBsmImplied{
    {{{"price", Role::element, 0},
      {"S", Role::element, 1},
      {"K", Role::element, 2},
      {"t", Role::element, 3},
      {"r", Role::rate},
      {"q", Role::yield},
      {"flag", Role::flag}}},
    7,
    "price, S, K, t arrays must have equal length"};

// The Black-76 solver takes the rate before the time.
inline constexpr Shape kBlack76Implied{
    {{{"price", Role::element, 0},
      {"F", Role::element, 1},
      {"K", Role::element, 2},
      {"r", Role::rate},
      {"t", Role::element, 3},
      {"flag", Role::flag}}},
    6,
    "price, F, K, t arrays must have equal length"};

// A quantity's two core operations: the Black-Scholes-Merton one (which also
// serves Black-Scholes at q = +0.0) and the Black-76 one. Each takes the
// kind, the four element values in element order, and the model's rates.
using ValueFn = double (*)(OptionKind, double, double, double, double,
                           const Rates&) noexcept;

// The implied-volatility solvers take (price, X, K, t) and may fail.
using SolveFn = core::IvResult (*)(OptionKind, double, double, double, double,
                                   const Rates&) noexcept;

struct Quantity {
    ValueFn bsm = nullptr;
    ValueFn black76 = nullptr;
    bool implied = false;
    SolveFn solve_bsm = nullptr;
    SolveFn solve_black76 = nullptr;
};

constexpr Quantity value_quantity(ValueFn bsm, ValueFn black76) {
    return {bsm, black76, false, nullptr, nullptr};
}

inline constexpr Quantity kPremium =
    value_quantity(core::bsm_premium, core::black76_premium);
inline constexpr Quantity kImpliedVolatility{
    nullptr, nullptr, true, core::bsm_implied_volatility,
    core::black76_implied_volatility};

struct FunctionSpec {
    const char* name;
    Model model;
    Form form;
    const Quantity* quantity;
};

constexpr const Shape& shape_of(const FunctionSpec& spec) {
    const bool implied = spec.quantity->implied;
    switch (spec.model) {
        case Model::bs: return implied ? kBsImplied : kBsGreek;
        case Model::bsm: return implied ? kBsmImplied : kBsmGreek;
        case Model::black76: break;
    }
    return implied ? kBlack76Implied : kBlack76Greek;
}

// Registration order: by model, Black-76 first, then Black-Scholes-Merton,
// then Black-Scholes; within a model the scalar then the array functions of
// the price, the implied volatility and the first-order Greeks, followed by
// the scalar then the array functions of the higher-order Greeks.
inline constexpr FunctionSpec kFunctions[] = {
    {"black76_black", Model::black76, Form::scalar, &kPremium},
    {"black76_implied_volatility", Model::black76, Form::scalar, &kImpliedVolatility},
    {"black76_black_array", Model::black76, Form::array, &kPremium},
    {"black76_implied_volatility_array", Model::black76, Form::array, &kImpliedVolatility},
    {"bsm_black_scholes_merton", Model::bsm, Form::scalar, &kPremium},
    {"bsm_implied_volatility", Model::bsm, Form::scalar, &kImpliedVolatility},
    {"bsm_black_scholes_merton_array", Model::bsm, Form::array, &kPremium},
    {"bsm_implied_volatility_array", Model::bsm, Form::array, &kImpliedVolatility},
    {"bs_black_scholes", Model::bs, Form::scalar, &kPremium},
    {"bs_implied_volatility", Model::bs, Form::scalar, &kImpliedVolatility},
    {"bs_black_scholes_array", Model::bs, Form::array, &kPremium},
    {"bs_implied_volatility_array", Model::bs, Form::array, &kImpliedVolatility},
};

inline constexpr std::size_t kFunctionCount = std::size(kFunctions);

// The documentation string of a function is its text signature alone:
// "name(p1, p2, ...)\n--\n\n". The interpreter derives __text_signature__
// from it and leaves __doc__ as None.
inline constexpr std::size_t kDocCapacity = 96;

constexpr std::array<char, kDocCapacity> make_doc(const FunctionSpec& spec) {
    std::array<char, kDocCapacity> doc{};
    std::size_t at = 0;
    auto put = [&](std::string_view text) {
        for (char c : text) doc[at++] = c;
    };
    put(spec.name);
    put("(");
    const Shape& shape = shape_of(spec);
    for (std::size_t i = 0; i < shape.count; ++i) {
        if (i != 0) put(", ");
        put(shape.params[i].name);
    }
    put(")\n--\n\n");
    doc[at] = '\0';
    return doc;
}

template <std::size_t I>
struct DocText {
    static constexpr std::array<char, kDocCapacity> value = make_doc(kFunctions[I]);
};

}  // namespace strikeline::python
