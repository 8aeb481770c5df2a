// Every message the door writes: an argument's name put in front of an
// error, numbers and arrays refused, shapes that do not broadcast, a bad
// thread count, and a refused flag raised as the module's own error for it,
// with a note giving its row's label or its element's index. All are built
// only on error.
#include "internal.hpp"

#include <bit>
#include <cmath>

namespace strikeline::engine::door {

namespace {

// The module's own error for a flag: the model's array function called on
// empty arrays with that flag (its implied-volatility function on the roads
// that solve for one). Null with no error when the module takes the flag;
// null with an error when the call could not be made.
PyObject* module_flag_error(Model model, bool implied, PyObject* element) {
    const python::Quantity* wanted = implied ? &python::kImpliedVolatility : &python::kPremium;
    const char* function_name = nullptr;
    for (const python::FunctionRow& row : python::kFunctions) {
        if (row.model == model && row.form == python::Form::array && row.quantity == wanted) {
            function_name = row.name;
        }
    }
    PyObject* module = PyImport_ImportModule("strikeline._strikeline");
    PyObject* function = module == nullptr ? nullptr : PyObject_GetAttrString(module, function_name);
    Py_XDECREF(module);
    if (function == nullptr) return nullptr;
    const python::Shape& shape = python::shape_for(model, implied);
    PyObject* args = PyTuple_New(static_cast<Py_ssize_t>(shape.count));
    npy_intp none[1] = {0};
    for (std::size_t i = 0; args != nullptr && i < shape.count; ++i) {
        PyObject* argument = nullptr;
        switch (shape.params[i].role) {
            case python::Role::flag: Py_INCREF(element); argument = element; break;
            case python::Role::element: argument = PyArray_SimpleNew(1, none, NPY_DOUBLE); break;
            default: argument = PyFloat_FromDouble(0.0); break;
        }
        if (argument == nullptr) {
            Py_CLEAR(args);
            break;
        }
        PyTuple_SetItem(args, static_cast<Py_ssize_t>(i), argument);
    }
    PyObject* result = args == nullptr ? nullptr : PyObject_CallObject(function, args);
    Py_XDECREF(args);
    Py_DECREF(function);
    if (result != nullptr) {
        Py_DECREF(result);
        return nullptr;
    }
    return PyErr_GetRaisedException();
}

// The element of an array at flat position `position` of its shape, as
// NumPy gives it (a NumPy scalar for a typed array).
PyObject* array_element(PyObject* array, std::ptrdiff_t position) {
    auto* a = reinterpret_cast<PyArrayObject*>(array);
    const int ndim = PyArray_NDIM(a);
    PyObject* index = PyTuple_New(ndim);
    if (index == nullptr) return nullptr;
    for (int d = ndim - 1; d >= 0; --d) {
        const npy_intp length = PyArray_DIM(a, d);
        PyObject* i = PyLong_FromSsize_t(length > 0 ? position % length : 0);
        if (i == nullptr) {
            Py_DECREF(index);
            return nullptr;
        }
        PyTuple_SetItem(index, d, i);
        if (length > 0) position /= length;
    }
    PyObject* element = PyObject_GetItem(array, index);
    Py_DECREF(index);
    return element;
}

// The refused flag as the caller gave it (a new reference).
PyObject* refused_element(const Chain& chain, PyObject* lookup) {
    const Refusal& refusal = chain.refusal;
    if (lookup != nullptr && lookup != Py_None) {
        PyObject* position = PyLong_FromSsize_t(refusal.position);
        if (position == nullptr) return nullptr;
        PyObject* element = PyObject_CallFunctionObjArgs(lookup, position, nullptr);
        Py_DECREF(position);
        return element;
    }
    if (refusal.element != nullptr) {
        Py_INCREF(refusal.element);
        return refusal.element;
    }
    if (!refusal.units.empty()) {
        // As judged; a code point beyond U+10FFFF, which no decoder takes,
        // from NumPy's own reading of the array.
        int order = std::endian::native == std::endian::little ? -1 : 1;
        PyObject* text = PyUnicode_DecodeUTF32(reinterpret_cast<const char*>(refusal.units.data()),
                                               static_cast<Py_ssize_t>(4 * refusal.units.size()),
                                               "surrogatepass", &order);
        if (text != nullptr || refusal.array == nullptr) return text;
        PyErr_Clear();
    }
    if (refusal.column != nullptr) return arrow::flag_element(*refusal.column, refusal.position);
    if (refusal.array != nullptr) return array_element(refusal.array, refusal.position);
    return PyUnicode_FromString("");  // an empty text, which is all that is left
}

// The note of a refused flag: its row's label, or the index of the first
// element of the broadcast that takes it.
PyObject* refusal_note(const Chain& chain, const Operand& flag, PyObject* labels,
                       PyObject* partition, PyObject* offset) {
    if (chain.ndim == 0) return PyUnicode_FromString("found in the flag");
    // The flag's own index, with 0 along every dimension it lacks or
    // broadcasts.
    npy_intp index[kMaxDims] = {};
    std::ptrdiff_t rest = chain.refusal.position;
    for (int d = flag.ndim - 1; d >= 0; --d) {
        const npy_intp length = flag.shape[d];
        index[chain.ndim - flag.ndim + d] = length > 0 ? rest % length : 0;
        if (length > 0) rest /= length;
    }
    if (labels != nullptr && labels != Py_None && chain.ndim == 1 &&
        PyObject_Size(labels) == chain.shape[0]) {
        PyObject* row = PyLong_FromSsize_t(index[0]);
        PyObject* label = row == nullptr ? nullptr : PyObject_GetItem(labels, row);
        Py_XDECREF(row);
        if (label == nullptr) return nullptr;
        PyObject* note = partition != nullptr && partition != Py_None
                             ? PyUnicode_FromFormat(
                                   "found in the flag of the row labelled %R (row %zd of partition %S)",
                                   label, static_cast<Py_ssize_t>(index[0]), partition)
                             : PyUnicode_FromFormat("found in the flag of the row labelled %R (row %zd)",
                                                    label, static_cast<Py_ssize_t>(index[0]));
        Py_DECREF(label);
        return note;
    }
    PyErr_Clear();
    PyObject* place = PyTuple_New(chain.ndim);
    if (place == nullptr) return nullptr;
    for (int d = 0; d < chain.ndim; ++d) {
        PyObject* i = PyLong_FromSsize_t(index[d]);
        if (i != nullptr && offset != nullptr && offset != Py_None) {
            PyObject* shift = PySequence_GetItem(offset, d);
            PyObject* whole = shift == nullptr ? nullptr : PyNumber_Index(shift);
            PyObject* moved = whole == nullptr ? nullptr : PyNumber_Add(i, whole);
            Py_XDECREF(shift);
            Py_XDECREF(whole);
            Py_DECREF(i);
            i = moved;
        }
        if (i == nullptr) {
            Py_DECREF(place);
            return nullptr;
        }
        PyTuple_SetItem(place, d, i);
    }
    PyObject* shown = place;
    if (chain.ndim == 1) {
        shown = PyTuple_GetItem(place, 0);
        Py_INCREF(shown);
        Py_DECREF(place);
    }
    PyObject* note = PyUnicode_FromFormat("found in the flag of the element at index %S", shown);
    Py_DECREF(shown);
    return note;
}

}  // namespace

[[gnu::cold, gnu::noinline]] void raise_type_name(const char* format, const char* name,
                                                  PyObject* value) {
    PyObject* type_name = PyType_GetName(Py_TYPE(value));
    if (type_name == nullptr) return;
    PyErr_Format(PyExc_TypeError, format, name, type_name);
    Py_DECREF(type_name);
}

// The pending error as the same kind of error with the argument's name in
// front of its message (the original its cause); when its type cannot be
// made from a message alone, the error itself with a note naming the
// argument.
[[gnu::cold, gnu::noinline]] void name_pending_error(const char* name) {
    PyObject* error = PyErr_GetRaisedException();
    if (error == nullptr) return;
    PyObject* text = PyObject_Str(error);
    PyObject* message = text == nullptr ? nullptr
                                        : PyUnicode_FromFormat("argument '%s': %U", name, text);
    Py_XDECREF(text);
    PyObject* named = message == nullptr
                          ? nullptr
                          : PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(Py_TYPE(error)),
                                                         message, nullptr);
    Py_XDECREF(message);
    if (named != nullptr && PyExceptionInstance_Check(named)) {
        PyException_SetCause(named, error);  // takes the reference; context suppressed
        PyErr_SetRaisedException(named);
        return;
    }
    Py_XDECREF(named);
    PyErr_Clear();
    PyObject* note = PyUnicode_FromFormat("raised for argument '%s'", name);
    if (note != nullptr) {
        PyObject* done = PyObject_CallMethod(error, "add_note", "O", note);
        Py_XDECREF(done);
        Py_DECREF(note);
        PyErr_Clear();
    }
    PyErr_SetRaisedException(error);
}

[[gnu::cold, gnu::noinline]] void raise_not_real(const char* name, PyArrayObject* array) {
    PyObject* dtype = reinterpret_cast<PyObject*>(PyArray_DESCR(array));
    PyErr_Format(PyExc_TypeError, "argument '%s': values of dtype %S are not real numbers", name,
                 dtype);
}

[[gnu::cold, gnu::noinline]] void raise_not_number(const char* name, PyObject* element) {
    raise_type_name("argument '%s': '%U' object is not a number", name, element);
}

// Index `i` along dimension `d` of an operand of `ndim` dimensions, moved
// by the chain's offset when the chain is a block of a larger one with as
// many dimensions (a new reference; null with an error on failure).
static PyObject* index_in_whole(const Chain& chain, int ndim, int d, std::ptrdiff_t i) {
    PyObject* index = PyLong_FromSsize_t(i);
    if (index == nullptr || chain.offset == nullptr || PyObject_Size(chain.offset) != ndim) {
        PyErr_Clear();
        return index;
    }
    PyObject* shift = PySequence_GetItem(chain.offset, d);
    PyObject* whole = shift == nullptr ? nullptr : PyNumber_Index(shift);
    PyObject* moved = whole == nullptr ? nullptr : PyNumber_Add(index, whole);
    Py_XDECREF(shift);
    Py_XDECREF(whole);
    Py_DECREF(index);
    return moved;
}

// Where element `position` (flat, in C order) of an operand of its own
// shape is: "in the row labelled 'b' (row 1)" when the chain's rows have
// labels ("(row 1 of partition 2)" in a partition of a larger frame), else
// "at index 1" (a tuple beyond one dimension), counted in the whole chain
// when this one is a block of it; null with no error for a single element,
// null with an error on failure.
PyObject* element_place(const Chain& chain, const Operand& op, std::ptrdiff_t position) {
    if (op.ndim == 0) return nullptr;
    if (chain.labels != nullptr && op.ndim == 1 && PyObject_Size(chain.labels) == op.shape[0]) {
        PyObject* row = PyLong_FromSsize_t(position);
        PyObject* label = row == nullptr ? nullptr : PyObject_GetItem(chain.labels, row);
        Py_XDECREF(row);
        if (label != nullptr) {
            PyObject* place =
                chain.partition != nullptr
                    ? PyUnicode_FromFormat("in the row labelled %R (row %zd of partition %S)",
                                           label, static_cast<Py_ssize_t>(position),
                                           chain.partition)
                    : PyUnicode_FromFormat("in the row labelled %R (row %zd)", label,
                                           static_cast<Py_ssize_t>(position));
            Py_DECREF(label);
            return place;
        }
    }
    PyErr_Clear();
    PyObject* index = PyTuple_New(op.ndim);
    if (index == nullptr) return nullptr;
    std::ptrdiff_t rest = position;
    for (int d = op.ndim - 1; d >= 0; --d) {
        const npy_intp length = op.shape[d];
        PyObject* i = index_in_whole(chain, op.ndim, d, length > 0 ? rest % length : 0);
        if (i == nullptr) {
            Py_DECREF(index);
            return nullptr;
        }
        PyTuple_SetItem(index, d, i);
        if (length > 0) rest /= length;
    }
    PyObject* place = op.ndim == 1 ? PyUnicode_FromFormat("at index %S", PyTuple_GetItem(index, 0))
                                   : PyUnicode_FromFormat("at index %S", index);
    Py_DECREF(index);
    return place;
}

[[gnu::cold, gnu::noinline]] void raise_not_number_at(const Chain& chain, const Operand& op,
                                                      const char* name, PyObject* element,
                                                      std::ptrdiff_t position) {
    // The element may be borrowed from an object array: held, since finding
    // its place can run Python code (a pandas index) that rewrites the array.
    Py_INCREF(element);
    PyObject* place = element_place(chain, op, position);
    if (place == nullptr) {
        if (!PyErr_Occurred()) raise_not_number(name, element);
        Py_DECREF(element);
        return;
    }
    PyObject* type_name = PyType_GetName(Py_TYPE(element));
    if (type_name != nullptr) {
        PyErr_Format(PyExc_TypeError, "argument '%s': '%U' object is not a number: %R %U", name,
                     type_name, element, place);
        Py_DECREF(type_name);
    }
    Py_DECREF(place);
    Py_DECREF(element);
}

[[gnu::cold, gnu::noinline]] void name_pending_error_at(const Chain& chain, const Operand& op,
                                                        const char* name, std::ptrdiff_t position) {
    name_pending_error(name);
    PyObject* error = PyErr_GetRaisedException();
    if (error == nullptr) return;
    PyObject* place = element_place(chain, op, position);
    if (place != nullptr) {
        add_note(error, PyUnicode_FromFormat("found %U", place));
        Py_DECREF(place);
    }
    PyErr_Clear();
    PyErr_SetRaisedException(error);
}

void add_note(PyObject* error, PyObject* note) {
    if (note == nullptr) return;
    PyObject* done = PyObject_CallMethod(error, "add_note", "O", note);
    Py_XDECREF(done);
    Py_DECREF(note);
}

[[gnu::cold, gnu::noinline]] void raise_broadcast(const Chain& chain) {
    PyObject* parts = PyList_New(0);
    if (parts == nullptr) return;
    for (int i = 0; i < chain.count; ++i) {
        const Operand& op = chain.operands[i];
        PyObject* shape = shape_tuple(op.ndim, op.shape);
        PyObject* part = shape == nullptr ? nullptr
                                          : PyUnicode_FromFormat("%s %R", chain.names[i], shape);
        Py_XDECREF(shape);
        if (part == nullptr || PyList_Append(parts, part) < 0) {
            Py_XDECREF(part);
            Py_DECREF(parts);
            return;
        }
        Py_DECREF(part);
    }
    PyObject* separator = PyUnicode_FromString(", ");
    PyObject* listed = separator == nullptr ? nullptr : PyUnicode_Join(separator, parts);
    Py_XDECREF(separator);
    Py_DECREF(parts);
    if (listed == nullptr) return;
    PyErr_Format(PyExc_ValueError, "inputs could not be broadcast together with shapes %U", listed);
    Py_DECREF(listed);
}

[[gnu::cold, gnu::noinline]] void raise_threads(PyObject* threads, bool type_error) {
    if (type_error) {
        raise_type_name("threads must be a positive integer or None, not '%s%U'", "", threads);
    } else {
        PyErr_Format(PyExc_ValueError, "threads must be a positive integer or None, not %S", threads);
    }
}

// Whether a refused flag is a missing value rather than a wrong one: None
// (a null, a masked element), pandas' <NA>, or a NaN (pandas' missing text).
bool is_missing_value(PyObject* element) {
    if (element == Py_None) return true;
    if (PyFloat_Check(element)) return std::isnan(PyFloat_AsDouble(element));
    PyObject* not_available = loaded(g_pandas_name, "NA");
    const bool is = not_available != nullptr && element == not_available;
    Py_XDECREF(not_available);
    return is;
}

// Raises the module's error for the first refused flag with its note;
// false when raised. Should the module take the element after all (it was
// rewritten since it was judged), its kind is the rule's verdict on it and
// the next refused flag, if any, is raised.
[[gnu::cold, gnu::noinline]] bool raise_refusal(Chain& chain, PyObject* labels, PyObject* partition,
                                                PyObject* offset) {
    for (;;) {
        PyObject* element = refused_element(chain, chain.lookup);
        if (element == nullptr) return false;
        PyObject* error = module_flag_error(chain.model, chain.mode != Mode::greeks, element);
        if (error == nullptr && PyErr_Occurred()) {
            Py_DECREF(element);
            return false;
        }
        int flag_input = 0;
        while (flag_input + 1 < chain.count && chain.inputs[flag_input] != kKind) ++flag_input;
        Operand& flag = chain.operands[flag_input];
        if (error == nullptr) {
            const FlagVerdict verdict = verdict_of_object(element);
            Py_DECREF(element);
            auto* kinds = const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(flag.data));
            const std::ptrdiff_t n = flag.size();
            const bool own_kinds = chain.kinds_array == nullptr || chain.kinds_array == Py_None;
            if (verdict == FlagVerdict::refused || !own_kinds || flag.ndim == 0) {
                if (flag.ndim == 0) {
                    chain.single_kind = static_cast<std::uint8_t>(verdict);
                    if (verdict != FlagVerdict::refused) {
                        chain.refusal = Refusal{};
                        return true;
                    }
                }
                PyErr_SetString(PyExc_RuntimeError,
                                "the flag changed while it was read; call again");
                return false;
            }
            kinds[chain.refusal.position] = static_cast<std::uint8_t>(verdict);
            std::ptrdiff_t next = -1;
            for (std::ptrdiff_t i = chain.refusal.position + 1; i < n && next < 0; ++i) {
                if (kinds[i] > 1) next = i;
            }
            Py_CLEAR(chain.refusal.element);
            chain.refusal.units.clear();
            chain.refusal.position = next;
            if (next < 0) return true;
            continue;
        }
        const bool absent = is_missing_value(element);
        Py_DECREF(element);
        if (chain.size > 0) {
            PyObject* note = refusal_note(chain, flag, labels, partition, offset);
            if (note != nullptr && absent) {
                PyObject* told = PyUnicode_FromFormat("%U, where the flag is missing", note);
                Py_DECREF(note);
                note = told;
            }
            add_note(error, note);
            if (PyErr_Occurred()) {
                Py_DECREF(error);
                return false;
            }
        }
        PyErr_SetRaisedException(error);
        return false;
    }
}

}  // namespace strikeline::engine::door
