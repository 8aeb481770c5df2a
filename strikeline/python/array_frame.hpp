// The array frame: one generic entry point, instantiated once per array row
// of the function table. The per-option inputs are one-dimensional float64
// NumPy arrays read in place; the rates and the kind are shared by every
// element; the result is a new float64 array of the same length.
#pragma once

#include "binding.hpp"  // Python.h, before any standard header

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "function_table.hpp"

namespace strikeline::python {

// Tests that value is a one-dimensional NumPy array of float64 (or of a type
// NumPy holds equivalent to it). NumPy's C interface is fetched at the first
// such test in the process.
bool convert_array(PyObject* value, const char* name) noexcept;

// Drops the cached interface and descriptor without touching them: called
// once the interpreter that they came from has been finalised. The next array
// argument fetches them anew, or raises if NumPy cannot be loaded again.
void forget_array_api() noexcept;

// Read access to the elements of one input array. Loads go through memcpy,
// which compiles to a plain load and stays defined for arrays that are not
// aligned to 8 bytes (a view into a byte buffer at an odd offset).
struct ElementArray {
    const char* data = nullptr;

    double operator[](Py_ssize_t i) const noexcept {
        double value;
        std::memcpy(&value, data + i * static_cast<Py_ssize_t>(sizeof(double)),
                    sizeof value);
        return value;
    }
};

// The checks after the flag: each array in element order must be contiguous,
// then all must have the length of the first. Fills the element views and n.
bool check_arrays(const Shape& shape, const Converted& in,
                  ElementArray (&arrays)[kElements], Py_ssize_t& n) noexcept;

// A new writeable float64 array of n elements that owns its buffer.
PyObject* new_result_array(Py_ssize_t n, double*& out) noexcept;

template <std::size_t I>
PyObject* array_entry(PyObject* /*module*/, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr const FunctionRow& row = kFunctions[I];
    static constexpr const Shape& shape = shape_of(row);

    Converted in;
    OptionKind kind;
    if (!prepare_call(row.name, shape, Form::array, args, nargs, kwnames, in, kind)) {
        return nullptr;
    }
    ElementArray a[kElements];
    Py_ssize_t n = 0;
    if (!check_arrays(shape, in, a, n)) return nullptr;
    double* out = nullptr;
    PyObject* result = new_result_array(n, out);
    if (result == nullptr) return nullptr;

    // The rates are formed once per call, outside the element loop.
    const Rates rates = rates_for(row.model, in.r, in.q);
    if constexpr (row.quantity->implied) {
        constexpr SolveFn solve = solver_of(row);
        for (Py_ssize_t i = 0; i < n; ++i) {
            const core::IvResult r = solve(kind, a[0][i], a[1][i], a[2][i], a[3][i], rates);
            // A failed element holds the standard NaN, as every NaN result does.
            out[i] = r.ok() ? standard_result(r.volatility()) : kStandardNaN;
        }
    } else {
        constexpr ValueFn value = value_of(row);
        for (Py_ssize_t i = 0; i < n; ++i) {
            out[i] = standard_result(value(kind, a[0][i], a[1][i], a[2][i], a[3][i], rates));
        }
    }
    return result;
}

}  // namespace strikeline::python
