// The Python type Entry: chain.greeks and chain.implied_volatility
// themselves, their arguments bound in C, and the quick way of a call whose
// inputs are plain keywords (numbers, str, NumPy arrays and scalars, lists,
// tuples): converted, run and boxed with no Python frame in between. Any
// other call goes to the package's Python function as it was made.
#include "internal.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace strikeline::engine::door {

namespace {

// Whether a value may go the quick way: nothing that pandas, Dask or a
// frame would have to look at first.
bool plain(PyObject* value) {
    return PyArray_CheckExact(value) || PyFloat_CheckExact(value) || PyUnicode_CheckExact(value) ||
           PyLong_CheckExact(value) || PyList_CheckExact(value) || PyTuple_CheckExact(value) ||
           PyFloat_Check(value) || PyLong_Check(value) || PyUnicode_Check(value) ||
           is_numpy_scalar(value);
}

PyObject* box(Chain& chain, PyObject* pair) {
    PyObject* views = PyTuple_GetItem(pair, 1);
    PyObject* result;
    if (chain.mode == Mode::implied) {
        result = PyTuple_GetItem(views, 0);
        Py_INCREF(result);
    } else {
        result = PyDict_New();
        const int first = chain.mode == Mode::quotes ? 1 : 0;
        if (result != nullptr && first == 1) {
            PyObject* key = PyUnicode_InternFromString("implied_volatility");
            if (key == nullptr || PyDict_SetItem(result, key, PyTuple_GetItem(views, 0)) < 0) {
                Py_CLEAR(result);
            }
            Py_XDECREF(key);
        }
        for (int q = 0; result != nullptr && q < chain.quantity_count; ++q) {
            if (PyDict_SetItem(result, g_keys[chain.requested[static_cast<std::size_t>(q)]],
                               PyTuple_GetItem(views, first + q)) < 0) {
                Py_CLEAR(result);
            }
        }
    }
    Py_DECREF(pair);
    return result;
}

// The whole call of chain.greeks (implied false) or
// chain.implied_volatility for inputs given as keywords alone (keys[i] =
// values[i]), each a number, a str, a NumPy array, a NumPy scalar, a list
// or a tuple; `solver` the solver's name as given, null when none is.
// NotImplemented, before anything is read, when the call needs the
// package's Python side: a column of data, a Dask or pandas input, an
// unknown or missing name, a bad model, quantity or solver, or a solver
// named where the volatilities are given (whose messages the Python side
// writes). With `out` (not None) the results go to its arrays and `out` is
// returned.
PyObject* quick_call(bool implied, PyObject* model, PyObject* quantities, PyObject* threads,
                     PyObject* solver, PyObject* out, PyObject* const* keys,
                     PyObject* const* values, Py_ssize_t count) {
    Chain chain;
    if (!model_of(model, chain.model)) Py_RETURN_NOTIMPLEMENTED;
    // None names no solver to greeks, whose default it is; to
    // implied_volatility, whose default is "newton", it is no solver's name.
    const bool named = solver != nullptr && !(solver == Py_None && !implied);
    if (named && !(PyUnicode_CheckExact(solver) && solver_of(solver, chain.solver))) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    if (implied) {
        chain.mode = Mode::implied;
    } else {
        if (!quantities_of(quantities, chain)) Py_RETURN_NOTIMPLEMENTED;
        chain.mode = Mode::greeks;
    }
    // Bind each keyword to its parameter; on the Greeks' call, quoted
    // premiums in place of volatilities choose the quotes road.
    PyObject* bound[kMaxParams] = {};
    for (int attempt = 0; attempt < 2; ++attempt) {
        set_inputs(chain);
        std::fill(std::begin(bound), std::end(bound), nullptr);
        bool unknown = count != chain.count;
        for (Py_ssize_t k = 0; k < count && !unknown; ++k) {
            int found = -1;
            for (int i = 0; i < chain.count && found < 0; ++i) {
                if (keys[k] == chain.name_objects[i]) found = i;
            }
            for (int i = 0; i < chain.count && found < 0; ++i) {
                if (PyUnicode_Check(keys[k]) &&
                    PyUnicode_CompareWithASCIIString(keys[k], chain.names[i]) == 0) {
                    found = i;
                }
            }
            unknown = found < 0 || bound[found] != nullptr;
            if (!unknown) bound[found] = values[k];
        }
        if (!unknown) break;
        if (implied || attempt == 1) Py_RETURN_NOTIMPLEMENTED;
        chain.mode = Mode::quotes;
    }
    if (named && chain.mode == Mode::greeks) Py_RETURN_NOTIMPLEMENTED;
    if (!ensure_array_api()) return nullptr;
    for (int i = 0; i < chain.count; ++i) {
        if (!plain(bound[i])) Py_RETURN_NOTIMPLEMENTED;
    }
    set_plan(chain);
    if (!prepare_chain(chain, bound, nullptr, nullptr, nullptr, nullptr, nullptr)) return nullptr;
    if (out != Py_None) {
        double* outputs[python::kChainQuantityCount + 1] = {};
        if (!take_out(chain, out, outputs)) return nullptr;
        PyObject* done = run_chain_of(chain, threads, outputs);
        if (done == nullptr) return nullptr;
        Py_DECREF(done);
        Py_INCREF(out);
        return out;
    }
    PyObject* pair = run_chain_of(chain, threads);
    return pair == nullptr ? nullptr : box(chain, pair);
}

// chain.greeks and chain.implied_volatility themselves: a call binds its
// arguments here and, for keyword inputs alone (no data, no frame asked
// for), goes the quick way with no Python frame in between; any other call,
// and any that quick_call declines, goes to the package's Python function
// as it was made. The Python function's name, text and signature are the
// entry's (functools.update_wrapper), so that help() and inspect show it.
struct EntryObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* function;
    PyObject* dict;
    int implied;
};

PyTypeObject* g_entry_type = nullptr;

PyObject* entry_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf,
                           PyObject* kwnames) {
    auto* entry = reinterpret_cast<EntryObject*>(self);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_Size(kwnames);
    PyObject* own[std::size(kEntryNames)] = {};
    PyObject* keys[kMaxParams];
    PyObject* values[kMaxParams];
    Py_ssize_t count = 0;
    bool quick_way = nargs >= 1 && nargs <= (entry->implied ? 1 : 2);
    if (quick_way) {
        own[kModel] = args[0];
        if (nargs == 2) own[kQuantities] = args[1];
    }
    for (Py_ssize_t k = 0; k < nkw && quick_way; ++k) {
        PyObject* key = PyTuple_GetItem(kwnames, k);
        int found = -1;
        for (std::size_t n = 0; n < std::size(kEntryNames) && found < 0; ++n) {
            if (key == g_entry_names[n]) found = static_cast<int>(n);
        }
        if (found == kModel || found == kQuantities || (found < 0 && !PyUnicode_CheckExact(key))) {
            quick_way = false;  // by keyword, or repeated: the Python function sorts it out
        } else if (found >= 0) {
            if (own[found] != nullptr) quick_way = false;
            own[found] = args[nargs + k];
        } else if (count < static_cast<Py_ssize_t>(kMaxParams)) {
            keys[count] = key;
            values[count++] = args[nargs + k];
        } else {
            quick_way = false;
        }
    }
    quick_way = quick_way && (own[kData] == nullptr || own[kData] == Py_None) &&
                (own[kAsFrame] == nullptr || own[kAsFrame] == Py_None || own[kAsFrame] == Py_False) &&
                !(entry->implied && own[kQuantities] != nullptr);
    if (quick_way) {
        PyObject* result = quick_call(entry->implied != 0, own[kModel],
                                      own[kQuantities] == nullptr ? Py_None : own[kQuantities],
                                      own[kThreads] == nullptr ? Py_None : own[kThreads],
                                      own[kSolver],
                                      own[kOut] == nullptr ? Py_None : own[kOut], keys, values,
                                      count);
        if (result != Py_NotImplemented) return result;
        Py_DECREF(result);
    }
    return PyObject_Vectorcall(entry->function, args, nargsf, kwnames);
}

PyObject* entry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* function;
    int implied;
    if (kwargs != nullptr && PyDict_Size(kwargs) != 0) {
        PyErr_SetString(PyExc_TypeError, "Entry takes no keyword arguments");
        return nullptr;
    }
    if (!PyArg_ParseTuple(args, "Op:Entry", &function, &implied)) return nullptr;
    auto* alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    auto* entry = reinterpret_cast<EntryObject*>(alloc(type, 0));
    if (entry == nullptr) return nullptr;
    entry->vectorcall = entry_vectorcall;
    Py_INCREF(function);
    entry->function = function;
    entry->dict = nullptr;
    entry->implied = implied;
    return reinterpret_cast<PyObject*>(entry);
}

int entry_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* entry = reinterpret_cast<EntryObject*>(self);
    Py_VISIT(entry->function);
    Py_VISIT(entry->dict);
    Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    return 0;
}

int entry_clear(PyObject* self) {
    auto* entry = reinterpret_cast<EntryObject*>(self);
    Py_CLEAR(entry->function);
    Py_CLEAR(entry->dict);
    return 0;
}

void entry_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    entry_clear(self);
    PyTypeObject* type = Py_TYPE(self);
    auto* free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(self);
    Py_DECREF(type);
}

// As a class attribute the entry stays itself, as a builtin function does.
PyObject* entry_get(PyObject* self, PyObject*, PyObject*) {
    Py_INCREF(self);
    return self;
}

PyObject* entry_repr(PyObject* self) {
    PyObject* name = PyObject_GetAttrString(self, "__qualname__");
    if (name == nullptr) return nullptr;
    PyObject* text = PyUnicode_FromFormat("<function strikeline.chain.%S>", name);
    Py_DECREF(name);
    return text;
}

// Pickled by name, as a function is.
PyObject* entry_reduce(PyObject* self, PyObject*) {
    return PyObject_GetAttrString(self, "__qualname__");
}

PyMemberDef g_entry_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(EntryObject, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(EntryObject, dict), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef g_entry_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef g_entry_methods[] = {
    {"__reduce__", entry_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_entry_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(entry_new)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_traverse, reinterpret_cast<void*>(entry_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(entry_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(entry_dealloc)},
    {Py_tp_descr_get, reinterpret_cast<void*>(entry_get)},
    {Py_tp_repr, reinterpret_cast<void*>(entry_repr)},
    {Py_tp_members, g_entry_members},
    {Py_tp_getset, g_entry_getset},
    {Py_tp_methods, g_entry_methods},
    {Py_tp_doc, const_cast<char*>("Entry(function, implied): a public call of strikeline.chain "
                                  "(private to the package).")},
    {0, nullptr},
};

PyType_Spec g_entry_spec = {"strikeline._engine.Entry", sizeof(EntryObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL,
                            g_entry_slots};

}  // namespace

// chain(implied, model, quantities, threads, inputs): quick_call on a dict
// of inputs.
PyObject* quick(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 5 || !PyDict_Check(args[4])) Py_RETURN_NOTIMPLEMENTED;
    const int implied = PyObject_IsTrue(args[0]);
    if (implied < 0) return nullptr;
    const Py_ssize_t count = PyDict_Size(args[4]);
    if (count > static_cast<Py_ssize_t>(kMaxParams)) Py_RETURN_NOTIMPLEMENTED;
    // Held, not borrowed: a __float__, NumPy or an Arrow producer run while
    // they are read may change the dict.
    PyObject* keys[kMaxParams];
    PyObject* values[kMaxParams];
    Py_ssize_t at = 0, k = 0;
    PyObject *key, *value;
    while (k < count && PyDict_Next(args[4], &at, &key, &value)) {
        keys[k] = Py_NewRef(key);
        values[k++] = Py_NewRef(value);
    }
    PyObject* result = quick_call(implied == 1, args[1], args[2], args[3], nullptr, Py_None, keys,
                                  values, k);
    for (Py_ssize_t i = 0; i < k; ++i) {
        Py_DECREF(keys[i]);
        Py_DECREF(values[i]);
    }
    return result;
}

bool add_entry_type(PyObject* module) {
    g_entry_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&g_entry_spec));
    return g_entry_type != nullptr &&
           PyModule_AddObjectRef(module, "Entry", reinterpret_cast<PyObject*>(g_entry_type)) == 0;
}

void forget_entry_type() noexcept { g_entry_type = nullptr; }

}  // namespace strikeline::engine::door
