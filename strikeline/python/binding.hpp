// The argument binder shared by the scalar and array frames: binding of
// positional and keyword arguments to a parameter list, conversion of floats
// and of the flag, and the option-kind parser. Every function here reports a
// failure by setting a Python exception and returning false.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "function_table.hpp"

namespace strikeline::python {

// The signature of a METH_FASTCALL | METH_KEYWORDS function.
using FastCallFn = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// Fills bound[0..shape.count) from a vectorcall's positional arguments and
// keyword names. Every parameter is required; the checks run in a fixed
// order: too many positional arguments, then each keyword in the caller's
// order, then every parameter still unfilled.
bool bind_arguments(const char* function, const Shape& shape,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** bound) noexcept;

// The flag's text, read in place from the str object as UTF-8.
struct FlagText {
    PyObject* object = nullptr;
    const char* data = nullptr;
    Py_ssize_t size = 0;
};

// Conversions of one bound argument. A TypeError raised while converting is
// raised again as "argument 'NAME': <message>".
bool convert_float(PyObject* value, const char* name, double& out) noexcept;
bool convert_flag(PyObject* value, const char* name, FlagText& out) noexcept;

// Turns the flag's text into a kind: only its first character counts, c or C
// for a call, p or P for a put.
bool parse_flag(const FlagText& flag, OptionKind& kind) noexcept;

// Raises "argument 'NAME': '<type>' object cannot be converted to '<target>'".
void raise_conversion_error(PyObject* value, const char* name,
                            const char* target) noexcept;

// Raises a ValueError with the message of a failed implied-volatility solve.
PyObject* raise_value_error(const char* message) noexcept;

// The element values and shared rates of one call, as converted.
struct Converted {
    FlagText flag;
    double elements[kElements] = {};    // scalar calls
    PyObject* arrays[kElements] = {};   // array calls (borrowed)
    double r = 0.0;
    double q = 0.0;
};

// Converts the bound arguments of a call strictly in parameter order; the
// first failure ends the call. Element parameters are floats in a scalar
// call and arrays in an array call.
bool convert_arguments(const Shape& shape, Form form, PyObject* const* bound,
                       Converted& in) noexcept;

// The common head of every call: bind, convert in parameter order, then
// parse the flag.
inline bool prepare_call(const char* function, const Shape& shape, Form form,
                         PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                         Converted& in, OptionKind& kind) noexcept {
    PyObject* bound[kMaxParams];
    return bind_arguments(function, shape, args, nargs, kwnames, bound) &&
           convert_arguments(shape, form, bound, in) && parse_flag(in.flag, kind);
}


}  // namespace strikeline::python
