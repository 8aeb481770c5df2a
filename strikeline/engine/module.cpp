// The module strikeline._engine: the native pass of strikeline.chain and
// its door. Private to the package; every argument positional.
//
//   chain(implied, model, quantities, threads, inputs)
//       the whole call of chain.greeks (implied false) or
//       chain.implied_volatility for plain keyword inputs: a dict of
//       quantity -> array, or the implied volatility's array; NotImplemented
//       when the call needs the Python side (door/entry.cpp says when)
//   prepare(model, road, quantities, values, labels, partition, offset,
//           lookup, kinds)
//       a Prepared chain: the inputs converted, broadcast and judged, with
//       `shape`, `names` and run(threads) -> (block, outputs)
//   flag_kinds(flags) -> (kinds, refused)
//   arrow_table(producer) -> ArrowTable (`names`, `rows`, column(i))
//
// QUANTITIES, the keys of the quantities a chain returns, in its order;
// MAX_THREADS, the most threads a call starts; THREADED_WORK and
// IMPLIED_WEIGHT, the work from which the default is the machine's cores.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "door.hpp"
#include "strikeline/python/function_table.hpp"

namespace strikeline::engine {

namespace {

// The interpreter that imported the module first; all bits set until then.
// The door keeps objects of that interpreter between calls.
constexpr std::int64_t kNoInterpreter = -1;
std::atomic<std::int64_t> g_interpreter{kNoInterpreter};

// Run by Py_FinalizeEx once the interpreter is gone: what the door kept
// belonged to it and is forgotten, not released, so that an interpreter
// started afterwards in the same process builds it anew.
void forget_interpreter() noexcept {
    forget_door();
    g_interpreter.store(kNoInterpreter);
}

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_engine",
    "The native pass of strikeline.chain (private to the package).",
    0,
    g_door_methods,
    nullptr, nullptr, nullptr, nullptr,
};

PyObject* initialise() {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1 && PyErr_Occurred()) return nullptr;
    std::int64_t recorded = kNoInterpreter;
    if (g_interpreter.compare_exchange_strong(recorded, id)) {
        (void)Py_AtExit(forget_interpreter);
    } else if (recorded != id) {
        PyErr_SetString(PyExc_ImportError,
                        "_engine does not support sub-interpreters: it is already loaded in "
                        "another interpreter of this process");
        return nullptr;
    }
    PyObject* module = PyModule_Create(&g_module_def);
    if (module == nullptr) return nullptr;
    PyObject* keys = PyTuple_New(static_cast<Py_ssize_t>(python::kChainQuantityCount));
    bool ok = keys != nullptr;
    for (std::size_t q = 0; ok && q < python::kChainQuantityCount; ++q) {
        PyObject* key = PyUnicode_InternFromString(python::kChainQuantities[q]->key);
        ok = key != nullptr && PyTuple_SetItem(keys, static_cast<Py_ssize_t>(q), key) == 0;
    }
    if (ok && PyModule_AddObjectRef(module, "QUANTITIES", keys) < 0) ok = false;
    Py_XDECREF(keys);
    ok = ok && add_door(module);
    if (!ok) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

}  // namespace

}  // namespace strikeline::engine

PyMODINIT_FUNC PyInit__engine() {
    return strikeline::engine::initialise();
}
