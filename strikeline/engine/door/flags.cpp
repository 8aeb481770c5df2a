// Flags judged by the module's rule (strikeline/python/flag_rule.hpp): a
// str alone or in a list or tuple, NumPy's text arrays (fixed UCS-4 and
// variable-width), object arrays, Arrow text, or kinds the caller judged.
// Each flag becomes a kind (one byte); the first refused one is recorded
// with where its element is to be found, for errors.cpp to raise.
#include "internal.hpp"

namespace strikeline::engine::door {

namespace {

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
    if (is_masked(value) && !unmask(chain, op, value, "flag")) return false;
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

}  // namespace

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

}  // namespace strikeline::engine::door
