// The module _strikeline: its initialisation and the registration of every
// row of the function table.
#include "binding.hpp"  // Python.h, before any standard header

#include <array>
#include <atomic>
#include <cstdint>
#include <utility>

#include "array_frame.hpp"
#include "function_table.hpp"
#include "scalar_frame.hpp"

namespace strikeline::python {

namespace {

constexpr const char* kVersion = "0.2.0";

// The function table as the interpreter sees it: one method definition per
// row, in registration order, alive for the life of the process.
template <std::size_t I>
PyMethodDef method_def() {
    constexpr const FunctionRow& row = kFunctions[I];
    FastCallFn entry = nullptr;
    if constexpr (row.form == Form::scalar) {
        entry = scalar_entry<I>;
    } else {
        entry = array_entry<I>;
    }
    return {row.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry)),
            METH_FASTCALL | METH_KEYWORDS, DocText<I>::value.data()};
}

template <std::size_t... I>
std::array<PyMethodDef, sizeof...(I)> method_defs(std::index_sequence<I...>) {
    return {method_def<I>()...};
}

std::array<PyMethodDef, kFunctionCount> g_methods =
    method_defs(std::make_index_sequence<kFunctionCount>{});

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_strikeline",  // m_name
    "",             // m_doc: empty
    0,              // m_size: no module state
    nullptr,        // m_methods: functions are added from the table
    nullptr, nullptr, nullptr, nullptr,
};

// The interpreter that imported the module first; all bits set until then.
constexpr std::int64_t kNoInterpreter = -1;
std::atomic<std::int64_t> g_interpreter{kNoInterpreter};

// The module object, created once and kept for the life of the interpreter
// that created it.
PyObject* g_module = nullptr;

// Run by Py_FinalizeEx once the interpreter is gone (the process may start
// a new one). The module object and NumPy's table belonged to the finished
// interpreter: they are forgotten, not released, and the next import builds
// a fresh module in whichever interpreter comes next.
void forget_interpreter() noexcept {
    g_module = nullptr;
    forget_array_api();
    g_interpreter.store(kNoInterpreter);
}

// Appends name to the module's __all__ (creating it on first use) and sets
// the attribute.
bool export_name(PyObject* module, PyObject* name, PyObject* value) {
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (all == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = PyList_New(0);
        if (all == nullptr) return false;
        if (PyObject_SetAttrString(module, "__all__", all) < 0) {
            Py_DECREF(all);
            return false;
        }
    }
    const bool ok = PyList_Append(all, name) == 0 && PyObject_SetAttr(module, name, value) == 0;
    Py_DECREF(all);
    return ok;
}

bool add_function(PyObject* module, PyObject* module_name, PyMethodDef* def) {
    PyObject* function = PyCFunction_NewEx(def, module, module_name);
    if (function == nullptr) return false;
    bool ok = false;
    if (PyObject* name = PyObject_GetAttrString(function, "__name__")) {
        if (PyUnicode_Check(name)) {
            ok = export_name(module, name, function);
        } else {
            PyErr_SetString(PyExc_TypeError, "function __name__ must be a str");
        }
        Py_DECREF(name);
    }
    Py_DECREF(function);
    return ok;
}

bool register_all(PyObject* module) {
    PyObject* module_name = PyModule_GetNameObject(module);
    if (module_name == nullptr) return false;
    bool ok = true;
    for (PyMethodDef& def : g_methods) {
        if (!(ok = add_function(module, module_name, &def))) break;
    }
    Py_DECREF(module_name);
    if (!ok) return false;

    PyObject* name = PyUnicode_FromString("__version__");
    PyObject* version = PyUnicode_FromString(kVersion);
    ok = name != nullptr && version != nullptr && export_name(module, name, version);
    Py_XDECREF(name);
    Py_XDECREF(version);
    return ok;
}

PyObject* initialise() noexcept {
    PyInterpreterState* state = PyInterpreterState_Get();
    const std::int64_t id = PyInterpreterState_GetID(state);
    if (id == -1 && PyErr_Occurred()) return nullptr;

    std::int64_t recorded = kNoInterpreter;
    if (g_interpreter.compare_exchange_strong(recorded, id)) {
        // The first import since the process began or since the last
        // finalisation. Should the interpreter's list of exit functions be
        // full, the module still works; only a restart would find it stale.
        (void)Py_AtExit(forget_interpreter);
    } else if (recorded != id) {
        PyErr_SetString(PyExc_ImportError,
                        "_strikeline does not support sub-interpreters: it is "
                        "already loaded in another interpreter of this process");
        return nullptr;
    }
    if (g_module != nullptr) return Py_NewRef(g_module);

    PyObject* module = PyModule_Create(&g_module_def);
    if (module == nullptr) return nullptr;
    if (!register_all(module)) {
        Py_DECREF(module);
        return nullptr;
    }
    g_module = Py_NewRef(module);
    return module;
}

}  // namespace

}  // namespace strikeline::python

PyMODINIT_FUNC PyInit__strikeline() {
    return strikeline::python::initialise();
}
