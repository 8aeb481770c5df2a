// The scalar frame: one generic entry point, instantiated once per scalar
// row of the function table. Bind, convert in parameter order, parse the
// flag, make one core call, box the double (a NaN as the standard one).
#pragma once

#include <cstddef>

#include "binding.hpp"
#include "function_table.hpp"

namespace strikeline::python {

template <std::size_t I>
PyObject* scalar_entry(PyObject* /*module*/, PyObject* const* args,
                       Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr const FunctionRow& row = kFunctions[I];
    static constexpr const Shape& shape = shape_of(row);

    Converted in;
    OptionKind kind;
    if (!prepare_call(row.name, shape, Form::scalar, args, nargs, kwnames, in, kind)) {
        return nullptr;
    }

    const Rates rates = rates_for(row.model, in.r, in.q);
    const double* e = in.elements;
    if constexpr (row.quantity->implied) {
        constexpr SolveFn solve = solver_of(row);
        const core::IvResult result = solve(kind, e[0], e[1], e[2], e[3], rates);
        if (!result.ok()) return raise_value_error(core::iv_error_message(result.error()));
        return PyFloat_FromDouble(standard_result(result.volatility()));
    } else {
        constexpr ValueFn value = value_of(row);
        return PyFloat_FromDouble(standard_result(value(kind, e[0], e[1], e[2], e[3], rates)));
    }
}

}  // namespace strikeline::python
