// The Python type Prepared: a chain converted at the door for the
// package's Python side (strikeline/_evaluate.py), which reads pandas
// columns and Arrow tables itself and runs the pass when it chooses; and
// flag_kinds, the door's judging of flags for a categorical column's
// categories.
#include "internal.hpp"

namespace strikeline::engine::door {

namespace {

struct PreparedObject {
    PyObject_HEAD
    Chain* chain;
};

PyTypeObject* g_prepared_type = nullptr;

void prepared_dealloc(PyObject* self) {
    delete reinterpret_cast<PreparedObject*>(self)->chain;
    PyTypeObject* type = Py_TYPE(self);
    auto* free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(self);
    Py_DECREF(type);
}

PyObject* prepared_shape(PyObject* self, void*) {
    const Chain& chain = *reinterpret_cast<PreparedObject*>(self)->chain;
    return shape_tuple(chain.ndim, chain.shape);
}

PyObject* output_names(const Chain& chain) {
    const int outputs = output_count(chain);
    PyObject* names = PyTuple_New(outputs);
    if (names == nullptr) return nullptr;
    int o = 0;
    if (chain.mode != Mode::greeks) {
        PyObject* name = PyUnicode_InternFromString("implied_volatility");
        if (name == nullptr) {
            Py_DECREF(names);
            return nullptr;
        }
        PyTuple_SetItem(names, o++, name);
    }
    for (int q = 0; chain.mode != Mode::implied && q < chain.quantity_count; ++q) {
        PyObject* key = g_keys[chain.requested[static_cast<std::size_t>(q)]];
        Py_INCREF(key);
        PyTuple_SetItem(names, o++, key);
    }
    return names;
}

PyObject* prepared_names(PyObject* self, void*) {
    return output_names(*reinterpret_cast<PreparedObject*>(self)->chain);
}

// The elements whose inputs are missing (masked, <NA>, null), as a bool
// array of the chain's shape: the rows that a Polars or Arrow result marks
// null. None when no input has a missing element.
PyObject* prepared_missing(PyObject* self, void*) {
    const Chain& chain = *reinterpret_cast<PreparedObject*>(self)->chain;
    bool any = false;
    for (int i = 0; i < chain.count; ++i) any = any || chain.operands[i].missing != nullptr;
    if (!any) Py_RETURN_NONE;
    PyObject* marks = PyArray_ZEROS(chain.ndim, const_cast<npy_intp*>(chain.shape), NPY_BOOL, 0);
    if (marks == nullptr) return nullptr;
    auto* to = static_cast<npy_bool*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(marks)));
    for (int i = 0; i < chain.count; ++i) {
        const Operand& op = chain.operands[i];
        if (op.missing == nullptr) continue;
        // The operand's steps over the chain's shape (0 where it broadcasts).
        std::ptrdiff_t steps[kMaxDims] = {};
        for (int d = 0; d < op.ndim; ++d) {
            steps[chain.ndim - op.ndim + d] = op.shape[d] == 1 ? 0 : op.missing_strides[d];
        }
        npy_intp index[kMaxDims] = {};
        const std::uint8_t* at = op.missing;
        for (std::ptrdiff_t e = 0; e < chain.size; ++e) {
            if (*at != 0) to[e] = 1;
            for (int d = chain.ndim - 1; d >= 0; --d) {
                at += steps[d];
                if (++index[d] < chain.shape[d]) break;
                at -= steps[d] * chain.shape[d];
                index[d] = 0;
            }
        }
    }
    return marks;
}

// run(threads) -> (block, outputs); run(threads, out) -> out, the results
// written into the arrays of `out` (out.cpp) unless it is None.
PyObject* prepared_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 2) {
        PyErr_SetString(PyExc_TypeError, "run takes threads and, optionally, out");
        return nullptr;
    }
    Chain& chain = *reinterpret_cast<PreparedObject*>(self)->chain;
    if (nargs == 1 || args[1] == Py_None) return run_chain_of(chain, args[0]);
    double* outputs[python::kChainQuantityCount + 1] = {};
    if (!take_out(chain, args[1], outputs)) return nullptr;
    PyObject* done = run_chain_of(chain, args[0], outputs);
    if (done == nullptr) return nullptr;
    Py_DECREF(done);
    Py_INCREF(args[1]);
    return args[1];
}

PyMethodDef g_prepared_methods[] = {
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(prepared_run)),
     METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_prepared_getset[] = {
    {"shape", prepared_shape, nullptr, nullptr, nullptr},
    {"names", prepared_names, nullptr, nullptr, nullptr},
    {"missing", prepared_missing, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_prepared_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(prepared_dealloc)},
    {Py_tp_methods, g_prepared_methods},
    {Py_tp_getset, g_prepared_getset},
    {Py_tp_doc, const_cast<char*>("A chain converted at the door (private to the package).")},
    {0, nullptr},
};

PyType_Spec g_prepared_spec = {"strikeline._engine.Prepared", sizeof(PreparedObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                               g_prepared_slots};

}  // namespace

// prepare(model, road, quantities, values, labels, partition, offset,
// lookup, kinds[, solver]): a Prepared chain, with `shape`, `names` (of its
// outputs, in order) and run(threads) -> (block, outputs). Without a solver
// the module's own finds the implied volatility.
PyObject* prepare(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 9 && nargs != 10) {
        PyErr_SetString(PyExc_TypeError, "prepare takes 9 or 10 arguments");
        return nullptr;
    }
    if (!ensure_array_api()) return nullptr;
    std::unique_ptr<Chain> chain(new (std::nothrow) Chain);
    if (chain == nullptr) return PyErr_NoMemory();
    if (!request(*chain, args[0], args[1], args[2], nargs == 10 ? args[9] : nullptr)) {
        return nullptr;
    }
    PyObject* values = args[3];
    if (!PyTuple_Check(values) || PyTuple_Size(values) != chain->count) {
        PyErr_SetString(PyExc_TypeError, "values must be a tuple of the road's inputs");
        return nullptr;
    }
    PyObject* items[kMaxParams];
    for (int i = 0; i < chain->count; ++i) items[i] = PyTuple_GetItem(values, i);
    PyObject* lookup = args[7] == Py_None ? nullptr : args[7];
    if (lookup != nullptr) {
        Py_INCREF(lookup);
        if (!chain->hold(lookup)) return nullptr;
    }
    if (!prepare_chain(*chain, items, args[8], lookup, args[4], args[5], args[6])) return nullptr;
    auto* object = PyObject_New(PreparedObject, g_prepared_type);
    if (object == nullptr) return nullptr;
    object->chain = chain.release();
    return reinterpret_cast<PyObject*>(object);
}

// flag_kinds(flags) -> (kinds, refused): the kinds of any flags the door
// takes, as a uint8 array of their shape, and the flat position of the first
// refused one (or -1). A categorical column judges its categories with it.
PyObject* flag_kinds(PyObject*, PyObject* flags) {
    if (!ensure_array_api()) return nullptr;
    Chain chain;
    Operand& op = chain.operands[0];
    if (!convert_flag(chain, op, flags, nullptr)) return nullptr;
    PyObject* kinds = PyArray_SimpleNew(op.ndim, op.shape, NPY_UINT8);
    if (kinds == nullptr) return nullptr;
    auto* to = static_cast<std::uint8_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(kinds)));
    for_each_element(op, [&](const char* at, std::ptrdiff_t i) { to[i] = static_cast<std::uint8_t>(*at); });
    return Py_BuildValue("(Nn)", kinds, static_cast<Py_ssize_t>(chain.refusal.position));
}

bool add_prepared_type(PyObject* module) {
    g_prepared_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&g_prepared_spec));
    if (g_prepared_type == nullptr) return false;
    return PyModule_AddObjectRef(module, "Prepared",
                                 reinterpret_cast<PyObject*>(g_prepared_type)) == 0;
}

void forget_prepared_type() noexcept { g_prepared_type = nullptr; }

}  // namespace strikeline::engine::door
