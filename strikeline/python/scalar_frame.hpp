// The scalar frame: one generic entry point, instantiated once per scalar
// row of the function table. Bind, convert in parameter order, parse the
// flag, make one core call, box the double.
#pragma once

#include <cstddef>

#include "binding.hpp"
#include "function_table.hpp"

namespace strikeline::python {

template <std::size_t I>
PyObject* scalar_entry(PyObject* /*module*/, PyObject* const* args,
                       Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr const FunctionSpec& spec = kFunctions[I];
    static constexpr const Shape& shape = shape_of(spec);

    PyObject* bound[kMaxParams];
    if (!bind_arguments(spec.name, shape, args, nargs, kwnames, bound)) return nullptr;
    Converted in;
    if (!convert_arguments(shape, Form::scalar, bound, in)) return nullptr;
    OptionKind kind;
    if (!parse_flag(in.flag, kind)) return nullptr;

    const Rates rates = rates_for(spec.model, in.r, in.q);
    const double* e = in.elements;
    if constexpr (spec.quantity->implied) {
        constexpr SolveFn solve = spec.model == Model::black76
                                      ? spec.quantity->solve_black76
                                      : spec.quantity->solve_bsm;
        const core::IvResult result = solve(kind, e[0], e[1], e[2], e[3], rates);
        if (!result.ok()) return raise_value_error(core::iv_error_message(result.error()));
        return PyFloat_FromDouble(result.volatility());
    } else {
        constexpr ValueFn value = spec.model == Model::black76
                                      ? spec.quantity->black76
                                      : spec.quantity->bsm;
        return PyFloat_FromDouble(value(kind, e[0], e[1], e[2], e[3], rates));
    }
}

}  // namespace strikeline::python
