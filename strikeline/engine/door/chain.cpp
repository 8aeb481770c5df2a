// A chain's request and its inputs: the model, the road and the
// quantities read, the inputs of each model and road in the module's
// parameter order, each input converted (numbers.cpp, flags.cpp), all
// broadcast together, and a refused flag raised (errors.cpp).
#include "internal.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

namespace strikeline::engine::door {

namespace {

int quantity_of(PyObject* key) {
    // Names written in the caller's code are interned: the same objects.
    for (std::size_t q = 0; q < python::kChainQuantityCount; ++q) {
        if (key == g_keys[q]) return static_cast<int>(q);
    }
    if (!PyUnicode_Check(key)) return -1;
    for (std::size_t q = 0; q < python::kChainQuantityCount; ++q) {
        if (PyUnicode_CompareWithASCIIString(key, python::kChainQuantities[q]->key) == 0) {
            return static_cast<int>(q);
        }
    }
    return -1;
}

// The inputs of a model on a road, in the module's parameter order: their
// names (as text and interned) and what each is to the kernels. Made once,
// for every model and road.
struct Inputs {
    int count = 0;
    const char* names[kMaxParams] = {};
    PyObject* name_objects[kMaxParams] = {};
    int inputs[kMaxParams] = {};
};

Inputs g_inputs[3][3];  // [model][mode]

bool mode_of(PyObject* name, Mode& mode) {
    if (!PyUnicode_Check(name)) return false;
    for (auto [text, value] : {std::pair{"greeks", Mode::greeks}, std::pair{"implied", Mode::implied},
                               std::pair{"quotes", Mode::quotes}}) {
        if (PyUnicode_CompareWithASCIIString(name, text) == 0) {
            mode = value;
            return true;
        }
    }
    return false;
}

}  // namespace

bool model_of(PyObject* name, Model& model) {
    if (!PyUnicode_Check(name)) return false;
    for (auto [text, value] : {std::pair{"bs", Model::bs}, std::pair{"bsm", Model::bsm},
                               std::pair{"black76", Model::black76}}) {
        if (PyUnicode_CompareWithASCIIString(name, text) == 0) {
            model = value;
            return true;
        }
    }
    return false;
}

// The quantities of a request: None for all sixteen, one str, or a list or
// tuple of str, repeats dropped; false when anything else is asked for.
bool quantities_of(PyObject* value, Chain& chain) {
    chain.quantity_count = 0;
    if (value == Py_None || value == nullptr) {
        for (std::size_t q = 0; q < python::kChainQuantityCount; ++q) {
            chain.requested[q] = static_cast<int>(q);
        }
        chain.quantity_count = static_cast<int>(python::kChainQuantityCount);
        return true;
    }
    auto add = [&](PyObject* key) {
        const int q = quantity_of(key);
        if (q < 0) return false;
        for (int o = 0; o < chain.quantity_count; ++o) {
            if (chain.requested[static_cast<std::size_t>(o)] == q) return true;
        }
        chain.requested[static_cast<std::size_t>(chain.quantity_count++)] = q;
        return true;
    };
    if (PyUnicode_Check(value)) return add(value);
    if (!PyList_Check(value) && !PyTuple_Check(value)) return false;
    const Items items{value, PyList_Check(value) != 0};
    const Py_ssize_t n = items.size();
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!add(items[i])) return false;
    }
    return true;
}

void make_inputs() {
    for (Model model : {Model::bs, Model::bsm, Model::black76}) {
        for (Mode mode : {Mode::greeks, Mode::implied, Mode::quotes}) {
            Inputs& table = g_inputs[static_cast<int>(model)][static_cast<int>(mode)];
            const python::Shape& shape = python::shape_for(model, mode == Mode::implied);
            table.count = static_cast<int>(shape.count);
            for (int i = 0; i < table.count; ++i) {
                const char* name = shape.params[static_cast<std::size_t>(i)].name;
                if (mode == Mode::quotes && std::string_view(name) == "sigma") name = "price";
                table.names[i] = name;
                table.name_objects[i] = input_name_object(name);
                const std::string_view text = name;
                int input = kKind;
                if (text == "S" || text == "F") input = kUnderlying;
                else if (text == "K") input = kStrike;
                else if (text == "t") input = kTime;
                else if (text == "sigma") input = kVolatility;
                else if (text == "price") input = kPrice;
                else if (text == "r") input = kRate;
                else if (text == "q") input = kYield;
                table.inputs[i] = input;
            }
        }
    }
}

void set_inputs(Chain& chain) {
    const Inputs& table = g_inputs[static_cast<int>(chain.model)][static_cast<int>(chain.mode)];
    chain.count = table.count;
    for (int i = 0; i < table.count; ++i) {
        chain.names[i] = table.names[i];
        chain.name_objects[i] = table.name_objects[i];
        chain.inputs[i] = table.inputs[i];
    }
}

PyObject* shape_tuple(int ndim, const npy_intp* shape) {
    PyObject* tuple = PyTuple_New(ndim);
    if (tuple == nullptr) return nullptr;
    for (int d = 0; d < ndim; ++d) {
        PyObject* n = PyLong_FromSsize_t(shape[d]);
        if (n == nullptr) {
            Py_DECREF(tuple);
            return nullptr;
        }
        PyTuple_SetItem(tuple, d, n);
    }
    return tuple;
}

bool broadcast(Chain& chain) {
    int ndim = 0;
    for (int i = 0; i < chain.count; ++i) ndim = std::max(ndim, chain.operands[i].ndim);
    chain.ndim = ndim;
    chain.size = 1;
    for (int d = 0; d < ndim; ++d) {
        npy_intp dim = 1;
        for (int i = 0; i < chain.count; ++i) {
            const Operand& op = chain.operands[i];
            const int own = d - (ndim - op.ndim);
            if (own < 0) continue;
            const npy_intp length = op.shape[own];
            if (length == 1) continue;
            if (dim == 1) {
                dim = length;
            } else if (length != dim) {
                raise_broadcast(chain);
                return false;
            }
        }
        chain.shape[d] = dim;
        chain.size *= dim;
    }
    return true;
}

bool solver_of(PyObject* name, Solver& solver) {
    if (!PyUnicode_Check(name)) return false;
    for (auto [text, value] : {std::pair{"newton", Solver::newton},
                               std::pair{"householder", Solver::householder}}) {
        if (PyUnicode_CompareWithASCIIString(name, text) == 0) {
            solver = value;
            return true;
        }
    }
    return false;
}

// Sets the request of a chain: model, road, quantities and solver.
bool request(Chain& chain, PyObject* model, PyObject* road, PyObject* quantities,
             PyObject* solver) {
    if (!model_of(model, chain.model)) {
        PyErr_SetString(PyExc_ValueError, "unknown model");
        return false;
    }
    if (!mode_of(road, chain.mode)) {
        PyErr_SetString(PyExc_ValueError, "the road must be 'greeks', 'implied' or 'quotes'");
        return false;
    }
    if (solver != nullptr && !solver_of(solver, chain.solver)) {
        PyErr_SetString(PyExc_ValueError, "the solver must be 'newton' or 'householder'");
        return false;
    }
    if (chain.mode == Mode::implied) {
        chain.quantity_count = 0;
    } else if (!quantities_of(quantities, chain)) {
        PyErr_SetString(PyExc_ValueError, "unknown quantities");
        return false;
    }
    set_plan(chain);
    set_inputs(chain);
    return true;
}

// Converts the inputs (values[i] for parameter i), broadcasts them and
// raises a refused flag. `prejudged` is the flag's kinds when the caller
// judged them, `lookup` the caller's lookup of a flag's element.
bool prepare_chain(Chain& chain, PyObject* const* values, PyObject* prejudged, PyObject* lookup,
                   PyObject* labels, PyObject* partition, PyObject* offset) {
    chain.lookup = lookup;
    chain.kinds_array = prejudged;
    chain.labels = labels != Py_None ? labels : nullptr;
    chain.partition = partition != Py_None ? partition : nullptr;
    chain.offset = offset != Py_None ? offset : nullptr;
    for (int i = 0; i < chain.count; ++i) {
        Operand& op = chain.operands[i];
        if (PyArray_Check(values[i])) {
            chain.given[i] = span_of(reinterpret_cast<PyArrayObject*>(values[i]));
        }
        const bool ok = chain.inputs[i] == kKind
                            ? convert_flag(chain, op, values[i], prejudged)
                            : convert_number(chain, op, values[i], chain.names[i], chain.scalars[i]);
        if (!ok) return false;
    }
    if (!broadcast(chain)) return false;
    if (chain.refusal.position >= 0 && (chain.refusal.single || chain.size > 0)) {
        return raise_refusal(chain, labels, partition, offset);
    }
    return true;
}

}  // namespace strikeline::engine::door
