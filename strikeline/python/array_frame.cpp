// The NumPy side of the array frame. This is the only file that sees NumPy's
// C interface; it is built against NumPy 2 headers with a NumPy 1.x target,
// so one module serves both majors at run time.
#include "array_frame.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define NPY_TARGET_VERSION NPY_1_25_API_VERSION
#include <numpy/ndarrayobject.h>

namespace strikeline::python {

namespace {

// The name of a one-dimensional float64 array in conversion messages.
constexpr const char* kArrayTypeName = "ndarray[float64, ndim=1]";

// The float64 descriptor, taken once with the interface and kept for the
// life of the process.
PyArray_Descr* g_float64 = nullptr;

// Imports numpy, reads its major version with numpy.lib.NumpyVersion, and
// returns the _ARRAY_API capsule's table from numpy.core.multiarray (NumPy
// 1.x) or numpy._core.multiarray (2.x). Returns null with an exception set.
void** fetch_array_api() {
    PyObject* numpy = PyImport_ImportModule("numpy");
    if (numpy == nullptr) return nullptr;
    PyObject* version = PyObject_GetAttrString(numpy, "__version__");
    Py_DECREF(numpy);
    if (version == nullptr) return nullptr;

    long major = -1;
    if (PyObject* lib = PyImport_ImportModule("numpy.lib")) {
        if (PyObject* parsed = PyObject_CallMethod(lib, "NumpyVersion", "O", version)) {
            if (PyObject* value = PyObject_GetAttrString(parsed, "major")) {
                major = PyLong_AsLong(value);
                Py_DECREF(value);
            }
            Py_DECREF(parsed);
        }
        Py_DECREF(lib);
    }
    Py_DECREF(version);
    if (major == -1 && PyErr_Occurred()) return nullptr;

    PyObject* multiarray = PyImport_ImportModule(
        major < 2 ? "numpy.core.multiarray" : "numpy._core.multiarray");
    if (multiarray == nullptr) return nullptr;
    PyObject* capsule = PyObject_GetAttrString(multiarray, "_ARRAY_API");
    Py_DECREF(multiarray);
    if (capsule == nullptr) return nullptr;
    void** api = nullptr;
    if (!PyCapsule_CheckExact(capsule)) {
        PyErr_SetString(PyExc_TypeError, "_ARRAY_API is not a capsule");
    } else {
        api = static_cast<void**>(PyCapsule_GetPointer(capsule, nullptr));
    }
    Py_DECREF(capsule);
    return api;
}

// Takes the table and checks that the running NumPy offers what this module
// was built for: an ABI no newer than the headers', and at least the target
// feature version.
bool install_array_api(void** api) {
    PyArray_API = api;
    if (NPY_VERSION < PyArray_GetNDArrayCVersion()) {
        PyErr_Format(PyExc_RuntimeError,
                     "built for NumPy ABI 0x%x, running NumPy has ABI 0x%x",
                     static_cast<int>(NPY_VERSION),
                     static_cast<int>(PyArray_GetNDArrayCVersion()));
    } else if (static_cast<int>(PyArray_GetNDArrayCFeatureVersion()) < NPY_FEATURE_VERSION) {
        PyErr_Format(PyExc_RuntimeError,
                     "built for NumPy C-API 0x%x, running NumPy has 0x%x",
                     static_cast<int>(NPY_FEATURE_VERSION),
                     static_cast<int>(PyArray_GetNDArrayCFeatureVersion()));
    } else {
        PyArray_RUNTIME_VERSION = static_cast<int>(PyArray_GetNDArrayCFeatureVersion());
        g_float64 = PyArray_DescrFromType(NPY_DOUBLE);
        if (g_float64 != nullptr) return true;
    }
    PyArray_API = nullptr;
    return false;
}

// Wraps whatever went wrong into the module's fault for a missing NumPy
// interface; the original error is kept as its cause.
[[gnu::cold, gnu::noinline]] void raise_numpy_unavailable() noexcept {
    PyObject* cause = PyErr_GetRaisedException();
    PyObject* reason = cause == nullptr ? nullptr : PyObject_Str(cause);
    if (reason != nullptr) {
        PyErr_Format(PyExc_RuntimeError,
                     "Failed to access NumPy array API capsule: %U", reason);
        Py_DECREF(reason);
    } else {
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError,
                        "Failed to access NumPy array API capsule");
    }
    if (cause != nullptr) {
        PyObject* error = PyErr_GetRaisedException();
        PyException_SetCause(error, cause);
        PyErr_SetRaisedException(error);
    }
}

bool ensure_array_api() noexcept {
    if (PyArray_API != nullptr) return true;
    void** api = fetch_array_api();
    // Importing NumPy can let another thread run and finish the same work.
    if (api != nullptr && PyArray_API != nullptr) return true;
    if (api != nullptr && install_array_api(api)) return true;
    raise_numpy_unavailable();
    return false;
}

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

void forget_array_api() noexcept {
    PyArray_API = nullptr;
    PyArray_RUNTIME_VERSION = 0;
    g_float64 = nullptr;
}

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
