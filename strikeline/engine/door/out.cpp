// Results into arrays the caller keeps (out=): for chain.greeks a mapping
// from each of the call's outputs to an array, for chain.implied_volatility
// one array. Each must be a writable, aligned, C-contiguous float64 array
// of the results' shape in the machine's byte order, share no memory with
// another output, and overlap no memory that the call reads: an input given
// as a NumPy array (read in place or converted), a mask, an Arrow buffer
// read in place. Everything is checked before the pass; each error names
// the output as the caller wrote it (out['delta'], or out for one array).
#include "internal.hpp"

#include <cstdio>

namespace strikeline::engine::door {

namespace {

// The bytes spanned by `ndim` dimensions of `shape` from `data`, `strides`
// apart, elements of `item` bytes.
template <class Stride>
Span span(const void* data, int ndim, const npy_intp* shape, const Stride* strides,
          std::ptrdiff_t item) {
    auto lo = reinterpret_cast<std::intptr_t>(data);
    auto hi = lo + item;
    for (int d = 0; d < ndim; ++d) {
        if (shape[d] == 0) return {};
        const std::intptr_t reach = static_cast<std::intptr_t>(shape[d] - 1) * strides[d];
        if (reach < 0) {
            lo += reach;
        } else {
            hi += reach;
        }
    }
    return {static_cast<std::uintptr_t>(lo), static_cast<std::uintptr_t>(hi)};
}

bool overlap(Span a, Span b) { return a.lo < a.hi && b.lo < b.hi && a.lo < b.hi && b.lo < a.hi; }

// Whether `target` overlaps the memory that input i's operand reads: its
// elements (in place, or in pieces) and its mask.
bool reads(const Chain& chain, int i, Span target) {
    const Operand& op = chain.operands[i];
    const std::ptrdiff_t item = chain.inputs[i] == kKind ? 1 : 8;
    if (op.pieces.empty()) {
        const Span read = span(op.data, op.ndim, op.shape, op.strides, item);
        if (op.data != nullptr && overlap(read, target)) return true;
    } else {
        for (std::size_t k = 0; k < op.pieces.size(); ++k) {
            const std::ptrdiff_t end =
                k + 1 < op.pieces.size() ? op.pieces[k + 1].start : op.shape[op.ndim - 1];
            const npy_intp length = end - op.pieces[k].start;
            const std::ptrdiff_t step = item;
            if (overlap(span(op.pieces[k].data, 1, &length, &step, item), target)) return true;
        }
    }
    return op.missing != nullptr &&
           overlap(span(op.missing, op.ndim, op.shape, op.missing_strides, 1), target);
}

// The name of output o as the caller wrote it.
void label_of(const Chain& chain, int o, char* label, std::size_t size) {
    if (chain.mode == Mode::implied) {
        std::snprintf(label, size, "out");
        return;
    }
    const int q = chain.mode == Mode::quotes ? o - 1 : o;
    const char* name =
        q < 0 ? "implied_volatility"
              : python::kChainQuantities[chain.requested[static_cast<std::size_t>(q)]]->key;
    std::snprintf(label, size, "out['%s']", name);
}

// The name of output o as an object (a new reference).
PyObject* name_of(const Chain& chain, int o) {
    const int q = chain.mode == Mode::quotes ? o - 1 : o;
    if (chain.mode == Mode::implied || q < 0) {
        return PyUnicode_InternFromString("implied_volatility");
    }
    PyObject* key = g_keys[chain.requested[static_cast<std::size_t>(q)]];
    Py_INCREF(key);
    return key;
}

// The outputs' names, quoted and listed: 'premium', 'delta'.
[[gnu::cold, gnu::noinline]] PyObject* listed_names(const Chain& chain) {
    PyObject* parts = PyList_New(0);
    for (int o = 0; parts != nullptr && o < output_count(chain); ++o) {
        PyObject* name = name_of(chain, o);
        PyObject* quoted = name == nullptr ? nullptr : PyObject_Repr(name);
        Py_XDECREF(name);
        if (quoted == nullptr || PyList_Append(parts, quoted) < 0) Py_CLEAR(parts);
        Py_XDECREF(quoted);
    }
    PyObject* separator = parts == nullptr ? nullptr : PyUnicode_FromString(", ");
    PyObject* listed = separator == nullptr ? nullptr : PyUnicode_Join(separator, parts);
    Py_XDECREF(separator);
    Py_XDECREF(parts);
    return listed;
}

[[gnu::cold, gnu::noinline]] void raise_missing(const Chain& chain, PyObject* name) {
    PyObject* listed = listed_names(chain);
    if (listed == nullptr) return;
    PyErr_Format(PyExc_ValueError, "out has no array for %R; it needs one for each of %U", name,
                 listed);
    Py_DECREF(listed);
}

[[gnu::cold, gnu::noinline]] void raise_extra(const Chain& chain, PyObject* key) {
    PyObject* listed = listed_names(chain);
    if (listed == nullptr) return;
    PyErr_Format(PyExc_ValueError,
                 "out has an array for %R, which this call does not compute; it needs one for "
                 "each of %U and no other",
                 key, listed);
    Py_DECREF(listed);
}

// Whether an array has the results' shape.
bool fits(const Chain& chain, PyArrayObject* array) {
    if (PyArray_NDIM(array) != chain.ndim) return false;
    for (int d = 0; d < chain.ndim; ++d) {
        if (PyArray_DIM(array, d) != chain.shape[d]) return false;
    }
    return true;
}

[[gnu::cold, gnu::noinline]] void raise_shape(const char* label, PyArrayObject* array,
                                              const Chain& chain) {
    PyObject* given = shape_tuple(PyArray_NDIM(array), PyArray_DIMS(array));
    PyObject* wanted = given == nullptr ? nullptr : shape_tuple(chain.ndim, chain.shape);
    if (wanted != nullptr) {
        PyErr_Format(PyExc_ValueError, "%s has shape %R; the results have shape %R", label, given,
                     wanted);
    }
    Py_XDECREF(given);
    Py_XDECREF(wanted);
}

// Why an output's array is refused, raised with its name.
[[gnu::cold, gnu::noinline]] void raise_refused(const Chain& chain, int o, PyObject* value) {
    char label[32];
    label_of(chain, o, label, sizeof label);
    if (!PyArray_Check(value)) {
        raise_type_name("%s must be a float64 NumPy array, not '%U'", label, value);
        return;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(value);
    auto* dtype = reinterpret_cast<PyObject*>(PyArray_DESCR(array));
    if (PyArray_TYPE(array) != NPY_DOUBLE) {
        PyErr_Format(PyExc_TypeError, "%s has dtype %S; it must be float64", label, dtype);
    } else if (!PyArray_ISNOTSWAPPED(array)) {
        PyErr_Format(PyExc_TypeError,
                     "%s has dtype %S; it must be float64 in the machine's byte order", label,
                     dtype);
    } else if (!fits(chain, array)) {
        raise_shape(label, array, chain);
    } else {
        PyErr_Format(PyExc_ValueError, "%s %s", label,
                     !PyArray_IS_C_CONTIGUOUS(array) ? "is not C-contiguous"
                     : !PyArray_ISALIGNED(array)     ? "is not aligned"
                                                     : "is read-only");
    }
}

// Whether an output's array is one the pass can write: float64 in the
// machine's byte order, of the results' shape, C-contiguous, aligned and
// writable.
bool writable(const Chain& chain, PyObject* value) {
    if (!PyArray_Check(value)) return false;
    auto* array = reinterpret_cast<PyArrayObject*>(value);
    return PyArray_TYPE(array) == NPY_DOUBLE && PyArray_ISNOTSWAPPED(array) &&
           fits(chain, array) && PyArray_IS_C_CONTIGUOUS(array) && PyArray_ISALIGNED(array) &&
           PyArray_ISWRITEABLE(array);
}

// Output o shares memory with output p, or overlaps input i's memory.
[[gnu::cold, gnu::noinline]] void raise_shared(const Chain& chain, int o, int p, int i) {
    char label[32];
    char other[32];
    label_of(chain, o, label, sizeof label);
    if (p >= 0) {
        label_of(chain, p, other, sizeof other);
        PyErr_Format(PyExc_ValueError, "%s and %s share memory", label, other);
    } else {
        PyErr_Format(PyExc_ValueError, "%s overlaps the memory of the input '%s'", label,
                     chain.names[i]);
    }
}

// The arrays of a mapping, by the outputs' names, held; false with an
// exception set.
bool arrays_of_mapping(Chain& chain, PyObject* out, PyObject** arrays) {
    const int outputs_count = output_count(chain);
    const bool dict = PyDict_CheckExact(out);
    for (int o = 0; o < outputs_count; ++o) {
        PyObject* name = name_of(chain, o);
        if (name == nullptr) return false;
        PyObject* value = nullptr;
        if (dict) {
            value = PyDict_GetItemWithError(out, name);
            Py_XINCREF(value);
        } else {
            value = PyObject_GetItem(out, name);
            if (value == nullptr && PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_Clear();
        }
        if (value == nullptr) {
            if (!PyErr_Occurred()) raise_missing(chain, name);
            Py_DECREF(name);
            return false;
        }
        Py_DECREF(name);
        if (!chain.hold(value)) return false;
        arrays[o] = value;
    }
    // Every output has its key: a key beyond them is one unasked for.
    const Py_ssize_t size = dict ? PyDict_Size(out) : PyObject_Size(out);
    if (size < 0) return false;
    if (size == outputs_count) return true;
    PyObject* keys = dict ? PyDict_Keys(out) : PyMapping_Keys(out);
    if (keys == nullptr) return false;
    const Py_ssize_t n = PyList_Size(keys);
    bool ok = n >= 0;
    for (Py_ssize_t k = 0; ok && k < n; ++k) {
        PyObject* key = PyList_GetItem(keys, k);
        bool known = false;
        for (int o = 0; o < outputs_count && !known; ++o) {
            PyObject* name = name_of(chain, o);
            if (name == nullptr) {
                ok = false;
                break;
            }
            const int equal = PyUnicode_Check(key) ? PyUnicode_Compare(key, name) == 0 : 0;
            Py_DECREF(name);
            known = equal != 0;
        }
        if (ok && !known) {
            raise_extra(chain, key);
            ok = false;
        }
    }
    Py_DECREF(keys);
    return ok;
}

}  // namespace

Span span_of(PyArrayObject* array) {
    return span(PyArray_DATA(array), PyArray_NDIM(array), PyArray_DIMS(array),
                PyArray_STRIDES(array), PyArray_ITEMSIZE(array));
}

bool take_out(Chain& chain, PyObject* out, double** outputs) {
    const int outputs_count = output_count(chain);
    PyObject* arrays[python::kChainQuantityCount + 1] = {};
    if (chain.mode == Mode::implied) {
        Py_INCREF(out);
        if (!chain.hold(out)) return false;
        arrays[0] = out;
    } else {
        bool mapping = PyDict_Check(out);
        if (!mapping) {
            PyObject* abc = PyImport_ImportModule("collections.abc");
            PyObject* type = abc == nullptr ? nullptr : PyObject_GetAttrString(abc, "Mapping");
            Py_XDECREF(abc);
            const int is = type == nullptr ? -1 : PyObject_IsInstance(out, type);
            Py_XDECREF(type);
            if (is < 0) return false;
            mapping = is == 1;
        }
        if (!mapping) {
            raise_type_name("%s must map each quantity to a float64 NumPy array, not '%U'", "out",
                            out);
            return false;
        }
        if (!arrays_of_mapping(chain, out, arrays)) return false;
    }
    Span spans[python::kChainQuantityCount + 1];
    for (int o = 0; o < outputs_count; ++o) {
        if (!writable(chain, arrays[o])) {
            raise_refused(chain, o, arrays[o]);
            return false;
        }
        auto* array = reinterpret_cast<PyArrayObject*>(arrays[o]);
        spans[o] = span_of(array);
        outputs[o] = static_cast<double*>(PyArray_DATA(array));
    }
    for (int o = 0; o < outputs_count; ++o) {
        for (int p = 0; p < o; ++p) {
            if (overlap(spans[p], spans[o])) {
                raise_shared(chain, p, o, -1);
                return false;
            }
        }
        for (int i = 0; i < chain.count; ++i) {
            if (overlap(chain.given[i], spans[o]) || reads(chain, i, spans[o])) {
                raise_shared(chain, o, -1, i);
                return false;
            }
        }
    }
    return true;
}

}  // namespace strikeline::engine::door
