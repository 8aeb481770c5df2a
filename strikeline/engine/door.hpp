// The chain's door: one call takes a chain's inputs as the caller gave them
// (numbers, str, sequences, NumPy arrays of any real dtype and strides,
// Arrow columns and tables), converts and broadcasts them, judges the flags
// by the module's rule, allocates the outputs, releases the interpreter lock
// for the pass and hands back the results. Errors keep their type and name
// their argument; a refused flag raises the module's own error for it, with a
// note giving its row or element.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace strikeline::engine {

// The door's functions and types, added to the module at initialisation.
bool add_door(PyObject* module);

// Forgets every object the door keeps between calls, after the interpreter
// that owned them is gone.
void forget_door() noexcept;

extern PyMethodDef g_door_methods[];

}  // namespace strikeline::engine
