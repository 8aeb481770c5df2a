// The chain's door (door.hpp): its functions and types added to the
// module, and what it keeps between calls. The door's files are listed in
// internal.hpp, each with its job.
//
// This file fetches NumPy's C interface for the whole module on first use,
// as the module _strikeline fetches it: built against NumPy 2 headers with a
// NumPy 1.x target, so that one build serves both majors.
//
// A call runs straight through: bind (the quick entry), convert each input
// in parameter order, broadcast, judge the flags, allocate the outputs,
// compute with the lock released, box. Messages are built only on error, in
// functions of their own.
#define STRIKELINE_DOOR_FETCHES_NUMPY
#include "internal.hpp"

#include "strikeline/python/numpy_interface.hpp"

#include <cstring>
#include <iterator>

#include "../door.hpp"

namespace strikeline::engine::door {

// Quantity keys and a few names, made once.
PyObject* g_keys[python::kChainQuantityCount] = {};
PyObject* g_numpy_ma_name = nullptr;
PyObject* g_pandas_name = nullptr;
PyObject* g_entry_names[std::size(kEntryNames)] = {};

namespace {

// The inputs' names, interned, by their text.
constexpr const char* kInputNames[] = {"flag", "S", "F", "K", "t", "r", "sigma", "price", "q"};
PyObject* g_input_names[std::size(kInputNames)] = {};

bool make_names() {
    for (std::size_t q = 0; q < python::kChainQuantityCount; ++q) {
        g_keys[q] = PyUnicode_InternFromString(python::kChainQuantities[q]->key);
        if (g_keys[q] == nullptr) return false;
    }
    for (std::size_t i = 0; i < std::size(kInputNames); ++i) {
        g_input_names[i] = PyUnicode_InternFromString(kInputNames[i]);
        if (g_input_names[i] == nullptr) return false;
    }
    for (std::size_t i = 0; i < std::size(kEntryNames); ++i) {
        g_entry_names[i] = PyUnicode_InternFromString(kEntryNames[i]);
        if (g_entry_names[i] == nullptr) return false;
    }
    g_numpy_ma_name = PyUnicode_InternFromString("numpy.ma");
    g_pandas_name = PyUnicode_InternFromString("pandas");
    return g_numpy_ma_name != nullptr && g_pandas_name != nullptr;
}

PyObject* arrow_table(PyObject*, PyObject* producer) { return arrow::new_table(producer); }

}  // namespace

bool ensure_array_api() noexcept { return python::ensure_array_api(); }

PyArray_Descr* float64() noexcept { return python::g_float64; }

PyObject* input_name_object(const char* name) {
    for (std::size_t i = 0; i < std::size(kInputNames); ++i) {
        if (std::strcmp(kInputNames[i], name) == 0) return g_input_names[i];
    }
    return nullptr;
}

// The attribute `name` of module `module` when that module has been
// imported (a new reference), else null; no error either way.
PyObject* loaded(PyObject* module, const char* name) {
    PyObject* found = PyImport_GetModule(module);
    if (found == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* attribute = PyObject_GetAttrString(found, name);
    Py_DECREF(found);
    if (attribute == nullptr) PyErr_Clear();
    return attribute;
}

}  // namespace strikeline::engine::door

namespace strikeline::engine {

PyMethodDef g_door_methods[] = {
    {"chain", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(door::quick)), METH_FASTCALL, nullptr},
    {"prepare", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(door::prepare)), METH_FASTCALL, nullptr},
    {"flag_kinds", door::flag_kinds, METH_O, nullptr},
    {"arrow_table", door::arrow_table, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

bool add_door(PyObject* module) {
    using namespace door;
    if (!make_names()) return false;
    make_inputs();
    if (!add_entry_type(module) || !add_prepared_type(module)) return false;
    if (!arrow::add_types(module)) return false;
    return PyModule_AddIntConstant(module, "MAX_THREADS", kMaxThreads) == 0 &&
           PyModule_AddIntConstant(module, "THREADED_WORK", kThreadedWork) == 0 &&
           PyModule_AddIntConstant(module, "IMPLIED_WEIGHT", kImpliedWeight) == 0;
}

void forget_door() noexcept {
    using namespace door;
    python::forget_array_api_table();
    for (PyObject*& key : g_keys) key = nullptr;
    for (PyObject*& name : g_input_names) name = nullptr;
    for (PyObject*& name : g_entry_names) name = nullptr;
    g_numpy_ma_name = nullptr;
    g_pandas_name = nullptr;
    forget_prepared_type();
    forget_entry_type();
}

}  // namespace strikeline::engine
