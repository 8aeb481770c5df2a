// Numbers read as the module's scalar functions read them: floats and ints
// given alone or in flat lists and tuples, NumPy arrays of any real dtype
// (float64 in place, any other widened exactly by NumPy's own cast),
// objects one by one (pandas' <NA> as missing), Arrow columns. Anything else
// as NumPy makes an array of it.
#include "internal.hpp"

namespace strikeline::engine::door {

namespace {

// A number as the module's scalar functions read it (PyFloat_AsDouble's
// rule): a float, a subclass too, by the value it stores; an int as it is;
// anything else, int subclasses included, through its __float__ (or
// __index__). -1 with an exception set on failure.
double read_number(PyObject* value) {
    if (PyFloat_Check(value)) return PyFloat_AsDouble(value);
    if (PyLong_CheckExact(value)) return PyLong_AsDouble(value);
    return PyFloat_AsDouble(value);
}

// What is refused as no number before any is read: None, text and bytes.
bool never_a_number(PyObject* element) {
    return element == nullptr || element == Py_None || PyUnicode_Check(element) ||
           PyBytes_Check(element) || PyByteArray_Check(element);
}

bool object_numbers(Chain& chain, Operand& op, PyArrayObject* array, const char* name) {
    take_array(op, array);
    const std::ptrdiff_t n = op.size();
    PyObject* not_available = loaded(g_pandas_name, "NA");
    // First every element's type: None, text and bytes are no numbers.
    bool ok = true;
    bool gaps = false;
    for_each_element(op, [&](const char* at, std::ptrdiff_t i) {
        if (!ok) return;
        PyObject* element;
        std::memcpy(&element, at, sizeof element);
        if (never_a_number(element)) {
            raise_not_number_at(chain, op, name, element == nullptr ? Py_None : element, i);
            ok = false;
        }
        gaps = gaps || (not_available != nullptr && element == not_available);
    });
    double* values = ok ? chain.new_doubles(n) : nullptr;
    std::uint8_t* missing = ok && gaps ? chain.new_bytes(n, true) : nullptr;
    if (values == nullptr || (gaps && missing == nullptr)) {
        Py_XDECREF(not_available);
        return false;
    }
    for_each_element(op, [&](const char* at, std::ptrdiff_t i) {
        if (!ok) return;
        PyObject* element;
        std::memcpy(&element, at, sizeof element);
        if (not_available != nullptr && element == not_available) {
            // <NA> written here by an earlier element's __float__ when
            // there was none before: its marks made now.
            if (missing == nullptr && (missing = chain.new_bytes(n, true)) == nullptr) {
                ok = false;
                return;
            }
            missing[i] = 1;
            values[i] = 0.0;
            return;
        }
        // Looked at again, and held while it converts: an earlier element's
        // __float__ may have rewritten this one, and its own may rewrite it.
        if (never_a_number(element)) {
            raise_not_number_at(chain, op, name, element == nullptr ? Py_None : element, i);
            ok = false;
            return;
        }
        Py_INCREF(element);
        values[i] = read_number(element);
        Py_DECREF(element);
        if (values[i] == -1.0 && PyErr_Occurred()) {
            name_pending_error_at(chain, op, name, i);
            ok = false;
        }
    });
    Py_XDECREF(not_available);
    if (!ok) return false;
    op.data = reinterpret_cast<const char*>(values);
    contiguous_strides(op.ndim, op.shape, 8, op.strides);
    if (missing != nullptr) {
        op.missing = missing;
        contiguous_strides(op.ndim, op.shape, 1, op.missing_strides);
    }
    return true;
}

// A NumPy array of numbers: float64 in place, any other real dtype widened
// exactly by NumPy's own cast, objects one by one.
bool array_numbers(Chain& chain, Operand& op, PyObject* value, const char* name) {
    if (is_masked(value) && !unmask(chain, op, value, name)) return false;
    auto* array = reinterpret_cast<PyArrayObject*>(value);
    const int type = PyArray_TYPE(array);
    if (type == NPY_DOUBLE && PyArray_ISNOTSWAPPED(array)) {
        Py_INCREF(value);
        if (!chain.hold(value)) return false;
        take_array(op, array);
        return true;
    }
    if (PyTypeNum_ISBOOL(type) || PyTypeNum_ISINTEGER(type) || PyTypeNum_ISFLOAT(type)) {
        Py_INCREF(reinterpret_cast<PyObject*>(float64()));  // the cast takes it
        PyObject* cast = PyArray_CastToType(array, float64(), 0);
        if (cast == nullptr || !chain.hold(cast)) return false;
        const std::uint8_t* missing = op.missing;
        std::ptrdiff_t missing_strides[kMaxDims];
        std::memcpy(missing_strides, op.missing_strides, sizeof missing_strides);
        take_array(op, reinterpret_cast<PyArrayObject*>(cast));
        op.missing = missing;
        std::memcpy(op.missing_strides, missing_strides, sizeof missing_strides);
        return true;
    }
    if (type == NPY_OBJECT) {
        Py_INCREF(value);  // kept while the elements' __float__ run
        if (!chain.hold(value)) return false;
        const std::uint8_t* mask = op.missing;
        std::ptrdiff_t mask_strides[kMaxDims];
        std::memcpy(mask_strides, op.missing_strides, sizeof mask_strides);
        if (!object_numbers(chain, op, array, name)) return false;
        if (mask != nullptr) {
            if (op.missing == nullptr) {
                op.missing = mask;
                std::memcpy(op.missing_strides, mask_strides, sizeof mask_strides);
            } else {  // both: the mask's marks join the <NA>s
                auto* joined = const_cast<std::uint8_t*>(op.missing);
                Operand walk;
                walk.ndim = op.ndim;
                std::memcpy(walk.shape, op.shape, sizeof walk.shape);
                walk.data = reinterpret_cast<const char*>(mask);
                std::memcpy(walk.strides, mask_strides, sizeof walk.strides);
                for_each_element(walk, [&](const char* at, std::ptrdiff_t i) {
                    joined[i] = static_cast<std::uint8_t>(joined[i] | (*at != 0));
                });
            }
        }
        return true;
    }
    raise_not_real(name, array);
    return false;
}

// A flat list or tuple of floats and ints, converted as the scalar
// functions read each (a float subclass by its stored value); false with
// no error when it holds anything else (an int subclass among them, whose
// __float__ may run any code), for the road of any sequence.
bool flat_numbers(Chain& chain, Operand& op, PyObject* value) {
    const Items items{value, PyList_Check(value) != 0};
    const Py_ssize_t n = items.size();
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = items[i];
        if (!PyFloat_Check(item) && !PyLong_CheckExact(item) && !PyBool_Check(item)) return false;
    }
    double* values = chain.new_doubles(n);
    if (values == nullptr) {
        PyErr_Clear();
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        values[i] = PyFloat_Check(items[i]) ? PyFloat_AsDouble(items[i]) : PyLong_AsDouble(items[i]);
        if (values[i] == -1.0 && PyErr_Occurred()) {  // an int beyond any double: NumPy's word
            PyErr_Clear();
            return false;
        }
    }
    op.ndim = 1;
    op.shape[0] = n;
    op.strides[0] = 8;
    op.data = reinterpret_cast<const char*>(values);
    return true;
}

// Whether every number in nested lists and tuples is one that NumPy reads
// as the scalar functions do: a float or an int of the built-in types
// themselves, NumPy's own scalars and arrays of real numbers. NumPy reads a
// float subclass through its __float__ and an int subclass by its stored
// value, where the scalar functions do the opposite.
bool plain_numbers(PyObject* value, int depth) {
    if (PyFloat_CheckExact(value) || PyLong_CheckExact(value) || PyBool_Check(value)) return true;
    if (PyArray_IsScalar(value, Number) || PyArray_IsScalar(value, Bool)) return true;
    if (PyArray_CheckExact(value)) {
        const int type = PyArray_TYPE(reinterpret_cast<PyArrayObject*>(value));
        return PyTypeNum_ISBOOL(type) || PyTypeNum_ISINTEGER(type) || PyTypeNum_ISFLOAT(type);
    }
    if (depth > kMaxDims || !(PyList_Check(value) || PyTuple_Check(value))) return false;
    const Items items{value, PyList_Check(value) != 0};
    const Py_ssize_t n = items.size();
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!plain_numbers(items[i], depth + 1)) return false;
    }
    return true;
}

bool arrow_numbers(Chain& chain, Operand& op, const arrow::Column& column, const char* name) {
    arrow::Numbers numbers;
    if (!arrow::read_numbers(column, name, numbers)) return false;
    op.ndim = 1;
    op.shape[0] = column.length;
    op.strides[0] = 8;
    if (numbers.missing) {
        op.missing = numbers.missing.get();
        op.missing_strides[0] = 1;
        try {
            chain.bytes.push_back(std::move(numbers.missing));
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return false;
        }
    }
    if (!numbers.in_place) {
        op.data = reinterpret_cast<const char*>(numbers.values.get());
        try {
            chain.doubles.push_back(std::move(numbers.values));
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return false;
        }
        return true;
    }
    if (numbers.runs.size() == 1) {  // one batch: an array like any other
        op.data = reinterpret_cast<const char*>(numbers.runs[0].data);
        return true;
    }
    try {
        for (const arrow::Numbers::Run& run : numbers.runs) {
            op.pieces.push_back({static_cast<std::ptrdiff_t>(run.start),
                                 reinterpret_cast<const char*>(run.data)});
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    op.data = op.pieces.empty() ? nullptr : op.pieces[0].data;
    return true;
}

}  // namespace


// One numeric input, by what it is.
bool convert_number(Chain& chain, Operand& op, PyObject* value, const char* name, double& scalar) {
    if (PyArray_CheckExact(value)) return array_numbers(chain, op, value, name);
    if (PyFloat_Check(value)) {  // np.float64 too: the value it stores
        scalar = PyFloat_AsDouble(value);
        op.ndim = 0;
        op.data = reinterpret_cast<const char*>(&scalar);
        return true;
    }
    if (PyLong_Check(value)) {  // a subclass through its __float__, as the functions read it
        scalar = read_number(value);
        if (scalar == -1.0 && PyErr_Occurred()) {
            name_pending_error(name);
            return false;
        }
        op.ndim = 0;
        op.data = reinterpret_cast<const char*>(&scalar);
        return true;
    }
    if (PyArray_Check(value)) return array_numbers(chain, op, value, name);
    if (value == Py_None) {
        raise_not_number(name, value);
        return false;
    }
    if ((PyList_Check(value) || PyTuple_Check(value)) && flat_numbers(chain, op, value)) return true;
    if (!is_numpy_scalar(value)) {
        bool ok = true;
        if (const arrow::Column* column = arrow_column(chain, value, name, ok)) {
            return arrow_numbers(chain, op, *column, name);
        }
        if (!ok) return false;
    }
    // Anything else as NumPy makes it an array: scalars of NumPy's types,
    // sequences, objects.
    PyObject* array = PyArray_FromAny(value, nullptr, 0, 0, 0, nullptr);
    if (array == nullptr) {
        name_pending_error(name);
        return false;
    }
    if (!chain.hold(array)) return false;
    // Numbers that NumPy read its own way are read again one by one, from
    // an array of the objects themselves of the same shape; so is a list
    // that NumPy made text of, so that its first text is refused with its
    // place and value.
    const int type = PyArray_TYPE(reinterpret_cast<PyArrayObject*>(array));
    const bool text = type == NPY_UNICODE || type == NPY_STRING;
    if ((PyList_Check(value) || PyTuple_Check(value)) && type != NPY_OBJECT &&
        (text || ((PyTypeNum_ISBOOL(type) || PyTypeNum_ISINTEGER(type) ||
                   PyTypeNum_ISFLOAT(type)) &&
                  !plain_numbers(value, 0)))) {
        const int ndim = PyArray_NDIM(reinterpret_cast<PyArrayObject*>(array));
        array = PyArray_FromAny(value, PyArray_DescrFromType(NPY_OBJECT), ndim, ndim, 0, nullptr);
        if (array == nullptr) {
            name_pending_error(name);
            return false;
        }
        if (!chain.hold(array)) return false;
    }
    return array_numbers(chain, op, array, name);
}

}  // namespace strikeline::engine::door
