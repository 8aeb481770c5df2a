// NumPy's C interface for a module of the package: built against NumPy 2's
// headers with a NumPy 1.x target, and fetched at run time on first use
// (numpy is not imported at the module's import), so that one build serves
// both majors. Each module includes this once, in the one file of its own
// that sees NumPy's C interface; what it defines is that module's own.
#pragma once

#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define NPY_TARGET_VERSION NPY_1_25_API_VERSION
#include <numpy/ndarrayobject.h>

namespace strikeline::python {

namespace {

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

// Lets go of the interface (an embedding program that ends the interpreter
// and starts another fetches it again).
void forget_array_api_table() noexcept {
    PyArray_API = nullptr;
    PyArray_RUNTIME_VERSION = 0;
    g_float64 = nullptr;
}

}  // namespace

}  // namespace strikeline::python
