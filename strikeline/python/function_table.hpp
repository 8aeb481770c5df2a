// The module's function table: one row per Python function, in registration
// order. Registration, __all__, the text signatures and the entry points of
// both frames are all generated from these rows; nothing is listed twice.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "strikeline/core/conventions.hpp"
#include "strikeline/core/dual.hpp"
#include "strikeline/core/first_order.hpp"
#include "strikeline/core/implied_volatility.hpp"
#include "strikeline/core/premiums.hpp"
#include "strikeline/core/third_order.hpp"
#include "strikeline/core/vanna_charm.hpp"
#include "strikeline/core/vomma_veta.hpp"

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

// A quantity: its key (the name strikeline.chain knows it by) and its core
// operations.
struct Quantity {
    const char* key;
    ValueFn bsm = nullptr;
    ValueFn black76 = nullptr;
    bool implied = false;
    SolveFn solve_bsm = nullptr;
    SolveFn solve_black76 = nullptr;
};

constexpr Quantity value_quantity(const char* key, ValueFn bsm, ValueFn black76) {
    return {key, bsm, black76, false, nullptr, nullptr};
}

inline constexpr Quantity kPremium =
    value_quantity("premium", core::bsm_premium, core::black76_premium);
inline constexpr Quantity kDelta =
    value_quantity("delta", core::bsm_delta, core::black76_delta);
inline constexpr Quantity kGamma =
    value_quantity("gamma", core::bsm_gamma, core::black76_gamma);
inline constexpr Quantity kVega =
    value_quantity("vega", core::bsm_vega, core::black76_vega);
inline constexpr Quantity kTheta =
    value_quantity("theta", core::bsm_theta, core::black76_theta);
inline constexpr Quantity kRho =
    value_quantity("rho", core::bsm_rho, core::black76_rho);
inline constexpr Quantity kVanna =
    value_quantity("vanna", core::bsm_vanna, core::black76_vanna);
inline constexpr Quantity kCharm =
    value_quantity("charm", core::bsm_charm, core::black76_charm);
inline constexpr Quantity kVomma =
    value_quantity("vomma", core::bsm_vomma, core::black76_vomma);
inline constexpr Quantity kVeta =
    value_quantity("veta", core::bsm_veta, core::black76_veta);
inline constexpr Quantity kSpeed =
    value_quantity("speed", core::bsm_speed, core::black76_speed);
inline constexpr Quantity kZomma =
    value_quantity("zomma", core::bsm_zomma, core::black76_zomma);
inline constexpr Quantity kColor =
    value_quantity("color", core::bsm_color, core::black76_color);
inline constexpr Quantity kUltima =
    value_quantity("ultima", core::bsm_ultima, core::black76_ultima);
inline constexpr Quantity kDualDelta =
    value_quantity("dual_delta", core::bsm_dual_delta, core::black76_dual_delta);
inline constexpr Quantity kDualGamma =
    value_quantity("dual_gamma", core::bsm_dual_gamma, core::black76_dual_gamma);
inline constexpr Quantity kImpliedVolatility{
    "implied_volatility", nullptr, nullptr, true, core::bsm_implied_volatility,
    core::black76_implied_volatility};

// The premium and the sixteen sensitivities in the order a whole chain
// returns them: first order, then the cross and second-order terms, then the
// third order, then the strike sensitivities.
inline constexpr const Quantity* kChainQuantities[] = {
    &kPremium, &kDelta, &kGamma, &kVega, &kTheta, &kRho, &kVanna, &kCharm,
    &kVomma, &kVeta, &kSpeed, &kZomma, &kColor, &kUltima, &kDualDelta, &kDualGamma,
};
inline constexpr std::size_t kChainQuantityCount = std::size(kChainQuantities);

// The one NaN that leaves the module: sign bit clear, every exponent bit and
// only the highest fraction bit set. A failed implied-volatility element
// holds it too.
inline constexpr double kStandardNaN = std::bit_cast<double>(UINT64_C(0x7ff8000000000000));

// Every result passes through this step on its way out, in every frame.
// Which NaN an operation passes on (its sign and payload) is the processor's
// and the compiler's choice, and differs between an inlined array loop and
// a scalar call, and between x86-64 and 64-bit Arm; a NaN result is made
// the standard one here, so that it is the same everywhere. Every other
// double passes unchanged.
inline double standard_result(double value) noexcept {
    return std::isnan(value) ? kStandardNaN : value;
}

struct FunctionRow {
    const char* name;
    Model model;
    Form form;
    const Quantity* quantity;
};

// The rates of a model, formed once per call. Black-Scholes is
// Black-Scholes-Merton with q = +0.0.
constexpr Rates rates_for(Model model, double r, double q) noexcept {
    switch (model) {
        case Model::bs: return Rates::bsm(r, 0.0);
        case Model::bsm: return Rates::bsm(r, q);
        case Model::black76: break;
    }
    return Rates::black76(r);
}

// The core operation of a quantity under a model: Black-Scholes runs the
// Black-Scholes-Merton operation (with q = +0.0 in its rates).
constexpr ValueFn value_for(Model model, const Quantity& quantity) {
    return model == Model::black76 ? quantity.black76 : quantity.bsm;
}

constexpr SolveFn solver_for(Model model, const Quantity& quantity) {
    return model == Model::black76 ? quantity.solve_black76 : quantity.solve_bsm;
}

constexpr ValueFn value_of(const FunctionRow& row) {
    return value_for(row.model, *row.quantity);
}

constexpr SolveFn solver_of(const FunctionRow& row) {
    return solver_for(row.model, *row.quantity);
}

// The parameter list of a model's price and Greek functions, or of its
// implied-volatility functions.
constexpr const Shape& shape_for(Model model, bool implied) {
    switch (model) {
        case Model::bs: return implied ? kBsImplied : kBsGreek;
        case Model::bsm: return implied ? kBsmImplied : kBsmGreek;
        case Model::black76: break;
    }
    return implied ? kBlack76Implied : kBlack76Greek;
}

constexpr const Shape& shape_of(const FunctionRow& row) {
    return shape_for(row.model, row.quantity->implied);
}

// Registration order: by model, Black-76 first, then Black-Scholes-Merton,
// then Black-Scholes; within a model the scalar then the array functions of
// the price, the implied volatility and the first-order Greeks, followed by
// the scalar then the array functions of the higher-order Greeks.
inline constexpr FunctionRow kFunctions[] = {
    {"black76_black", Model::black76, Form::scalar, &kPremium},
    {"black76_implied_volatility", Model::black76, Form::scalar, &kImpliedVolatility},
    {"black76_delta", Model::black76, Form::scalar, &kDelta},
    {"black76_gamma", Model::black76, Form::scalar, &kGamma},
    {"black76_vega", Model::black76, Form::scalar, &kVega},
    {"black76_theta", Model::black76, Form::scalar, &kTheta},
    {"black76_rho", Model::black76, Form::scalar, &kRho},
    {"black76_black_array", Model::black76, Form::array, &kPremium},
    {"black76_implied_volatility_array", Model::black76, Form::array, &kImpliedVolatility},
    {"black76_delta_array", Model::black76, Form::array, &kDelta},
    {"black76_gamma_array", Model::black76, Form::array, &kGamma},
    {"black76_vega_array", Model::black76, Form::array, &kVega},
    {"black76_theta_array", Model::black76, Form::array, &kTheta},
    {"black76_rho_array", Model::black76, Form::array, &kRho},
    {"black76_vanna", Model::black76, Form::scalar, &kVanna},
    {"black76_charm", Model::black76, Form::scalar, &kCharm},
    {"black76_vomma", Model::black76, Form::scalar, &kVomma},
    {"black76_speed", Model::black76, Form::scalar, &kSpeed},
    {"black76_zomma", Model::black76, Form::scalar, &kZomma},
    {"black76_color", Model::black76, Form::scalar, &kColor},
    {"black76_veta", Model::black76, Form::scalar, &kVeta},
    {"black76_ultima", Model::black76, Form::scalar, &kUltima},
    {"black76_dual_delta", Model::black76, Form::scalar, &kDualDelta},
    {"black76_dual_gamma", Model::black76, Form::scalar, &kDualGamma},
    {"black76_vanna_array", Model::black76, Form::array, &kVanna},
    {"black76_charm_array", Model::black76, Form::array, &kCharm},
    {"black76_vomma_array", Model::black76, Form::array, &kVomma},
    {"black76_speed_array", Model::black76, Form::array, &kSpeed},
    {"black76_zomma_array", Model::black76, Form::array, &kZomma},
    {"black76_color_array", Model::black76, Form::array, &kColor},
    {"black76_veta_array", Model::black76, Form::array, &kVeta},
    {"black76_ultima_array", Model::black76, Form::array, &kUltima},
    {"black76_dual_delta_array", Model::black76, Form::array, &kDualDelta},
    {"black76_dual_gamma_array", Model::black76, Form::array, &kDualGamma},
    {"bsm_black_scholes_merton", Model::bsm, Form::scalar, &kPremium},
    {"bsm_implied_volatility", Model::bsm, Form::scalar, &kImpliedVolatility},
    {"bsm_delta", Model::bsm, Form::scalar, &kDelta},
    {"bsm_gamma", Model::bsm, Form::scalar, &kGamma},
    {"bsm_vega", Model::bsm, Form::scalar, &kVega},
    {"bsm_theta", Model::bsm, Form::scalar, &kTheta},
    {"bsm_rho", Model::bsm, Form::scalar, &kRho},
    {"bsm_black_scholes_merton_array", Model::bsm, Form::array, &kPremium},
    {"bsm_implied_volatility_array", Model::bsm, Form::array, &kImpliedVolatility},
    {"bsm_delta_array", Model::bsm, Form::array, &kDelta},
    {"bsm_gamma_array", Model::bsm, Form::array, &kGamma},
    {"bsm_vega_array", Model::bsm, Form::array, &kVega},
    {"bsm_theta_array", Model::bsm, Form::array, &kTheta},
    {"bsm_rho_array", Model::bsm, Form::array, &kRho},
    {"bsm_vanna", Model::bsm, Form::scalar, &kVanna},
    {"bsm_charm", Model::bsm, Form::scalar, &kCharm},
    {"bsm_vomma", Model::bsm, Form::scalar, &kVomma},
    {"bsm_speed", Model::bsm, Form::scalar, &kSpeed},
    {"bsm_zomma", Model::bsm, Form::scalar, &kZomma},
    {"bsm_color", Model::bsm, Form::scalar, &kColor},
    {"bsm_veta", Model::bsm, Form::scalar, &kVeta},
    {"bsm_ultima", Model::bsm, Form::scalar, &kUltima},
    {"bsm_dual_delta", Model::bsm, Form::scalar, &kDualDelta},
    {"bsm_dual_gamma", Model::bsm, Form::scalar, &kDualGamma},
    {"bsm_vanna_array", Model::bsm, Form::array, &kVanna},
    {"bsm_charm_array", Model::bsm, Form::array, &kCharm},
    {"bsm_vomma_array", Model::bsm, Form::array, &kVomma},
    {"bsm_speed_array", Model::bsm, Form::array, &kSpeed},
    {"bsm_zomma_array", Model::bsm, Form::array, &kZomma},
    {"bsm_color_array", Model::bsm, Form::array, &kColor},
    {"bsm_veta_array", Model::bsm, Form::array, &kVeta},
    {"bsm_ultima_array", Model::bsm, Form::array, &kUltima},
    {"bsm_dual_delta_array", Model::bsm, Form::array, &kDualDelta},
    {"bsm_dual_gamma_array", Model::bsm, Form::array, &kDualGamma},
    {"bs_black_scholes", Model::bs, Form::scalar, &kPremium},
    {"bs_implied_volatility", Model::bs, Form::scalar, &kImpliedVolatility},
    {"bs_delta", Model::bs, Form::scalar, &kDelta},
    {"bs_gamma", Model::bs, Form::scalar, &kGamma},
    {"bs_vega", Model::bs, Form::scalar, &kVega},
    {"bs_theta", Model::bs, Form::scalar, &kTheta},
    {"bs_rho", Model::bs, Form::scalar, &kRho},
    {"bs_black_scholes_array", Model::bs, Form::array, &kPremium},
    {"bs_implied_volatility_array", Model::bs, Form::array, &kImpliedVolatility},
    {"bs_delta_array", Model::bs, Form::array, &kDelta},
    {"bs_gamma_array", Model::bs, Form::array, &kGamma},
    {"bs_vega_array", Model::bs, Form::array, &kVega},
    {"bs_theta_array", Model::bs, Form::array, &kTheta},
    {"bs_rho_array", Model::bs, Form::array, &kRho},
    {"bs_vanna", Model::bs, Form::scalar, &kVanna},
    {"bs_charm", Model::bs, Form::scalar, &kCharm},
    {"bs_vomma", Model::bs, Form::scalar, &kVomma},
    {"bs_speed", Model::bs, Form::scalar, &kSpeed},
    {"bs_zomma", Model::bs, Form::scalar, &kZomma},
    {"bs_color", Model::bs, Form::scalar, &kColor},
    {"bs_veta", Model::bs, Form::scalar, &kVeta},
    {"bs_ultima", Model::bs, Form::scalar, &kUltima},
    {"bs_dual_delta", Model::bs, Form::scalar, &kDualDelta},
    {"bs_dual_gamma", Model::bs, Form::scalar, &kDualGamma},
    {"bs_vanna_array", Model::bs, Form::array, &kVanna},
    {"bs_charm_array", Model::bs, Form::array, &kCharm},
    {"bs_vomma_array", Model::bs, Form::array, &kVomma},
    {"bs_speed_array", Model::bs, Form::array, &kSpeed},
    {"bs_zomma_array", Model::bs, Form::array, &kZomma},
    {"bs_color_array", Model::bs, Form::array, &kColor},
    {"bs_veta_array", Model::bs, Form::array, &kVeta},
    {"bs_ultima_array", Model::bs, Form::array, &kUltima},
    {"bs_dual_delta_array", Model::bs, Form::array, &kDualDelta},
    {"bs_dual_gamma_array", Model::bs, Form::array, &kDualGamma},
};

inline constexpr std::size_t kFunctionCount = std::size(kFunctions);

// The documentation string of a function is its text signature alone:
// "name(p1, p2, ...)\n--\n\n". The interpreter derives __text_signature__
// from it and leaves __doc__ as None.
inline constexpr std::size_t kDocCapacity = 96;

constexpr std::array<char, kDocCapacity> make_doc(const FunctionRow& row) {
    std::array<char, kDocCapacity> doc{};
    std::size_t at = 0;
    auto put = [&](std::string_view text) {
        for (char c : text) doc[at++] = c;
    };
    put(row.name);
    put("(");
    const Shape& shape = shape_of(row);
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
