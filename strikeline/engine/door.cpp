// The chain's door (door.hpp). The only file of the engine that sees NumPy's
// C interface, fetched on first use as the module _strikeline fetches it:
// built against NumPy 2 headers with a NumPy 1.x target, so that one build
// serves both majors.
//
// A call runs straight through: bind (the quick entry), convert each input
// in parameter order, broadcast, judge the flags, allocate the outputs,
// compute with the lock released, box. Messages are built only on error, in
// functions of their own.
#include "door.hpp"

#include "strikeline/python/numpy_interface.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "arrow.hpp"
#include "chain_pass.hpp"
#include "strikeline/python/flag_rule.hpp"

namespace strikeline::engine {

namespace {

using python::ensure_array_api;
using python::FlagVerdict;
using python::g_float64;
using python::kMaxParams;

// The most threads a call starts, whatever it is asked for.
constexpr int kMaxThreads = 256;
// Work below which a second thread does not pay, in quantity-elements (an
// element of the implied volatility counts as ten: it costs about ten
// sensitivities). Starting and joining a thread costs some tens of
// microseconds; measured on two cores, a second thread took 0.7 to 0.8 of
// one thread's time at 2,500 options for one quantity, at 2,500 for the
// common four and at 1,000 for the implied volatility, and broke even below.
constexpr long long kThreadedWork = 10'000;
constexpr long long kImpliedWeight = 10;
// Work from which a pass called on the main thread is watched for signals:
// its calling thread waits for helper threads and answers Ctrl-C between
// their blocks. Below it a pass ends within some tens of milliseconds even on
// a slow machine, and starting a helper would cost more than it is worth.
constexpr long long kWatchedWork = 1LL << 20;
// How often a watched pass asks for signals.
constexpr std::chrono::milliseconds kWatchEvery{50};

// ------------------------------------------------------------------ NumPy

// The most dimensions an array of the running NumPy may have.
int numpy_max_dims() { return PyArray_RUNTIME_VERSION >= NPY_2_0_API_VERSION ? 64 : 32; }

// ------------------------------------------------------------------ kept objects

// Quantity keys and a few names, made once.
PyObject* g_keys[python::kChainQuantityCount] = {};
PyObject* g_numpy_ma_name = nullptr;
PyObject* g_pandas_name = nullptr;
// The inputs' names, interned, by their text.
constexpr const char* kInputNames[] = {"flag", "S", "F", "K", "t", "r", "sigma", "price", "q"};
PyObject* g_input_names[std::size(kInputNames)] = {};
// The public calls' own parameters.
enum EntryName { kModel, kQuantities, kData, kAsFrame, kThreads };
constexpr const char* kEntryNames[] = {"model", "quantities", "data", "as_frame", "threads"};
PyObject* g_entry_names[std::size(kEntryNames)] = {};

PyObject* input_name_object(const char* name) {
    for (std::size_t i = 0; i < std::size(kInputNames); ++i) {
        if (std::strcmp(kInputNames[i], name) == 0) return g_input_names[i];
    }
    return nullptr;
}

bool make_names() {
    for (std::size_t q = 0; q < python::kChainQuantityCount; ++q) {
        g_keys[q] = PyUnicode_InternFromString(python::kChainQuantities[q]->key);
        if (g_keys[q] == nullptr) return false;
    }
    for (std::size_t i = 0; i < std::size(kInputNames); ++i) {
        g_input_names[i] = PyUnicode_InternFromString(kInputNames[i]);
        if (g_input_names[i] == nullptr) return false;
    }
    for (std::size_t i = 0; i < std::size(kEntryNames); ++i) {
        g_entry_names[i] = PyUnicode_InternFromString(kEntryNames[i]);
        if (g_entry_names[i] == nullptr) return false;
    }
    g_numpy_ma_name = PyUnicode_InternFromString("numpy.ma");
    g_pandas_name = PyUnicode_InternFromString("pandas");
    return g_numpy_ma_name != nullptr && g_pandas_name != nullptr;
}

// The attribute `name` of module `module` when that module has been
// imported (a new reference), else null; no error either way.
PyObject* loaded(PyObject* module, const char* name) {
    PyObject* found = PyImport_GetModule(module);
    if (found == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* attribute = PyObject_GetAttrString(found, name);
    Py_DECREF(found);
    if (attribute == nullptr) PyErr_Clear();
    return attribute;
}

// ------------------------------------------------------------------ errors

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

void add_note(PyObject* error, PyObject* note) {
    if (note == nullptr) return;
    PyObject* done = PyObject_CallMethod(error, "add_note", "O", note);
    Py_XDECREF(done);
    Py_DECREF(note);
}

// ------------------------------------------------------------------ operands

// One input of a chain as the pass reads it, in its own shape: numbers as
// float64 (in place or converted), the flag as kinds (one byte each). An
// Arrow column in several batches has pieces instead of data. `missing`,
// when set, marks the elements whose every result is NaN (masked, <NA>,
// null).
struct Operand {
    int ndim = 0;
    npy_intp shape[kMaxDims];
    const char* data = nullptr;
    std::ptrdiff_t strides[kMaxDims];
    std::vector<Piece> pieces;
    const std::uint8_t* missing = nullptr;
    std::ptrdiff_t missing_strides[kMaxDims];

    std::ptrdiff_t size() const {
        std::ptrdiff_t n = 1;
        for (int d = 0; d < ndim; ++d) n *= shape[d];
        return n;
    }
};

void contiguous_strides(int ndim, const npy_intp* shape, std::ptrdiff_t item,
                        std::ptrdiff_t* strides) {
    std::ptrdiff_t step = item;
    for (int d = ndim - 1; d >= 0; --d) {
        strides[d] = step;
        step *= shape[d] > 0 ? shape[d] : 1;
    }
}

// The first refused flag, and where its element is to be found: the flag
// as given (held), a copy of its UCS-4 text as judged, an array to index,
// an Arrow column, or the caller's lookup.
struct Refusal {
    std::ptrdiff_t position = -1;
    bool single = false;
    PyObject* element = nullptr;
    std::vector<std::uint32_t> units;
    PyObject* array = nullptr;  // borrowed: a held array
    const arrow::Column* column = nullptr;
};

// A chain converted at the door: its request, its operands, and everything
// they need kept alive until the pass is over.
struct Chain {
    Model model = Model::bs;
    Mode mode = Mode::greeks;
    Plan plan;
    int quantity_count = 0;
    std::array<int, python::kChainQuantityCount> requested{};
    int count = 0;                       // inputs
    const char* names[kMaxParams] = {};  // in parameter order
    PyObject* name_objects[kMaxParams] = {};  // the same, interned
    int inputs[kMaxParams] = {};         // kernels' Input of each
    Operand operands[kMaxParams];
    double scalars[kMaxParams] = {};
    std::uint8_t single_kind = 0;
    int ndim = 0;
    npy_intp shape[kMaxDims] = {};
    std::ptrdiff_t size = 0;
    Refusal refusal;
    PyObject* lookup = nullptr;  // borrowed: the caller's element lookup
    PyObject* kinds_array = nullptr;  // borrowed: prejudged kinds

    // Kept alive: references, converted values, Arrow data.
    std::array<PyObject*, 40> held{};
    int held_count = 0;
    std::vector<PyObject*> more_held;
    std::vector<std::unique_ptr<double[]>> doubles;
    std::vector<std::unique_ptr<std::uint8_t[]>> bytes;
    std::vector<std::unique_ptr<arrow::Source>> sources;
    std::vector<std::unique_ptr<arrow::Column>> columns;
    std::uint8_t arena[256];
    std::ptrdiff_t arena_used = 0;

    Chain() = default;
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;
    ~Chain() {
        for (int i = 0; i < held_count; ++i) Py_DECREF(held[static_cast<std::size_t>(i)]);
        for (PyObject* object : more_held) Py_DECREF(object);
        Py_XDECREF(refusal.element);
    }

    // Keeps a new reference; false (with MemoryError) only when it cannot.
    bool hold(PyObject* object) {
        if (held_count < static_cast<int>(held.size())) {
            held[static_cast<std::size_t>(held_count++)] = object;
            return true;
        }
        try {
            more_held.push_back(object);
        } catch (const std::bad_alloc&) {
            Py_DECREF(object);
            PyErr_NoMemory();
            return false;
        }
        return true;
    }

    double* new_doubles(std::ptrdiff_t n) {
        try {
            doubles.emplace_back(new double[static_cast<std::size_t>(n > 0 ? n : 1)]);
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return nullptr;
        }
        return doubles.back().get();
    }

    std::uint8_t* new_bytes(std::ptrdiff_t n, bool zeroed) {
        // A small chain's bytes come from room of its own.
        if (n <= static_cast<std::ptrdiff_t>(sizeof arena) - arena_used) {
            std::uint8_t* room = arena + arena_used;
            arena_used += n > 0 ? n : 0;
            if (zeroed) std::memset(room, 0, static_cast<std::size_t>(n > 0 ? n : 0));
            return room;
        }
        try {
            const auto count = static_cast<std::size_t>(n > 0 ? n : 1);
            bytes.emplace_back(zeroed ? new std::uint8_t[count]() : new std::uint8_t[count]);
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return nullptr;
        }
        return bytes.back().get();
    }
};

// Sets an operand to one array's elements: its shape and strides.
void take_array(Operand& op, PyArrayObject* array) {
    op.ndim = PyArray_NDIM(array);
    op.data = static_cast<const char*>(PyArray_DATA(array));
    for (int d = 0; d < op.ndim; ++d) {
        op.shape[d] = PyArray_DIM(array, d);
        op.strides[d] = PyArray_STRIDE(array, d);
    }
}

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
bool unmask(Chain& chain, Operand& op, PyObject*& value) {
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
    if (!PyArray_Check(mask) || !PyArray_Check(data) ||
        PyArray_NDIM(reinterpret_cast<PyArrayObject*>(mask)) !=
            PyArray_NDIM(reinterpret_cast<PyArrayObject*>(data))) {
        PyErr_SetString(PyExc_TypeError, "a masked array's mask does not match its data");
        return false;
    }
    auto* m = reinterpret_cast<PyArrayObject*>(mask);
    if (PyArray_TYPE(m) != NPY_BOOL) {
        PyErr_SetString(PyExc_TypeError, "a masked array's mask is not boolean");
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

// ------------------------------------------------------------------ numbers

// An element of an object array as a double: a float (a subclass too) by
// the value it stores, as the scalar functions read it; any other object by
// float(); pandas' <NA> as missing.
bool object_number(PyObject* element, PyObject* not_available, double& out, bool& missing) {
    missing = false;
    if (PyFloat_Check(element)) {
        out = PyFloat_AsDouble(element);
        return true;
    }
    if (not_available != nullptr && element == not_available) {
        missing = true;
        out = 0.0;
        return true;
    }
    PyObject* number = PyNumber_Float(element);
    if (number == nullptr) return false;
    out = PyFloat_AsDouble(number);
    Py_DECREF(number);
    return true;
}

// Visits every element of an operand's own shape in C order: visit(at, i)
// with its address and flat position.
template <class Visit>
void for_each_element(const Operand& op, Visit&& visit) {
    const std::ptrdiff_t n = op.size();
    if (n == 0) return;
    npy_intp index[kMaxDims] = {};
    const char* at = op.data;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        visit(at, i);
        int d = op.ndim - 1;
        for (; d >= 0; --d) {
            at += op.strides[d];
            if (++index[d] < op.shape[d]) break;
            at -= op.strides[d] * op.shape[d];
            index[d] = 0;
        }
    }
}

bool object_numbers(Chain& chain, Operand& op, PyArrayObject* array, const char* name) {
    take_array(op, array);
    const std::ptrdiff_t n = op.size();
    PyObject* not_available = loaded(g_pandas_name, "NA");
    // First every element's type: None, text and bytes are no numbers.
    bool ok = true;
    bool gaps = false;
    for_each_element(op, [&](const char* at, std::ptrdiff_t) {
        if (!ok) return;
        PyObject* element;
        std::memcpy(&element, at, sizeof element);
        if (element == nullptr || element == Py_None || PyUnicode_Check(element) ||
            PyBytes_Check(element) || PyByteArray_Check(element)) {
            raise_not_number(name, element == nullptr ? Py_None : element);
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
        bool absent = false;
        if (!object_number(element, not_available, values[i], absent)) {
            name_pending_error(name);
            ok = false;
        }
        if (absent) missing[i] = 1;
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
    if (is_masked(value) && !unmask(chain, op, value)) return false;
    auto* array = reinterpret_cast<PyArrayObject*>(value);
    const int type = PyArray_TYPE(array);
    if (type == NPY_DOUBLE && PyArray_ISNOTSWAPPED(array)) {
        Py_INCREF(value);
        if (!chain.hold(value)) return false;
        take_array(op, array);
        return true;
    }
    if (PyTypeNum_ISBOOL(type) || PyTypeNum_ISINTEGER(type) || PyTypeNum_ISFLOAT(type)) {
        Py_INCREF(reinterpret_cast<PyObject*>(g_float64));  // the cast takes it
        PyObject* cast = PyArray_CastToType(array, g_float64, 0);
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
// no error when it holds anything else, for NumPy's own conversion.
// The items of a list or tuple, borrowed.
struct Items {
    PyObject* sequence;
    bool list;
    Py_ssize_t size() const { return list ? PyList_Size(sequence) : PyTuple_Size(sequence); }
    PyObject* operator[](Py_ssize_t i) const {
        return list ? PyList_GetItem(sequence, i) : PyTuple_GetItem(sequence, i);
    }
};

bool flat_numbers(Chain& chain, Operand& op, PyObject* value) {
    const Items items{value, PyList_Check(value) != 0};
    const Py_ssize_t n = items.size();
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!PyFloat_Check(items[i]) && !PyLong_Check(items[i])) return false;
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

bool is_numpy_scalar(PyObject* value) { return PyArray_IsScalar(value, Generic); }

// One numeric input, by what it is.
bool convert_number(Chain& chain, Operand& op, PyObject* value, const char* name, double& scalar) {
    if (PyArray_CheckExact(value)) return array_numbers(chain, op, value, name);
    if (PyFloat_Check(value)) {  // np.float64 too: the value it stores
        scalar = PyFloat_AsDouble(value);
        op.ndim = 0;
        op.data = reinterpret_cast<const char*>(&scalar);
        return true;
    }
    if (PyLong_Check(value)) {
        scalar = PyLong_AsDouble(value);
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
    return array_numbers(chain, op, array, name);
}

// ------------------------------------------------------------------ flags

// A str as the module reads it: the first byte of its UTF-8 form, refused
// when it has none.
FlagVerdict verdict_of_object(PyObject* object) {
    if (object == nullptr || !PyUnicode_Check(object)) return FlagVerdict::refused;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(object, &size);
    if (text == nullptr) {
        PyErr_Clear();
        return FlagVerdict::refused;
    }
    return python::flag_verdict(text, static_cast<std::size_t>(size));
}

// UCS-4 text as the module reads the str NumPy makes of it: its first code
// point decides, and a lone surrogate anywhere leaves it without a UTF-8
// form (the interpreter's encoder writes code points beyond U+10FFFF, which
// NumPy's text can hold, without complaint).
template <class Unit>
FlagVerdict ucs4_verdict(Unit&& unit, std::size_t length) {
    if (length == 0) return FlagVerdict::refused;
    const FlagVerdict verdict = python::verdict_of_first(unit(0));
    if (verdict == FlagVerdict::refused) return verdict;
    for (std::size_t i = 1; i < length; ++i) {
        const std::uint32_t c = unit(i);
        if (c >= 0xD800 && c <= 0xDFFF) return FlagVerdict::refused;
    }
    return verdict;
}

void set_kinds_operand(Chain& chain, Operand& op, std::uint8_t* kinds) {
    op.data = reinterpret_cast<const char*>(kinds);
    contiguous_strides(op.ndim, op.shape, 1, op.strides);
    (void)chain;
}

// Judges a str (UCS-4) array; the GIL is let go for a long one. The first
// refused element's text is copied as judged, so that its error shows the
// text that was refused even if another thread rewrites the array.
void judge_ucs4(Chain& chain, const Operand& op, std::ptrdiff_t itemsize, bool swapped,
                std::uint8_t* kinds) {
    const std::size_t width = static_cast<std::size_t>(itemsize) / 4;
    std::ptrdiff_t refused = -1;
    std::uint32_t narrow[16];
    std::vector<std::uint32_t> wide;
    if (width > std::size(narrow)) wide.resize(width);
    std::uint32_t* const copy = width > std::size(narrow) ? wide.data() : narrow;
    std::vector<std::uint32_t> first;
    auto judge = [&]() {
        for_each_element(op, [&](const char* at, std::ptrdiff_t i) {
            std::memcpy(copy, at, width * 4);
            if (swapped) {
                for (std::size_t k = 0; k < width; ++k) {
                    const std::uint32_t c = copy[k];
                    copy[k] = (c >> 24) | ((c >> 8) & 0xFF00) | ((c << 8) & 0xFF0000) | (c << 24);
                }
            }
            std::size_t length = width;
            while (length > 0 && copy[length - 1] == 0) --length;
            const FlagVerdict verdict = ucs4_verdict([&](std::size_t k) { return copy[k]; }, length);
            kinds[i] = static_cast<std::uint8_t>(verdict);
            if (verdict == FlagVerdict::refused && refused < 0) {
                refused = i;
                try {
                    first.assign(copy, copy + length);
                } catch (const std::bad_alloc&) {
                    first.clear();  // shown from NumPy's reading of the array instead
                }
            }
        });
    };
    if (op.size() >= 4096) {
        PyThreadState* state = PyEval_SaveThread();
        judge();
        PyEval_RestoreThread(state);
    } else {
        judge();
    }
    if (refused >= 0) {
        chain.refusal.position = refused;
        chain.refusal.units = std::move(first);
    }
}

// Judges an object array: a column repeats the same few str objects, so a
// verdict is remembered by the object's address for the rest of the call.
void judge_objects(Chain& chain, const Operand& op, std::uint8_t* kinds) {
    struct Entry {
        PyObject* object = nullptr;
        FlagVerdict verdict = FlagVerdict::refused;
    };
    Entry cache[64];
    std::ptrdiff_t refused = -1;
    PyObject* element = nullptr;
    for_each_element(op, [&](const char* at, std::ptrdiff_t i) {
        PyObject* object;
        std::memcpy(&object, at, sizeof object);
        Entry& entry = cache[(reinterpret_cast<std::uintptr_t>(object) >> 4) & 63];
        if (entry.object != object || object == nullptr) entry = {object, verdict_of_object(object)};
        kinds[i] = static_cast<std::uint8_t>(entry.verdict);
        if (entry.verdict == FlagVerdict::refused && refused < 0) {
            refused = i;
            element = object == nullptr ? Py_None : object;
        }
    });
    if (refused >= 0) {
        chain.refusal.position = refused;
        Py_INCREF(element);
        chain.refusal.element = element;
    }
}

bool flag_array(Chain& chain, Operand& op, PyObject* value) {
    if (is_masked(value) && !unmask(chain, op, value)) return false;
    auto* array = reinterpret_cast<PyArrayObject*>(value);
    Operand view;
    take_array(view, array);
    op.ndim = view.ndim;
    std::memcpy(op.shape, view.shape, sizeof op.shape);
    const std::ptrdiff_t n = view.size();
    std::uint8_t* kinds = chain.new_bytes(n, false);
    if (kinds == nullptr) return false;
    Py_INCREF(value);
    if (!chain.hold(value)) return false;
    const int type = PyArray_TYPE(array);
    const char kind = PyArray_DESCR(array)->kind;
    if (type == NPY_UNICODE) {
        judge_ucs4(chain, view, PyArray_ITEMSIZE(array), !PyArray_ISNOTSWAPPED(array), kinds);
        chain.refusal.array = value;
    } else if (type == NPY_OBJECT) {
        judge_objects(chain, view, kinds);
    } else if (kind == 'T') {
        // NumPy's variable-width text. Only its first character counts, and
        // it holds no lone surrogate: without missing values it is judged
        // as one character each; with them, as the objects NumPy gives.
        PyObject* dtype = reinterpret_cast<PyObject*>(PyArray_DESCR(array));
        const int has_missing = PyObject_HasAttrString(dtype, "na_object");
        PyObject* judged = has_missing ? PyObject_CallMethod(value, "astype", "s", "O")
                                       : PyObject_CallMethod(value, "astype", "s", "U1");
        if (judged == nullptr || !chain.hold(judged)) return false;
        if (!PyArray_Check(judged)) {
            PyErr_SetString(PyExc_TypeError, "flag: NumPy's text did not convert");
            return false;
        }
        Operand converted;
        take_array(converted, reinterpret_cast<PyArrayObject*>(judged));
        if (has_missing) {
            judge_objects(chain, converted, kinds);
        } else {
            judge_ucs4(chain, converted, 4, false, kinds);
            chain.refusal.units.clear();
        }
        chain.refusal.array = value;
    } else {
        // No element is a str: bytes, numbers, dates...
        std::memset(kinds, static_cast<int>(FlagVerdict::refused), static_cast<std::size_t>(n));
        if (n > 0) chain.refusal.position = 0;
        chain.refusal.array = value;
    }
    if (op.missing != nullptr) {
        // A masked flag is a missing one: refused, shown as None.
        Operand mask;
        mask.ndim = op.ndim;
        std::memcpy(mask.shape, op.shape, sizeof mask.shape);
        mask.data = reinterpret_cast<const char*>(op.missing);
        std::memcpy(mask.strides, op.missing_strides, sizeof mask.strides);
        std::ptrdiff_t first = -1;
        for_each_element(mask, [&](const char* at, std::ptrdiff_t i) {
            if (*at != 0) {
                kinds[i] = static_cast<std::uint8_t>(FlagVerdict::refused);
                if (first < 0) first = i;
            }
        });
        if (first >= 0 && (chain.refusal.position < 0 || first < chain.refusal.position)) {
            chain.refusal.position = first;
            chain.refusal.units.clear();
            chain.refusal.array = nullptr;
            Py_XDECREF(chain.refusal.element);
            Py_INCREF(Py_None);
            chain.refusal.element = Py_None;
        }
        op.missing = nullptr;  // refused, not missing
    }
    set_kinds_operand(chain, op, kinds);
    return true;
}

// A flat list or tuple of single flags (str, bytes, bytearray, numbers,
// None); false with no error for anything nested, for NumPy's conversion.
bool flat_flags(Chain& chain, Operand& op, PyObject* value) {
    const Items items{value, PyList_Check(value) != 0};
    const Py_ssize_t n = items.size();
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = items[i];
        if (!PyUnicode_Check(item) && !PyBytes_Check(item) && !PyByteArray_Check(item) &&
            !PyFloat_Check(item) && !PyLong_Check(item) && item != Py_None) {
            return false;
        }
    }
    std::uint8_t* kinds = chain.new_bytes(n, false);
    if (kinds == nullptr) return false;
    Py_INCREF(value);
    if (!chain.hold(value)) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const FlagVerdict verdict = verdict_of_object(items[i]);
        kinds[i] = static_cast<std::uint8_t>(verdict);
        if (verdict == FlagVerdict::refused && chain.refusal.position < 0) {
            chain.refusal.position = i;
            Py_INCREF(items[i]);
            chain.refusal.element = items[i];
        }
    }
    op.ndim = 1;
    op.shape[0] = n;
    set_kinds_operand(chain, op, kinds);
    return true;
}

bool arrow_flags(Chain& chain, Operand& op, const arrow::Column& column) {
    std::uint8_t* kinds = chain.new_bytes(column.length, false);
    if (kinds == nullptr) return false;
    const int64_t refused = arrow::judge_flags(column, "flag", kinds);
    if (refused == -2) return false;
    if (refused >= 0) {
        chain.refusal.position = static_cast<std::ptrdiff_t>(refused);
        chain.refusal.column = &column;
    }
    op.ndim = 1;
    op.shape[0] = column.length;
    set_kinds_operand(chain, op, kinds);
    return true;
}

// Kinds the caller judged (a categorical column's, from its categories).
bool prejudged_kinds(Chain& chain, Operand& op, PyObject* kinds) {
    if (!PyArray_Check(kinds) || PyArray_TYPE(reinterpret_cast<PyArrayObject*>(kinds)) != NPY_UINT8) {
        PyErr_SetString(PyExc_TypeError, "kinds must be a uint8 array");
        return false;
    }
    Py_INCREF(kinds);
    if (!chain.hold(kinds)) return false;
    take_array(op, reinterpret_cast<PyArrayObject*>(kinds));
    for_each_element(op, [&](const char* at, std::ptrdiff_t i) {
        if (*at > 1 && chain.refusal.position < 0) chain.refusal.position = i;
    });
    return true;
}

bool single_flag(Chain& chain, Operand& op, PyObject* value) {
    const FlagVerdict verdict = verdict_of_object(value);
    chain.single_kind = static_cast<std::uint8_t>(verdict);
    op.ndim = 0;
    op.data = reinterpret_cast<const char*>(&chain.single_kind);
    if (verdict == FlagVerdict::refused) {
        chain.refusal.position = 0;
        chain.refusal.single = true;
        Py_INCREF(value);
        chain.refusal.element = value;
    }
    return true;
}

bool convert_flag(Chain& chain, Operand& op, PyObject* value, PyObject* prejudged) {
    if (prejudged != nullptr && prejudged != Py_None) return prejudged_kinds(chain, op, prejudged);
    if (PyArray_CheckExact(value)) return flag_array(chain, op, value);
    if (PyUnicode_Check(value)) return single_flag(chain, op, value);
    if (PyArray_Check(value)) return flag_array(chain, op, value);
    if (PyList_Check(value) || PyTuple_Check(value)) {
        if (flat_flags(chain, op, value)) return true;
        if (PyErr_Occurred()) return false;
    } else if (PyBytes_Check(value) || PyByteArray_Check(value) || PyFloat_Check(value) ||
               PyLong_Check(value) || value == Py_None || is_numpy_scalar(value)) {
        return single_flag(chain, op, value);  // refused as the module refuses it
    } else {
        bool ok = true;
        if (const arrow::Column* column = arrow_column(chain, value, "flag", ok)) {
            return arrow_flags(chain, op, *column);
        }
        if (!ok) return false;
    }
    // As the objects given: NumPy would make text of numbers and bytes.
    PyObject* objects = PyArray_FromAny(value, PyArray_DescrFromType(NPY_OBJECT), 0, 0, 0, nullptr);
    if (objects == nullptr) {
        name_pending_error("flag");
        return false;
    }
    if (!chain.hold(objects)) return false;
    return flag_array(chain, op, objects);
}

// ------------------------------------------------------------------ requests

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

int output_count(const Chain& chain) {
    return chain.mode == Mode::greeks ? chain.quantity_count
           : chain.mode == Mode::implied ? 1
                                         : 1 + chain.quantity_count;
}

// ------------------------------------------------------------------ broadcast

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

// ------------------------------------------------------------------ refused flags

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
        Py_DECREF(element);
        if (chain.size > 0) {
            add_note(error, refusal_note(chain, flag, labels, partition, offset));
            if (PyErr_Occurred()) {
                Py_DECREF(error);
                return false;
            }
        }
        PyErr_SetRaisedException(error);
        return false;
    }
}

// ------------------------------------------------------------------ prepare

// Converts the inputs (values[i] for parameter i), broadcasts them and
// raises a refused flag. `prejudged` is the flag's kinds when the caller
// judged them, `lookup` the caller's lookup of a flag's element.
bool prepare_chain(Chain& chain, PyObject* const* values, PyObject* prejudged, PyObject* lookup,
                   PyObject* labels, PyObject* partition, PyObject* offset) {
    chain.lookup = lookup;
    chain.kinds_array = prejudged;
    for (int i = 0; i < chain.count; ++i) {
        Operand& op = chain.operands[i];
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

// ------------------------------------------------------------------ threads

PyObject* default_threads() {
    PyObject* module = PyImport_ImportModule("strikeline._evaluate");
    if (module == nullptr) return nullptr;
    PyObject* count = PyObject_CallMethod(module, "_default_threads", nullptr);
    Py_DECREF(module);
    return count;
}

[[gnu::cold, gnu::noinline]] void raise_threads(PyObject* threads, bool type_error) {
    if (type_error) {
        raise_type_name("threads must be a positive integer or None, not '%s%U'", "", threads);
    } else {
        PyErr_Format(PyExc_ValueError, "threads must be a positive integer or None, not %S", threads);
    }
}

// The threads a pass over `work` quantity-elements uses: `threads` when
// given; by default the machine's cores (or STRIKELINE_NUM_THREADS) when the
// work is large enough to pay, one below that. Never more than kMaxThreads.
// -1 with an exception set.
int thread_count(PyObject* threads, long long work) {
    if (threads == nullptr || threads == Py_None) {
        const char* text = std::getenv("STRIKELINE_NUM_THREADS");
        bool blank = true;
        for (const char* c = text; c != nullptr && *c != '\0' && blank; ++c) {
            blank = *c == ' ' || (*c >= '\t' && *c <= '\r');
        }
        if (blank && work < kThreadedWork) return 1;
        PyObject* count = default_threads();  // read, and checked, whatever the work
        if (count == nullptr) return -1;
        const long long n = PyLong_AsLongLong(count);
        Py_DECREF(count);
        if (n == -1 && PyErr_Occurred()) return -1;
        if (work < kThreadedWork) return 1;
        return static_cast<int>(std::clamp<long long>(n, 1, kMaxThreads));
    }
    const bool integer = (PyLong_Check(threads) && !PyBool_Check(threads)) ||
                         PyArray_IsScalar(threads, Integer);
    if (!integer) {
        raise_threads(threads, true);
        return -1;
    }
    PyObject* whole = PyNumber_Index(threads);
    if (whole == nullptr) return -1;
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(whole, &overflow);
    Py_DECREF(whole);
    if (n == -1 && PyErr_Occurred()) return -1;
    if (overflow < 0 || (overflow == 0 && n < 1)) {
        raise_threads(threads, false);
        return -1;
    }
    return overflow > 0 ? kMaxThreads : static_cast<int>(std::min<long long>(n, kMaxThreads));
}

// ------------------------------------------------------------------ the pass

// Whether the calling thread is the interpreter's main thread, the one
// that receives signals.
bool on_main_thread() {
    PyObject* threading = PyImport_ImportModule("threading");
    PyObject* main = threading == nullptr ? nullptr : PyObject_CallMethod(threading, "main_thread", nullptr);
    Py_XDECREF(threading);
    PyObject* ident = main == nullptr ? nullptr : PyObject_GetAttrString(main, "ident");
    Py_XDECREF(main);
    const unsigned long value = ident == nullptr ? 0 : PyLong_AsUnsignedLong(ident);
    Py_XDECREF(ident);
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return value == PyThread_get_thread_ident();
}

// Asked by a watched pass: takes the lock back for the interpreter's
// signal handlers; a handler's exception (KeyboardInterrupt) stops the pass
// and stays set.
struct SignalWatch {
    PyThreadState* state = nullptr;
    bool raised = false;
};

bool keep_going(void* context) noexcept {
    auto& watch = *static_cast<SignalWatch*>(context);
    PyEval_RestoreThread(watch.state);
    const int failed = PyErr_CheckSignals();
    watch.state = PyEval_SaveThread();
    if (failed != 0) watch.raised = true;
    return failed == 0;
}

// Sets every result of the elements that an operand leaves missing to NaN.
void apply_missing(const Chain& chain, const Operand& op, double* const* outputs, int outputs_count) {
    // The mask's steps over the chain's shape (0 where it broadcasts).
    std::ptrdiff_t steps[kMaxDims] = {};
    for (int d = 0; d < op.ndim; ++d) {
        const int to = chain.ndim - op.ndim + d;
        steps[to] = op.shape[d] == 1 ? 0 : op.missing_strides[d];
    }
    npy_intp index[kMaxDims] = {};
    const std::uint8_t* at = op.missing;
    for (std::ptrdiff_t i = 0; i < chain.size; ++i) {
        if (*at != 0) {
            for (int o = 0; o < outputs_count; ++o) outputs[o][i] = python::kStandardNaN;
        }
        for (int d = chain.ndim - 1; d >= 0; --d) {
            at += steps[d];
            if (++index[d] < chain.shape[d]) break;
            at -= steps[d] * chain.shape[d];
            index[d] = 0;
        }
    }
}

// The tile room of a pass on one thread, kept by each calling thread
// between its calls (one tile, some 70 KB: allocating and freeing it each
// time would cost a small chain's call much of its time). Null when there
// is no memory for it.
double* scratch_for(std::size_t doubles) {
    thread_local std::unique_ptr<double[]> room;
    thread_local std::size_t size = 0;
    if (size < doubles) {
        room.reset(new (std::nothrow) double[doubles]);
        size = room == nullptr ? 0 : doubles;
    }
    return room.get();
}

// Allocates the outputs, makes the pass and returns (block, outputs): the
// block of every result, (outputs,) + shape (or (outputs, size) when that
// would pass NumPy's most dimensions), and a tuple of each output's array
// of the chain's shape, a view of its row. Null with an exception set.
PyObject* run_chain_of(Chain& chain, PyObject* threads_argument) {
    const int outputs_count = output_count(chain);
    const bool solving = chain.mode != Mode::greeks;
    const long long work = static_cast<long long>(chain.size) *
                           (kImpliedWeight * (solving ? 1 : 0) + chain.quantity_count);
    const int threads = thread_count(threads_argument, work);
    if (threads < 0) return nullptr;

    npy_intp dims[kMaxDims + 1];
    int block_ndim;
    dims[0] = outputs_count;
    if (chain.ndim + 1 <= numpy_max_dims()) {
        block_ndim = chain.ndim + 1;
        for (int d = 0; d < chain.ndim; ++d) dims[d + 1] = chain.shape[d];
    } else {
        block_ndim = 2;
        dims[1] = chain.size;
    }
    PyObject* block = PyArray_SimpleNew(block_ndim, dims, NPY_DOUBLE);
    if (block == nullptr) return nullptr;
    auto* base = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(block)));
    PyObject* views = PyTuple_New(outputs_count);
    double* outputs[python::kChainQuantityCount + 1] = {};
    for (int o = 0; views != nullptr && o < outputs_count; ++o) {
        outputs[o] = base + static_cast<std::ptrdiff_t>(o) * chain.size;
        Py_INCREF(reinterpret_cast<PyObject*>(g_float64));  // the constructor takes it
        PyObject* view = PyArray_NewFromDescr(&PyArray_Type, g_float64, chain.ndim, chain.shape,
                                              nullptr, outputs[o], NPY_ARRAY_CARRAY, nullptr);
        Py_INCREF(block);
        if (view == nullptr ||
            PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(view), block) < 0) {
            if (view == nullptr) Py_DECREF(block);
            Py_XDECREF(view);
            Py_CLEAR(views);
            break;
        }
        PyTuple_SetItem(views, o, view);
    }
    if (views == nullptr) {
        Py_DECREF(block);
        return nullptr;
    }

    if (chain.size > 0 && outputs_count > 0) {
        Layout layout;
        layout.ndim = chain.ndim;
        for (int d = 0; d < chain.ndim; ++d) layout.shape[d] = chain.shape[d];
        for (int i = 0; i < chain.count; ++i) {
            const Operand& op = chain.operands[i];
            const int input = chain.inputs[i];
            layout.data[input] = op.data;
            for (int d = 0; d < op.ndim; ++d) {
                const int to = chain.ndim - op.ndim + d;
                layout.strides[input][to] = op.shape[d] == 1 ? 0 : op.strides[d];
            }
            if (!op.pieces.empty()) {
                layout.pieces[input] = op.pieces.data();
                layout.piece_count[input] = static_cast<std::ptrdiff_t>(op.pieces.size());
            }
        }
        coalesce(layout);
        const int used = threads_for(layout, threads);
        const bool watched = work >= kWatchedWork && on_main_thread();
        // One thread's room is kept by the calling thread; several threads'
        // is made for the pass, as is a watched pass's (a signal handler run
        // meanwhile on this thread may make a pass of its own).
        const std::size_t room = scratch_per_thread(chain.plan) * static_cast<std::size_t>(used);
        const bool own_room = used > 1 || watched;
        std::unique_ptr<double[]> made(own_room ? new (std::nothrow) double[room] : nullptr);
        double* scratch = own_room ? made.get() : scratch_for(room);
        if (scratch == nullptr) {
            Py_DECREF(views);
            Py_DECREF(block);
            return PyErr_NoMemory();
        }
        SignalWatch signals;
        Watch watch;
        watch.keep_going = keep_going;
        watch.context = &signals;
        watch.every = kWatchEvery;
        signals.state = PyEval_SaveThread();
        const int computed = run_chain(layout, chain.plan, outputs, scratch, used,
                                       watched ? &watch : nullptr);
        if (computed > 0) {
            // Set after the pass, as a missing input need not give NaN (a
            // zero premium's implied volatility is 1e-6).
            for (int i = 0; i < chain.count; ++i) {
                if (chain.operands[i].missing != nullptr) {
                    apply_missing(chain, chain.operands[i], outputs, outputs_count);
                }
            }
        }
        PyEval_RestoreThread(signals.state);
        if (computed == 0) {  // stopped: nothing half done leaves
            Py_DECREF(views);
            Py_DECREF(block);
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "the pass was stopped");
            return nullptr;
        }
    }
    PyObject* pair = PyTuple_New(2);
    if (pair == nullptr) {
        Py_DECREF(views);
        Py_DECREF(block);
        return nullptr;
    }
    PyTuple_SetItem(pair, 0, block);
    PyTuple_SetItem(pair, 1, views);
    return pair;
}

// ------------------------------------------------------------------ Python: prepared chains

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

PyObject* prepared_run(PyObject* self, PyObject* threads) {
    return run_chain_of(*reinterpret_cast<PreparedObject*>(self)->chain, threads);
}

PyMethodDef g_prepared_methods[] = {
    {"run", prepared_run, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_prepared_getset[] = {
    {"shape", prepared_shape, nullptr, nullptr, nullptr},
    {"names", prepared_names, nullptr, nullptr, nullptr},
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

// Sets the request of a chain: model, road and quantities.
bool request(Chain& chain, PyObject* model, PyObject* road, PyObject* quantities) {
    if (!model_of(model, chain.model)) {
        PyErr_SetString(PyExc_ValueError, "unknown model");
        return false;
    }
    if (!mode_of(road, chain.mode)) {
        PyErr_SetString(PyExc_ValueError, "the road must be 'greeks', 'implied' or 'quotes'");
        return false;
    }
    if (chain.mode == Mode::implied) {
        chain.quantity_count = 0;
    } else if (!quantities_of(quantities, chain)) {
        PyErr_SetString(PyExc_ValueError, "unknown quantities");
        return false;
    }
    chain.plan = plan_for(chain.model, chain.requested.data(), chain.quantity_count, chain.mode);
    set_inputs(chain);
    return true;
}

// prepare(model, road, quantities, values, labels, partition, offset,
// lookup, kinds): a Prepared chain, with `shape`, `names` (of its outputs,
// in order) and run(threads) -> (block, outputs).
PyObject* prepare(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 9) {
        PyErr_SetString(PyExc_TypeError, "prepare takes 9 arguments");
        return nullptr;
    }
    if (!ensure_array_api()) return nullptr;
    std::unique_ptr<Chain> chain(new (std::nothrow) Chain);
    if (chain == nullptr) return PyErr_NoMemory();
    if (!request(*chain, args[0], args[1], args[2])) return nullptr;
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

// ------------------------------------------------------------------ the quick entry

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
// or a tuple. NotImplemented, before anything is read, when the call needs
// the package's Python side: a column of data, a Dask or pandas input, an
// unknown or missing name, a bad model or quantity (whose messages the
// Python side writes).
PyObject* quick_call(bool implied, PyObject* model, PyObject* quantities, PyObject* threads,
                     PyObject* const* keys, PyObject* const* values, Py_ssize_t count) {
    Chain chain;
    if (!model_of(model, chain.model)) Py_RETURN_NOTIMPLEMENTED;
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
    if (!ensure_array_api()) return nullptr;
    for (int i = 0; i < chain.count; ++i) {
        if (!plain(bound[i])) Py_RETURN_NOTIMPLEMENTED;
    }
    chain.plan = plan_for(chain.model, chain.requested.data(), chain.quantity_count, chain.mode);
    if (!prepare_chain(chain, bound, nullptr, nullptr, nullptr, nullptr, nullptr)) return nullptr;
    PyObject* pair = run_chain_of(chain, threads);
    return pair == nullptr ? nullptr : box(chain, pair);
}

// chain(implied, model, quantities, threads, inputs): quick_call on a dict
// of inputs.
PyObject* quick(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 5 || !PyDict_Check(args[4])) Py_RETURN_NOTIMPLEMENTED;
    const Py_ssize_t count = PyDict_Size(args[4]);
    if (count > static_cast<Py_ssize_t>(kMaxParams)) Py_RETURN_NOTIMPLEMENTED;
    PyObject* keys[kMaxParams];
    PyObject* values[kMaxParams];
    Py_ssize_t at = 0, k = 0;
    PyObject *key, *value;
    while (k < count && PyDict_Next(args[4], &at, &key, &value)) {
        keys[k] = key;
        values[k++] = value;
    }
    return quick_call(PyObject_IsTrue(args[0]) == 1, args[1], args[2], args[3], keys, values, k);
}

// ------------------------------------------------------------------ the public calls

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
                                      own[kThreads] == nullptr ? Py_None : own[kThreads], keys,
                                      values, count);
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

PyObject* arrow_table(PyObject*, PyObject* producer) { return arrow::new_table(producer); }

}  // namespace

PyMethodDef g_door_methods[] = {
    {"chain", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(quick)), METH_FASTCALL, nullptr},
    {"prepare", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(prepare)), METH_FASTCALL, nullptr},
    {"flag_kinds", flag_kinds, METH_O, nullptr},
    {"arrow_table", arrow_table, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

bool add_door(PyObject* module) {
    if (!make_names()) return false;
    make_inputs();
    g_entry_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&g_entry_spec));
    if (g_entry_type == nullptr ||
        PyModule_AddObjectRef(module, "Entry", reinterpret_cast<PyObject*>(g_entry_type)) < 0) {
        return false;
    }
    g_prepared_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&g_prepared_spec));
    if (g_prepared_type == nullptr) return false;
    if (PyModule_AddObjectRef(module, "Prepared", reinterpret_cast<PyObject*>(g_prepared_type)) < 0) {
        return false;
    }
    if (!arrow::add_types(module)) return false;
    return PyModule_AddIntConstant(module, "MAX_THREADS", kMaxThreads) == 0 &&
           PyModule_AddIntConstant(module, "THREADED_WORK", kThreadedWork) == 0 &&
           PyModule_AddIntConstant(module, "IMPLIED_WEIGHT", kImpliedWeight) == 0;
}

void forget_door() noexcept {
    python::forget_array_api_table();
    for (PyObject*& key : g_keys) key = nullptr;
    for (PyObject*& name : g_input_names) name = nullptr;
    for (PyObject*& name : g_entry_names) name = nullptr;
    g_numpy_ma_name = nullptr;
    g_pandas_name = nullptr;
    g_prepared_type = nullptr;
    g_entry_type = nullptr;
}

}  // namespace strikeline::engine
