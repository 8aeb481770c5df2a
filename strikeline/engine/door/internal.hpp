// What the files of the chain's door share: the chain converted at the
// door (Chain, its Operands, the first refused flag), the door's constants
// and kept objects, NumPy's C interface, and the functions one file calls in
// another. Everything here lives in strikeline::engine::door; what a file
// keeps to itself stays in its anonymous namespace.
//
// The files, by job:
//   door.cpp      the module's functions and types added, what the door
//                 keeps between calls (NumPy's interface, interned names)
//   chain.cpp     a request (model, road, quantities), its inputs bound in
//                 parameter order, converted, broadcast
//   operands.cpp  an input as an array of its own shape: masked arrays,
//                 pandas objects told apart, Arrow columns taken
//   numbers.cpp   numbers read: floats, ints, objects, lists, NumPy dtypes,
//                 Arrow columns
//   flags.cpp     flags judged: str, text arrays, objects, Arrow text
//   errors.cpp    every message the door writes, the refused flag's error
//                 with its row or element
//   threads.cpp   how many threads a pass takes, Ctrl-C during a pass
//   run.cpp       the outputs allocated and the pass made, the lock
//                 released
//   out.cpp       results into the caller's arrays (out=), checked
//   prepared.cpp  the Prepared type: a chain converted for the package's
//                 Python side
//   entry.cpp     the Entry type: chain.greeks and chain.implied_volatility
//                 bound in C, and their quick way
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// NumPy's C interface, one table for the whole module under one name:
// door.cpp defines and fetches it (strikeline/python/numpy_interface.hpp),
// every other file of the door declares it. The same NumPy versions as
// there.
#define PY_ARRAY_UNIQUE_SYMBOL strikeline_engine_array_api
#ifndef STRIKELINE_DOOR_FETCHES_NUMPY
#define NO_IMPORT_ARRAY
#endif
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define NPY_TARGET_VERSION NPY_1_25_API_VERSION
#include <numpy/ndarrayobject.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <vector>

#include "../arrow.hpp"
#include "../chain_pass.hpp"
#include "strikeline/python/flag_rule.hpp"
#include "strikeline/python/function_table.hpp"

namespace strikeline::engine::door {

using python::FlagVerdict;
using python::kMaxParams;

// ------------------------------------------------------------------ constants

// The most threads a call starts, whatever it is asked for.
inline constexpr int kMaxThreads = 256;
// Work below which a second thread does not pay, in quantity-elements (an
// element of the implied volatility counts as ten: it costs about ten
// sensitivities). Starting and joining a thread costs some tens of
// microseconds; measured on two cores, a second thread took 0.7 to 0.8 of
// one thread's time at 2,500 options for one quantity, at 2,500 for the
// common four and at 1,000 for the implied volatility, and broke even below.
inline constexpr long long kThreadedWork = 10'000;
inline constexpr long long kImpliedWeight = 10;
// Work from which a pass called on the main thread is watched for signals:
// its calling thread waits for helper threads and answers Ctrl-C between
// their blocks. Below it a pass ends within some tens of milliseconds even on
// a slow machine, and starting a helper would cost more than it is worth.
inline constexpr long long kWatchedWork = 1LL << 20;
// How often a watched pass asks for signals.
inline constexpr std::chrono::milliseconds kWatchEvery{50};

// The most dimensions an array of the running NumPy may have.
inline int numpy_max_dims() { return PyArray_RUNTIME_VERSION >= NPY_2_0_API_VERSION ? 64 : 32; }

// ------------------------------------------------------------------ kept objects (door.cpp)

// NumPy's interface, fetched on first use; false with an exception set when
// it cannot be.
bool ensure_array_api() noexcept;
// The float64 descriptor, kept with the interface.
PyArray_Descr* float64() noexcept;

// Quantity keys and a few names, made once.
extern PyObject* g_keys[python::kChainQuantityCount];
extern PyObject* g_numpy_ma_name;
extern PyObject* g_pandas_name;
// The public calls' own parameters.
enum EntryName { kModel, kQuantities, kData, kAsFrame, kThreads, kSolver, kOut };
inline constexpr const char* kEntryNames[] = {"model",   "quantities", "data", "as_frame",
                                              "threads", "solver",     "out"};
extern PyObject* g_entry_names[std::size(kEntryNames)];

// The interned name of an input, by its text; null for no input's.
PyObject* input_name_object(const char* name);

// The attribute `name` of module `module` when that module has been
// imported (a new reference), else null; no error either way.
PyObject* loaded(PyObject* module, const char* name);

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

inline void contiguous_strides(int ndim, const npy_intp* shape, std::ptrdiff_t item,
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

// The bytes [lo, hi) that an array spans in memory; lo == hi when it has
// no element.
struct Span {
    std::uintptr_t lo = 0;
    std::uintptr_t hi = 0;
};

// A chain converted at the door: its request, its operands, and everything
// they need kept alive until the pass is over.
struct Chain {
    Model model = Model::bs;
    Mode mode = Mode::greeks;
    Solver solver = Solver::newton;  // the implied volatility's, off the Greeks road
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
    Span given[kMaxParams] = {};      // each input's NumPy array as given
    PyObject* labels = nullptr;  // borrowed: the rows' labels, for messages
    // Borrowed, for messages too: the partition of a larger frame that the
    // rows are, and the index of the first element of a larger chain that
    // this one is a block of (a tuple, one item a dimension).
    PyObject* partition = nullptr;
    PyObject* offset = nullptr;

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
inline void take_array(Operand& op, PyArrayObject* array) {
    op.ndim = PyArray_NDIM(array);
    op.data = static_cast<const char*>(PyArray_DATA(array));
    for (int d = 0; d < op.ndim; ++d) {
        op.shape[d] = PyArray_DIM(array, d);
        op.strides[d] = PyArray_STRIDE(array, d);
    }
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

// The items of a list or tuple, borrowed.
struct Items {
    PyObject* sequence;
    bool list;
    Py_ssize_t size() const { return list ? PyList_Size(sequence) : PyTuple_Size(sequence); }
    PyObject* operator[](Py_ssize_t i) const {
        return list ? PyList_GetItem(sequence, i) : PyTuple_GetItem(sequence, i);
    }
};

inline bool is_numpy_scalar(PyObject* value) { return PyArray_IsScalar(value, Generic); }

// The outputs of a chain's road: its quantities, the implied volatility
// alone, or both.
inline int output_count(const Chain& chain) {
    return chain.mode == Mode::greeks ? chain.quantity_count
           : chain.mode == Mode::implied ? 1
                                         : 1 + chain.quantity_count;
}

// ------------------------------------------------------------------ operands.cpp

// Whether a value is a NumPy masked array (numpy.ma imported, an instance).
bool is_masked(PyObject* value);
// A masked array's data (a plain array) and, when some element is masked,
// its mask as the operand's missing elements.
bool unmask(Chain& chain, Operand& op, PyObject*& value, const char* name);
// An Arrow column of the input: an ArrowColumn of a table taken as data, or
// any Arrow producer given on its own. Null when `value` is neither; false
// in `ok` with an exception set on failure.
const arrow::Column* arrow_column(Chain& chain, PyObject* value, const char* name, bool& ok);

// ------------------------------------------------------------------ numbers.cpp

// One numeric input, by what it is; `scalar` holds a single number's value.
bool convert_number(Chain& chain, Operand& op, PyObject* value, const char* name, double& scalar);

// ------------------------------------------------------------------ flags.cpp

// A str as the module reads it: the first byte of its UTF-8 form, refused
// when it has none.
FlagVerdict verdict_of_object(PyObject* object);
// The flag input as kinds (one byte each); `prejudged`, when not None, is
// kinds the caller judged. A refused flag is recorded in chain.refusal.
bool convert_flag(Chain& chain, Operand& op, PyObject* value, PyObject* prejudged);

// ------------------------------------------------------------------ chain.cpp

// The inputs of every model and road, made once.
void make_inputs();
bool model_of(PyObject* name, Model& model);
// The quantities of a request: None for all sixteen, one str, or a list or
// tuple of str, repeats dropped; false when anything else is asked for.
bool quantities_of(PyObject* value, Chain& chain);
// The chain's inputs for its model and road.
void set_inputs(Chain& chain);
// The implied volatility's solver by its name, "newton" or "householder";
// false for anything else.
bool solver_of(PyObject* name, Solver& solver);
// Sets the request of a chain: model, road, quantities and solver (null
// for the module's own).
bool request(Chain& chain, PyObject* model, PyObject* road, PyObject* quantities,
             PyObject* solver);
PyObject* shape_tuple(int ndim, const npy_intp* shape);
// Converts the inputs (values[i] for parameter i), broadcasts them and
// raises a refused flag. `prejudged` is the flag's kinds when the caller
// judged them, `lookup` the caller's lookup of a flag's element.
bool prepare_chain(Chain& chain, PyObject* const* values, PyObject* prejudged, PyObject* lookup,
                   PyObject* labels, PyObject* partition, PyObject* offset);

// ------------------------------------------------------------------ errors.cpp

[[gnu::cold, gnu::noinline]] void raise_type_name(const char* format, const char* name,
                                                  PyObject* value);
// The pending error as the same kind of error with the argument's name in
// front of its message.
[[gnu::cold, gnu::noinline]] void name_pending_error(const char* name);
[[gnu::cold, gnu::noinline]] void raise_not_real(const char* name, PyArrayObject* array);
[[gnu::cold, gnu::noinline]] void raise_not_number(const char* name, PyObject* element);
// The same for element `position` (flat) of an operand, with its place
// (its row's label, or its index) after the value; and the pending error of
// such an element named, with a note of its place.
[[gnu::cold, gnu::noinline]] void raise_not_number_at(const Chain& chain, const Operand& op,
                                                      const char* name, PyObject* element,
                                                      std::ptrdiff_t position);
[[gnu::cold, gnu::noinline]] void name_pending_error_at(const Chain& chain, const Operand& op,
                                                        const char* name, std::ptrdiff_t position);
// Adds a note to an exception, taking the note's reference (none when null).
void add_note(PyObject* error, PyObject* note);
[[gnu::cold, gnu::noinline]] void raise_broadcast(const Chain& chain);
[[gnu::cold, gnu::noinline]] void raise_threads(PyObject* threads, bool type_error);
// Raises the module's error for the first refused flag with its note;
// false when raised, true when no flag is refused after all.
[[gnu::cold, gnu::noinline]] bool raise_refusal(Chain& chain, PyObject* labels, PyObject* partition,
                                                PyObject* offset);

// ------------------------------------------------------------------ threads.cpp

// The threads a pass over `work` quantity-elements uses; -1 with an
// exception set.
int thread_count(PyObject* threads, long long work);
// Whether the calling thread is the interpreter's main thread.
bool on_main_thread();

// Asked by a watched pass: takes the lock back for the interpreter's
// signal handlers; a handler's exception (KeyboardInterrupt) stops the pass
// and stays set.
struct SignalWatch {
    PyThreadState* state = nullptr;
    bool raised = false;
};
bool keep_going(void* context) noexcept;
// Whether the calling thread is inside a watched pass's signal check: a
// pass started there (by a signal handler) is not watched.
bool in_signal_check() noexcept;

// ------------------------------------------------------------------ run.cpp

// The pass's plan for the chain's request (chain.plan).
void set_plan(Chain& chain);
// Makes the pass and returns (block, outputs), its new outputs; into the
// arrays of `given` (take_out) when set, returning None. Null with an
// exception set.
PyObject* run_chain_of(Chain& chain, PyObject* threads_argument, double* const* given = nullptr);

// ------------------------------------------------------------------ out.cpp

// The bytes a NumPy array spans.
Span span_of(PyArrayObject* array);
// The arrays of `out` (out=), one for each of the chain's outputs in their
// order, checked and held by the chain: their data in `outputs`. False with
// an exception set.
bool take_out(Chain& chain, PyObject* out, double** outputs);

// ------------------------------------------------------------------ prepared.cpp, entry.cpp

// prepare(model, road, quantities, values, labels, partition, offset,
// lookup, kinds) and flag_kinds(flags), functions of the module.
PyObject* prepare(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* flag_kinds(PyObject*, PyObject* flags);
// chain(implied, model, quantities, threads, inputs), a function of the
// module.
PyObject* quick(PyObject*, PyObject* const* args, Py_ssize_t nargs);

// The types, added to the module and forgotten with the interpreter.
bool add_prepared_type(PyObject* module);
bool add_entry_type(PyObject* module);
void forget_prepared_type() noexcept;
void forget_entry_type() noexcept;

}  // namespace strikeline::engine::door
