// The pass itself: the outputs allocated in one block, the chain's layout
// handed to the engine (chain_pass.hpp) with the interpreter lock released,
// on the threads threads.cpp chose and watched for Ctrl-C when long, and the
// results of missing elements set to NaN afterwards.
#include "internal.hpp"

#include <algorithm>

namespace strikeline::engine::door {

namespace {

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

// The outputs in one new block: the block of every result, (outputs,) +
// shape (or (outputs, size) when that would pass NumPy's most dimensions),
// and a tuple of each output's array of the chain's shape, a view of its
// row. False with an exception set.
bool new_outputs(const Chain& chain, int outputs_count, double** outputs, PyObject*& block,
                 PyObject*& views) {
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
    block = PyArray_SimpleNew(block_ndim, dims, NPY_DOUBLE);
    if (block == nullptr) return false;
    auto* base = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(block)));
    views = PyTuple_New(outputs_count);
    for (int o = 0; views != nullptr && o < outputs_count; ++o) {
        outputs[o] = base + static_cast<std::ptrdiff_t>(o) * chain.size;
        Py_INCREF(reinterpret_cast<PyObject*>(float64()));  // the constructor takes it
        PyObject* view = PyArray_NewFromDescr(&PyArray_Type, float64(), chain.ndim, chain.shape,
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
        Py_CLEAR(block);
        return false;
    }
    return true;
}

}  // namespace

void set_plan(Chain& chain) {
    chain.plan = plan_for(chain.model, chain.requested.data(), chain.quantity_count, chain.mode,
                          chain.solver);
}

// Makes the pass into new outputs and returns (block, outputs): the block
// of every result and each output's array (new_outputs); into the caller's
// arrays when `given` holds them (take_out), returning None. Null with an
// exception set.
PyObject* run_chain_of(Chain& chain, PyObject* threads_argument, double* const* given) {
    const int outputs_count = output_count(chain);
    const bool solving = chain.mode != Mode::greeks;
    const long long work = static_cast<long long>(chain.size) *
                           (kImpliedWeight * (solving ? 1 : 0) + chain.quantity_count);
    const int threads = thread_count(threads_argument, work);
    if (threads < 0) return nullptr;

    double* outputs[python::kChainQuantityCount + 1] = {};
    PyObject* block = nullptr;
    PyObject* views = nullptr;
    if (given != nullptr) {
        std::copy(given, given + outputs_count, outputs);
    } else if (!new_outputs(chain, outputs_count, outputs, block, views)) {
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
        const bool watched = work >= kWatchedWork && !in_signal_check() && on_main_thread();
        // One thread's room is kept by the calling thread; several threads'
        // is made for the pass, as is a watched pass's (a signal handler run
        // meanwhile on this thread may make a pass of its own).
        const std::size_t room = scratch_per_thread(chain.plan) * static_cast<std::size_t>(used);
        const bool own_room = used > 1 || watched;
        std::unique_ptr<double[]> made(own_room ? new (std::nothrow) double[room] : nullptr);
        double* scratch = own_room ? made.get() : scratch_for(room);
        if (scratch == nullptr) {
            Py_XDECREF(views);
            Py_XDECREF(block);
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
            Py_XDECREF(views);
            Py_XDECREF(block);
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "the pass was stopped");
            return nullptr;
        }
    }
    if (given != nullptr) Py_RETURN_NONE;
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

}  // namespace strikeline::engine::door
