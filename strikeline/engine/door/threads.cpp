// The threads of a pass and Ctrl-C during one: how many threads a pass
// takes (threads=, STRIKELINE_NUM_THREADS, the work), whether the calling
// thread is the one that receives signals, and the watch that a long pass
// on that thread asks between blocks.
#include "internal.hpp"

#include <algorithm>
#include <cstdlib>

namespace strikeline::engine::door {

namespace {

PyObject* default_threads() {
    PyObject* module = PyImport_ImportModule("strikeline._evaluate");
    if (module == nullptr) return nullptr;
    PyObject* count = PyObject_CallMethod(module, "_default_threads", nullptr);
    Py_DECREF(module);
    return count;
}

}  // namespace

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

namespace {

// Whether this thread is running the signal handlers of a watched pass.
thread_local bool t_checking_signals = false;

}  // namespace

bool in_signal_check() noexcept { return t_checking_signals; }

bool keep_going(void* context) noexcept {
    auto& watch = *static_cast<SignalWatch*>(context);
    PyEval_RestoreThread(watch.state);
    // A handler that makes a pass of its own gets an unwatched one, so that
    // handlers run again during it cannot nest passes without end.
    const bool outer = t_checking_signals;
    t_checking_signals = true;
    const int failed = PyErr_CheckSignals();
    t_checking_signals = outer;
    watch.state = PyEval_SaveThread();
    if (failed != 0) watch.raised = true;
    return failed == 0;
}

}  // namespace strikeline::engine::door
