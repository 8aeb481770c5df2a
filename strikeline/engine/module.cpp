// The module strikeline._engine: the native pass of strikeline.chain. It
// reads NumPy arrays through the buffer protocol (any strides, broadcast
// views included), so it needs nothing of NumPy's C interface. The package's
// Python side converts and broadcasts the inputs and allocates the outputs;
// this module checks their layout, releases the interpreter lock and makes
// one pass over the chain on the threads it is given.
//
// Functions (private to the package; every argument positional):
//   flag_kind(text)            0 for a call, 1 for a put, None if refused
//   flag_kinds(flags, out)     a str (UCS-4) or object array of flags into kinds
//   arrow_flag_kinds(validity, offsets, wide, data, offset, out)
//                              an Arrow string array's flags into kinds
//   evaluate(model, quantities, operands, outputs, threads[, mode])
//                              one pass; returns the number of threads used
// QUANTITIES, the keys of the quantities a chain returns, in its order, and
// MAX_THREADS, the most threads a call starts.
//
// A kinds array holds one byte per flag: 0 call, 1 put, 2 refused. The flag
// functions judge every flag and return the flat position (C order of the
// flags' shape) of the first refused one, or -1; the caller raises the
// module's own error for that flag, or reads every verdict (the categories
// of a categorical column, whose unused ones may be refused).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "chain_pass.hpp"
#include "strikeline/python/flag_rule.hpp"

namespace strikeline::engine {

namespace {

using python::FlagVerdict;
using python::flag_verdict;

// The most threads a call starts, whatever it is asked for.
constexpr int kMaxThreads = 256;

// A buffer held for the length of a call and released on every path.
class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() {
        if (held_) PyBuffer_Release(&view_);
    }

    // Takes the strided buffer of `object` with its format; false with an
    // exception set when the object has none.
    bool take(PyObject* object, bool writable) {
        if (PyObject_GetBuffer(object, &view_, writable ? PyBUF_RECORDS : PyBUF_RECORDS_RO) < 0) {
            return false;
        }
        held_ = true;
        return true;
    }

    const Py_buffer& view() const { return view_; }
    std::string_view format() const { return view_.format == nullptr ? "B" : view_.format; }

    std::ptrdiff_t size() const {
        std::ptrdiff_t n = 1;
        for (int d = 0; d < view_.ndim; ++d) n *= view_.shape[d];
        return n;
    }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// The type code of a buffer format for one element in native byte order,
// with any repeat count in front of it ("12w" gives 'w'), or 0 for anything
// else. NumPy writes a native element's code bare, or behind a mark that
// names the native order.
char native_code(std::string_view format) {
    constexpr char kNative = std::endian::native == std::endian::little ? '<' : '>';
    if (!format.empty() && (format[0] == '@' || format[0] == '=' || format[0] == kNative)) {
        format.remove_prefix(1);
    }
    while (!format.empty() && format[0] >= '0' && format[0] <= '9') format.remove_prefix(1);
    return format.size() == 1 ? format[0] : '\0';
}

[[gnu::cold, gnu::noinline]] PyObject* raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    return nullptr;
}

// The element at flat position `position` (C order) of a strided buffer.
const char* element_at(const Py_buffer& view, std::ptrdiff_t position) {
    const char* at = static_cast<const char*>(view.buf);
    for (int d = view.ndim - 1; d >= 0; --d) {
        at += (position % view.shape[d]) * view.strides[d];
        position /= view.shape[d];
    }
    return at;
}

// Calls judge(element) for every element of a strided buffer in C order,
// writing its verdict to kinds[position]. Returns the position of the first
// refused element, or -1.
template <class Judge>
std::ptrdiff_t judge_all(const Py_buffer& view, std::ptrdiff_t size, std::uint8_t* kinds,
                         Judge&& judge) {
    const bool flat = view.ndim <= 1;
    const std::ptrdiff_t step = view.ndim == 1 ? view.strides[0] : 0;
    const char* at = static_cast<const char*>(view.buf);
    std::ptrdiff_t refused = -1;
    for (std::ptrdiff_t i = 0; i < size; ++i) {
        const FlagVerdict verdict = judge(flat ? at + i * step : element_at(view, i));
        kinds[i] = static_cast<std::uint8_t>(verdict);
        if (verdict == FlagVerdict::refused && refused < 0) refused = i;
    }
    return refused;
}

// A str as the module reads it: its UTF-8 form, or refused when the text has
// none (the interpreter's encoding error is dropped; the caller raises it
// again through the module).
FlagVerdict verdict_of_object(PyObject* object) {
    if (object == nullptr || !PyUnicode_Check(object)) return FlagVerdict::refused;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(object, &size);
    if (text == nullptr) {
        PyErr_Clear();
        return FlagVerdict::refused;
    }
    return flag_verdict(text, static_cast<std::size_t>(size));
}

PyObject* flag_kind(PyObject*, PyObject* text) {
    if (!PyUnicode_Check(text)) return raise(PyExc_TypeError, "flag_kind takes a str");
    const FlagVerdict verdict = verdict_of_object(text);
    if (verdict == FlagVerdict::refused) Py_RETURN_NONE;
    return PyLong_FromLong(static_cast<long>(verdict));
}

// Takes `out` as a writable C-contiguous uint8 buffer of `size` elements.
bool take_kinds(Buffer& out, PyObject* object, std::ptrdiff_t size) {
    if (!out.take(object, true)) return false;
    if (native_code(out.format()) != 'B' || out.view().itemsize != 1 || out.size() != size ||
        !PyBuffer_IsContiguous(&out.view(), 'C')) {
        raise(PyExc_ValueError, "out must be a C-contiguous uint8 array with one byte per flag");
        return false;
    }
    return true;
}

PyObject* flag_kinds(PyObject*, PyObject* args) {
    PyObject* flags_object;
    PyObject* out_object;
    if (!PyArg_ParseTuple(args, "OO:flag_kinds", &flags_object, &out_object)) return nullptr;
    Buffer flags, out;
    if (!flags.take(flags_object, false)) return nullptr;
    const std::ptrdiff_t size = flags.size();
    if (!take_kinds(out, out_object, size)) return nullptr;
    auto* kinds = static_cast<std::uint8_t*>(out.view().buf);
    const Py_buffer& view = flags.view();
    const char code = native_code(flags.format());
    std::ptrdiff_t refused = -1;

    if (code == 'O' && view.itemsize == sizeof(PyObject*)) {
        // Python objects, read with the lock held. A column repeats the same
        // few str objects, so a verdict is remembered by the object's address
        // for the rest of the call (the array keeps the objects alive).
        struct Entry {
            PyObject* object = nullptr;
            FlagVerdict verdict = FlagVerdict::refused;
        };
        Entry cache[64];
        refused = judge_all(view, size, kinds, [&](const char* at) {
            PyObject* object;
            std::memcpy(&object, at, sizeof object);
            Entry& entry = cache[(reinterpret_cast<std::uintptr_t>(object) >> 4) & 63];
            if (entry.object != object || object == nullptr) {
                entry = {object, verdict_of_object(object)};
            }
            return entry.verdict;
        });
    } else if (code == 'w' && view.itemsize % 4 == 0) {
        // UCS-4 text, four bytes a code point, padded with zero code points
        // that are not part of the text. No Python object is touched.
        const std::size_t width = static_cast<std::size_t>(view.itemsize) / 4;
        PyThreadState* state = PyEval_SaveThread();
        refused = judge_all(view, size, kinds, [&](const char* at) {
            // Loads through memcpy: an element need not be aligned.
            const auto unit = [at](std::size_t i) {
                std::uint32_t c;
                std::memcpy(&c, at + 4 * i, 4);
                return c;
            };
            std::size_t length = width;
            while (length > 0 && unit(length - 1) == 0) --length;
            return python::ucs4_flag_verdict(unit, length);
        });
        PyEval_RestoreThread(state);
    } else {
        return raise(PyExc_TypeError, "flags must be an array of str (native order) or of objects");
    }
    return PyLong_FromSsize_t(refused);
}

// The verdicts on the elements [offset, offset + size) of an Arrow string
// array into kinds; returns the position of the first refused one, or -1.
// The first byte of an element's text decides; a missing element, an empty
// text and offsets outside the data are refused.
template <class Offset>
std::ptrdiff_t arrow_verdicts(const std::uint8_t* validity, const char* offsets, const char* text,
                              std::int64_t text_size, std::ptrdiff_t offset, std::ptrdiff_t size,
                              std::uint8_t* kinds) noexcept {
    std::ptrdiff_t refused = -1;
    for (std::ptrdiff_t i = 0; i < size; ++i) {
        const std::ptrdiff_t at = offset + i;
        Offset bounds[2];
        std::memcpy(bounds, offsets + static_cast<std::size_t>(at) * sizeof(Offset), sizeof bounds);
        const bool valid = validity == nullptr || ((validity[at >> 3] >> (at & 7)) & 1) != 0;
        FlagVerdict verdict = FlagVerdict::refused;
        if (valid && 0 <= bounds[0] && bounds[0] < bounds[1] && bounds[1] <= text_size) {
            verdict = flag_verdict(text + bounds[0], static_cast<std::size_t>(bounds[1] - bounds[0]));
        }
        kinds[i] = static_cast<std::uint8_t>(verdict);
        if (verdict == FlagVerdict::refused && refused < 0) refused = i;
    }
    return refused;
}

// An Arrow string array: the validity bitmap (or None), the offsets (32-bit,
// or 64-bit when `wide`), the UTF-8 data (or None when it is empty), the
// array's offset into them, and `out` with one byte per element. A missing
// element is refused.
PyObject* arrow_flag_kinds(PyObject*, PyObject* args) {
    PyObject *validity_object, *offsets_object, *data_object, *out_object;
    int wide;
    Py_ssize_t offset;
    if (!PyArg_ParseTuple(args, "OOpOnO:arrow_flag_kinds", &validity_object, &offsets_object,
                          &wide, &data_object, &offset, &out_object)) {
        return nullptr;
    }
    Buffer validity, offsets, data, out;
    const bool has_validity = validity_object != Py_None;
    const bool has_data = data_object != Py_None;
    if ((has_validity && !validity.take(validity_object, false)) ||
        !offsets.take(offsets_object, false) || (has_data && !data.take(data_object, false))) {
        return nullptr;
    }
    if (!out.take(out_object, true)) return nullptr;
    const std::ptrdiff_t size = out.size();
    const std::size_t width = wide ? 8 : 4;
    auto bytes = [](const Buffer& buffer) {
        return buffer.view().len;  // Arrow buffers are plain contiguous bytes
    };
    // Offsets far beyond any buffer are refused before their arithmetic.
    constexpr Py_ssize_t kFar = PY_SSIZE_T_MAX / 16;
    if (native_code(out.format()) != 'B' || !PyBuffer_IsContiguous(&out.view(), 'C') ||
        !PyBuffer_IsContiguous(&offsets.view(), 'C') || offset < 0 || offset > kFar ||
        size > kFar ||
        static_cast<std::size_t>(bytes(offsets)) < (static_cast<std::size_t>(offset + size) + 1) * width ||
        (has_validity && (!PyBuffer_IsContiguous(&validity.view(), 'C') ||
                          bytes(validity) * 8 < offset + size)) ||
        (has_data && !PyBuffer_IsContiguous(&data.view(), 'C'))) {
        return raise(PyExc_ValueError, "the Arrow buffers do not hold the array they describe");
    }
    const auto* offset_bytes = static_cast<const char*>(offsets.view().buf);
    const auto* validity_bits = has_validity ? static_cast<const std::uint8_t*>(validity.view().buf)
                                             : nullptr;
    const char* text = has_data ? static_cast<const char*>(data.view().buf) : nullptr;
    const std::int64_t text_size = has_data ? data.view().len : 0;
    auto* kinds = static_cast<std::uint8_t*>(out.view().buf);

    PyThreadState* state = PyEval_SaveThread();
    const std::ptrdiff_t refused =
        wide ? arrow_verdicts<std::int64_t>(validity_bits, offset_bytes, text, text_size, offset,
                                            size, kinds)
             : arrow_verdicts<std::int32_t>(validity_bits, offset_bytes, text, text_size, offset,
                                            size, kinds);
    PyEval_RestoreThread(state);
    return PyLong_FromSsize_t(refused);
}

// ------------------------------------------------------------------ evaluate

// The model named by a str.
bool model_of(PyObject* name, Model& model) {
    if (!PyUnicode_Check(name)) {
        PyErr_SetString(PyExc_TypeError, "the model must be a str");
        return false;
    }
    for (auto [text, value] : {std::pair{"bs", Model::bs}, std::pair{"bsm", Model::bsm},
                               std::pair{"black76", Model::black76}}) {
        if (PyUnicode_CompareWithASCIIString(name, text) == 0) {
            model = value;
            return true;
        }
    }
    if (PyErr_Occurred()) return false;
    PyErr_SetString(PyExc_ValueError, "unknown model");
    return false;
}

// The positions in the chain's order of the requested quantities.
bool quantities_of(PyObject* keys, std::array<int, python::kChainQuantityCount>& requested,
                   int& count) {
    if (!PyTuple_Check(keys)) {
        PyErr_SetString(PyExc_TypeError, "quantities must be a tuple of str");
        return false;
    }
    const Py_ssize_t n = PyTuple_Size(keys);
    count = 0;
    if (n > static_cast<Py_ssize_t>(python::kChainQuantityCount)) {
        PyErr_SetString(PyExc_ValueError, "too many quantities");
        return false;
    }
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* key = PyTuple_GetItem(keys, k);
        if (!PyUnicode_Check(key)) {
            PyErr_SetString(PyExc_TypeError, "quantities must be a tuple of str");
            return false;
        }
        int found = -1;
        for (std::size_t q = 0; q < python::kChainQuantityCount; ++q) {
            if (PyUnicode_CompareWithASCIIString(key, python::kChainQuantities[q]->key) == 0) {
                found = static_cast<int>(q);
            }
        }
        for (int o = 0; o < count; ++o) found = requested[o] == found ? -1 : found;
        if (found < 0) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "unknown or repeated quantity");
            return false;
        }
        requested[count++] = found;
    }
    return true;
}

// The road of a pass, by its name.
bool mode_of(const char* name, Mode& mode) {
    const std::string_view text = name;
    if (text == "greeks") {
        mode = Mode::greeks;
    } else if (text == "implied") {
        mode = Mode::implied;
    } else if (text == "quotes") {
        mode = Mode::quotes;
    } else {
        PyErr_SetString(PyExc_ValueError, "mode must be 'greeks', 'implied' or 'quotes'");
        return false;
    }
    return true;
}

// The input that an operand's name stands for under a model, or -1.
int input_named(std::string_view name, Model model) {
    if (name == "flag") return kKind;
    if (name == (model == Model::black76 ? "F" : "S")) return kUnderlying;
    if (name == "K") return kStrike;
    if (name == "t") return kTime;
    if (name == "sigma") return kVolatility;
    if (name == "price") return kPrice;
    if (name == "r") return kRate;
    if (name == "q" && model == Model::bsm) return kYield;
    return -1;
}

// Checks that a buffer has the chain's shape.
bool same_shape(const Py_buffer& view, const Py_buffer& first) {
    if (view.ndim != first.ndim) return false;
    for (int d = 0; d < view.ndim; ++d) {
        if (view.shape[d] != first.shape[d]) return false;
    }
    return true;
}

// evaluate(model, quantities, operands, outputs, threads, mode): operands is
// a dict from input name (the module's parameter names) to an array of the
// outputs' shape; outputs a tuple of C-contiguous float64 arrays of one
// shape, the implied volatility first on the quotes road.
PyObject* evaluate(PyObject*, PyObject* args) {
    PyObject *model_name, *keys, *operand_objects, *output_objects;
    int threads;
    const char* mode_name = "greeks";
    if (!PyArg_ParseTuple(args, "OOO!O!i|s:evaluate", &model_name, &keys, &PyDict_Type,
                          &operand_objects, &PyTuple_Type, &output_objects, &threads,
                          &mode_name)) {
        return nullptr;
    }
    Model model;
    Mode mode;
    std::array<int, python::kChainQuantityCount> requested{};
    int count = 0;
    if (!model_of(model_name, model) || !quantities_of(keys, requested, count) ||
        !mode_of(mode_name, mode)) {
        return nullptr;
    }
    if (threads < 1) return raise(PyExc_ValueError, "threads must be at least 1");
    threads = std::min(threads, kMaxThreads);
    const Plan plan = plan_for(model, requested.data(), mode == Mode::implied ? 0 : count, mode);
    if (mode == Mode::implied && count != 0) {
        return raise(PyExc_ValueError, "the implied volatility takes no quantities");
    }

    const int outputs_count = plan.outputs();
    if (PyTuple_Size(output_objects) != outputs_count) {
        return raise(PyExc_ValueError, "the outputs do not match the quantities");
    }
    if (outputs_count == 0) return PyLong_FromLong(0);  // nothing asked for
    Buffer operands[kInputCount];
    Buffer outputs[python::kChainQuantityCount + 1];
    double* output_data[python::kChainQuantityCount + 1] = {};
    for (int o = 0; o < outputs_count; ++o) {
        Buffer& out = outputs[o];
        if (!out.take(PyTuple_GetItem(output_objects, o), true)) return nullptr;
        if (native_code(out.format()) != 'd' || out.view().itemsize != 8 ||
            !PyBuffer_IsContiguous(&out.view(), 'C') || out.view().ndim > kMaxDims ||
            !same_shape(out.view(), outputs[0].view())) {
            return raise(PyExc_ValueError, "outputs must be C-contiguous float64 arrays of one shape");
        }
        output_data[o] = static_cast<double*>(out.view().buf);
    }
    const Py_buffer& chain = outputs[0].view();
    Layout layout;
    layout.ndim = chain.ndim;
    for (int d = 0; d < chain.ndim; ++d) layout.shape[d] = chain.shape[d];

    // Every input the road reads, and no other.
    bool wanted[kInputCount] = {};
    for (int input : {kKind, kUnderlying, kStrike, kTime, kRate}) wanted[input] = true;
    wanted[kYield] = model == Model::bsm;
    wanted[mode == Mode::greeks ? kVolatility : kPrice] = true;
    PyObject *name, *value;
    Py_ssize_t at = 0;
    while (PyDict_Next(operand_objects, &at, &name, &value)) {
        Py_ssize_t length = 0;
        const char* text = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &length) : nullptr;
        if (text == nullptr) {
            PyErr_Clear();
            return raise(PyExc_TypeError, "operand names must be str");
        }
        const int input = input_named(std::string_view(text, static_cast<std::size_t>(length)),
                                      model);
        if (input < 0 || !wanted[input] || layout.data[input] != nullptr) {
            PyErr_Format(PyExc_ValueError, "operand '%s' is not an input of this road", text);
            return nullptr;
        }
        Buffer& operand = operands[input];
        if (!operand.take(value, false)) return nullptr;
        const bool kind = input == kKind;
        if (native_code(operand.format()) != (kind ? 'B' : 'd') ||
            operand.view().itemsize != (kind ? 1 : 8) || !same_shape(operand.view(), chain)) {
            PyErr_Format(PyExc_ValueError, "operand '%s' must be a %s array of the outputs' shape",
                         text, kind ? "uint8" : "float64");
            return nullptr;
        }
        layout.data[input] = static_cast<const char*>(operand.view().buf);
        for (int d = 0; d < chain.ndim; ++d) layout.strides[input][d] = operand.view().strides[d];
    }
    for (int input = 0; input < kInputCount; ++input) {
        if (wanted[input] && layout.data[input] == nullptr) {
            return raise(PyExc_ValueError, "an input of this road has no operand");
        }
    }
    coalesce(layout);

    threads = threads_for(layout, threads);  // scratch for the threads that will work
    std::vector<double> scratch;
    try {
        scratch.resize(scratch_per_thread(plan) * static_cast<std::size_t>(threads));
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    PyThreadState* state = PyEval_SaveThread();
    const int used = run_chain(layout, plan, output_data, scratch.data(), threads);
    PyEval_RestoreThread(state);
    return PyLong_FromLong(used);
}

PyMethodDef g_methods[] = {
    {"flag_kind", flag_kind, METH_O, nullptr},
    {"flag_kinds", flag_kinds, METH_VARARGS, nullptr},
    {"arrow_flag_kinds", arrow_flag_kinds, METH_VARARGS, nullptr},
    {"evaluate", evaluate, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_engine",
    "The native pass of strikeline.chain (private to the package).",
    0,
    g_methods,
    nullptr, nullptr, nullptr, nullptr,
};

PyObject* initialise() {
    PyObject* module = PyModule_Create(&g_module_def);
    if (module == nullptr) return nullptr;
    PyObject* keys = PyTuple_New(static_cast<Py_ssize_t>(python::kChainQuantityCount));
    bool ok = keys != nullptr;
    for (std::size_t q = 0; ok && q < python::kChainQuantityCount; ++q) {
        PyObject* key = PyUnicode_FromString(python::kChainQuantities[q]->key);
        ok = key != nullptr && PyTuple_SetItem(keys, static_cast<Py_ssize_t>(q), key) == 0;
    }
    if (ok && PyModule_AddObjectRef(module, "QUANTITIES", keys) < 0) ok = false;
    Py_XDECREF(keys);
    if (ok && PyModule_AddIntConstant(module, "MAX_THREADS", kMaxThreads) < 0) ok = false;
    if (!ok) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

}  // namespace

}  // namespace strikeline::engine

PyMODINIT_FUNC PyInit__engine() {
    return strikeline::engine::initialise();
}
