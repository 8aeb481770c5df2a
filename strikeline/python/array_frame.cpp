// The NumPy side of the array frame. This is the only file that sees NumPy's
// C interface; it is built against NumPy 2 headers with a NumPy 1.x target,
// so one module serves both majors at run time.
#include "array_frame.hpp"

#include "numpy_interface.hpp"

namespace strikeline::python {

namespace {

// The name of a one-dimensional float64 array in conversion messages.
constexpr const char* kArrayTypeName = "ndarray[float64, ndim=1]";

bool is_float64_vector(PyObject* value) noexcept {
    if (!PyArray_Check(value)) return false;
    auto* array = reinterpret_cast<PyArrayObject*>(value);
    if (PyArray_NDIM(array) != 1) return false;
    PyArray_Descr* descr = PyArray_DESCR(array);
    return descr == g_float64 || PyArray_EquivTypes(descr, g_float64);
}

const char* element_name(const Shape& shape, std::size_t element) noexcept {
    for (std::size_t i = 0; i < shape.count; ++i) {
        if (shape.params[i].element == static_cast<int>(element)) return shape.params[i].name;
    }
    return "?";
}

}  // namespace

void forget_array_api() noexcept { forget_array_api_table(); }

bool convert_array(PyObject* value, const char* name) noexcept {
    if (!ensure_array_api()) return false;
    if (is_float64_vector(value)) return true;
    raise_conversion_error(value, name, kArrayTypeName);
    return false;
}

bool check_arrays(const Shape& shape, const Converted& in,
                  ElementArray (&arrays)[kElements], Py_ssize_t& n) noexcept {
    // Converting a later float argument can run Python code (a __float__
    // method) that reshapes or retypes an array already accepted; test them
    // again before their memory is touched.
    for (std::size_t e = 0; e < kElements; ++e) {
        if (!is_float64_vector(in.arrays[e])) {
            raise_conversion_error(in.arrays[e], element_name(shape, e), kArrayTypeName);
            return false;
        }
    }
    for (std::size_t e = 0; e < kElements; ++e) {
        auto* array = reinterpret_cast<PyArrayObject*>(in.arrays[e]);
        if (!(PyArray_FLAGS(array) & (NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_F_CONTIGUOUS))) {
            PyErr_SetString(PyExc_TypeError, "The given array is not contiguous");
            return false;
        }
    }
    n = PyArray_DIM(reinterpret_cast<PyArrayObject*>(in.arrays[0]), 0);
    for (std::size_t e = 0; e < kElements; ++e) {
        auto* array = reinterpret_cast<PyArrayObject*>(in.arrays[e]);
        if (PyArray_DIM(array, 0) != n) {
            PyErr_SetString(PyExc_ValueError, shape.length_message);
            return false;
        }
        arrays[e].data = static_cast<const char*>(PyArray_DATA(array));
    }
    return true;
}

PyObject* new_result_array(Py_ssize_t n, double*& out) noexcept {
    npy_intp dims[1] = {n};
    Py_INCREF(reinterpret_cast<PyObject*>(g_float64));  // the constructor takes it
    PyObject* result = PyArray_NewFromDescr(&PyArray_Type, g_float64, 1, dims,
                                            nullptr, nullptr, 0, nullptr);
    if (result == nullptr) return nullptr;
    out = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result)));
    return result;
}

}  // namespace strikeline::python
