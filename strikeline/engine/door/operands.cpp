// An input as an array of its own shape, before its values are read: a
// NumPy masked array split into its data and its mask, pandas objects told
// apart from other Arrow producers, Arrow columns taken from a table or a
// producer and kept with the chain.
#include "internal.hpp"

namespace strikeline::engine::door {

namespace {

// Whether a value is pandas' (a frame, a Series, an Index), which keeps its
// own road even where it offers the Arrow interface.
bool is_pandas(PyObject* value) {
    for (const char* kind : {"DataFrame", "Series", "Index"}) {
        PyObject* type = loaded(g_pandas_name, kind);
        if (type == nullptr) return false;  // never imported: no pandas object exists
        const int is = PyObject_IsInstance(value, type);
        Py_DECREF(type);
        if (is < 0) PyErr_Clear();
        if (is == 1) return true;
    }
    return false;
}

}  // namespace

bool is_masked(PyObject* value) {
    if (PyArray_CheckExact(value)) return false;
    PyObject* type = loaded(g_numpy_ma_name, "MaskedArray");
    if (type == nullptr) return false;  // never imported: no masked array exists
    const int is = PyObject_IsInstance(value, type);
    Py_DECREF(type);
    if (is < 0) PyErr_Clear();
    return is == 1;
}

// A masked array's data (a plain array) and, when some element is masked,
// its mask as the operand's missing elements.
bool unmask(Chain& chain, Operand& op, PyObject*& value, const char* name) {
    PyObject* ma = PyImport_GetModule(g_numpy_ma_name);
    if (ma == nullptr) return !PyErr_Occurred();
    PyObject* data = PyObject_CallMethod(ma, "getdata", "O", value);
    if (data == nullptr || !chain.hold(data)) {
        Py_DECREF(ma);
        return false;
    }
    PyObject* mask = PyObject_CallMethod(ma, "getmaskarray", "O", value);
    Py_DECREF(ma);
    if (mask == nullptr || !chain.hold(mask)) return false;
    if (!PyArray_Check(mask) || !PyArray_Check(data)) {
        PyErr_Format(PyExc_TypeError,
                     "argument '%s': a masked array's mask does not match its data", name);
        return false;
    }
    auto* m = reinterpret_cast<PyArrayObject*>(mask);
    auto* d = reinterpret_cast<PyArrayObject*>(data);
    // The mask is walked with its own shape and marks the data's elements
    // by position: any other shape than the data's is refused.
    bool same = PyArray_NDIM(m) == PyArray_NDIM(d);
    for (int axis = 0; same && axis < PyArray_NDIM(m); ++axis) {
        same = PyArray_DIM(m, axis) == PyArray_DIM(d, axis);
    }
    if (!same) {
        PyObject* mask_shape = shape_tuple(PyArray_NDIM(m), PyArray_DIMS(m));
        PyObject* data_shape =
            mask_shape == nullptr ? nullptr : shape_tuple(PyArray_NDIM(d), PyArray_DIMS(d));
        if (data_shape != nullptr) {
            PyErr_Format(PyExc_TypeError,
                         "argument '%s': a masked array's mask does not match its data: a mask of "
                         "shape %S for data of shape %S", name, mask_shape, data_shape);
        }
        Py_XDECREF(mask_shape);
        Py_XDECREF(data_shape);
        return false;
    }
    if (PyArray_TYPE(m) != NPY_BOOL) {
        PyErr_Format(PyExc_TypeError, "argument '%s': a masked array's mask is not boolean", name);
        return false;
    }
    // Only a mask with a masked element counts.
    Operand probe;
    take_array(probe, m);
    bool any = false;
    const std::ptrdiff_t n = probe.size();
    npy_intp index[kMaxDims] = {};
    for (std::ptrdiff_t i = 0; i < n && !any; ++i) {
        const char* at = probe.data;
        for (int d = 0; d < probe.ndim; ++d) at += index[d] * probe.strides[d];
        any = *at != 0;
        for (int d = probe.ndim - 1; d >= 0 && ++index[d] == probe.shape[d]; --d) index[d] = 0;
    }
    if (any) {
        op.missing = reinterpret_cast<const std::uint8_t*>(probe.data);
        for (int d = 0; d < probe.ndim; ++d) op.missing_strides[d] = probe.strides[d];
    }
    value = data;
    return true;
}

// An Arrow column of the input: an ArrowColumn of a table taken as data, or
// any Arrow producer given on its own. Null when `value` is neither; false
// in `ok` with an exception set on failure.
const arrow::Column* arrow_column(Chain& chain, PyObject* value, const char* name, bool& ok) {
    ok = true;
    std::unique_ptr<arrow::Column> column(new (std::nothrow) arrow::Column);
    if (column == nullptr) {
        PyErr_NoMemory();
        ok = false;
        return nullptr;
    }
    bool is_column = false;
    if (!arrow::column_of(value, name, *column, is_column)) {
        ok = false;
        return nullptr;
    }
    if (is_column) {
        Py_INCREF(value);  // keeps the table's data alive
        if (!chain.hold(value)) {
            ok = false;
            return nullptr;
        }
    } else {
        if (!arrow::is_producer(value) || is_pandas(value)) return nullptr;
        std::unique_ptr<arrow::Source> source = arrow::import(value, name);
        if (source == nullptr || !arrow::whole_column(*source, name, *column)) {
            ok = false;
            return nullptr;
        }
        try {
            chain.sources.push_back(std::move(source));
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            ok = false;
            return nullptr;
        }
    }
    try {
        chain.columns.push_back(std::move(column));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        ok = false;
        return nullptr;
    }
    return chain.columns.back().get();
}

}  // namespace strikeline::engine::door
