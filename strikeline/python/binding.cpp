/*
 * Turns a call's positional and keyword arguments into one slot per parameter of a Shape, then
 * converts each slot by its role: the flag must be a str, the rate and the yield become doubles,
 * and the elements become doubles or, in the array form, are only tested to be float64 vectors.
 * bind_arguments fills the slots first, and convert_arguments reads them in parameter order,
 * stopping at the first failure. parse_flag maps the flag text to a call or a put. Error messages
 * copy the wording of Python's own argument errors, and every message is built in a cold function.
 */
#include "binding.hpp"

#include "array_frame.hpp"
#include "flag_rule.hpp"

#include <cstdio>
#include <cstring>
#include <string>

namespace strikeline::python {

namespace {

// Error reporting stays off the common path: every message is built in a
// function of its own that is only reached when a call fails.

[[gnu::cold, gnu::noinline]] void raise_too_many(const char* function,
                                                 const Shape& shape,
                                                 Py_ssize_t nargs) noexcept {
    // The count in the message is shape.count, and the verb is "was" only when exactly one
    // argument was given.
    PyErr_Format(PyExc_TypeError,
                 "%s() takes %d positional arguments but %zd %s given",
                 function, static_cast<int>(shape.count), nargs,
                 nargs == 1 ? "was" : "were");
}

[[gnu::cold, gnu::noinline]] void raise_multiple(const char* function,
                                                 const char* name) noexcept {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'",
                 function, name);
}

[[gnu::cold, gnu::noinline]] void raise_unexpected(const char* function,
                                                   PyObject* keyword) noexcept {
    PyErr_Format(PyExc_TypeError,
                 "%s() got an unexpected keyword argument '%U'", function,
                 keyword);
}

// Lists the unfilled parameters: 'sigma'; 'r' and 'sigma'; 't', 'r', and
// 'sigma'.
[[gnu::cold, gnu::noinline]] void raise_missing(const char* function,
                                                const Shape& shape,
                                                PyObject* const* bound) noexcept {
    const char* names[kMaxParams];
    std::size_t count = 0;
    for (std::size_t i = 0; i < shape.count; ++i) {
        if (bound[i] == nullptr) names[count++] = shape.params[i].name;
    }
    // put drops any piece that would not fit, and the check at + n < sizeof list keeps at at 255
    // or below, so the terminator written after the loop always stays inside the buffer.
    char list[256];
    std::size_t at = 0;
    auto put = [&](const char* text) {
        const std::size_t n = std::strlen(text);
        if (at + n < sizeof list) {
            std::memcpy(list + at, text, n);
            at += n;
        }
    };
    // With t, r and sigma missing, i=1 adds "," and " ", and i=2 adds "," and " and ", giving 't',
    // 'r', and 'sigma'. With only two missing, no comma is added, giving 'r' and 'sigma'.
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) {
            if (count > 2) put(",");
            put(i + 1 == count ? " and " : " ");
        }
        put("'");
        put(names[i]);
        put("'");
    }
    list[at] = '\0';
    PyErr_Format(PyExc_TypeError, "%s() missing %d required positional %s: %s",
                 function, static_cast<int>(count),
                 count == 1 ? "argument" : "arguments", list);
}

// Replaces a pending TypeError (exactly that type, not a subclass) by one
// whose message names the argument; its cause is carried over. Every other
// pending error is left as it is.
[[gnu::cold, gnu::noinline]] void prefix_type_error(const char* name) noexcept {
    // This takes the pending exception off the thread. Because of the exact type test, a TypeError
    // subclass keeps its own message.
    PyObject* error = PyErr_GetRaisedException();
    if (error == nullptr || Py_TYPE(error) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
        PyErr_SetRaisedException(error);
        return;
    }
    PyObject* message = PyObject_Str(error);
    PyObject* text = message == nullptr
                         ? nullptr
                         : PyUnicode_FromFormat("argument '%s': %U", name, message);
    Py_XDECREF(message);
    PyObject* replacement =
        text == nullptr ? nullptr : PyObject_CallFunctionObjArgs(PyExc_TypeError, text, nullptr);
    Py_XDECREF(text);
    // When building the new message or exception fails, that newer error is the one left pending
    // and the original is dropped.
    if (replacement == nullptr) {
        Py_DECREF(error);
        return;
    }
    // GetCause returns a new reference, and SetCause steals it, so no extra decref is needed here.
    if (PyObject* cause = PyException_GetCause(error)) {
        PyException_SetCause(replacement, cause);
    }
    Py_DECREF(error);
    PyErr_SetRaisedException(replacement);
}

// Writes code point c into out as UTF-8.
void append_utf8(std::string& out, Py_UCS4 c) {
    // For example, U+00E9 gives 0xC0|(0xE9>>6)=0xC3 and then 0x80|(0xE9&0x3F)=0xA9.
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// A character is written out as \u{hex} when it is not printable (Python's
// str.isprintable) or when it is a combining mark (general category M*),
// which would otherwise attach itself to the quotation mark before it.
// Returns -1 with an exception set on failure.
int needs_code_escape(Py_UCS4 c, PyObject* category) {
    // Printable ASCII is answered here without calling into Python.
    if (c >= 0x20 && c < 0x7F) return 0;
    PyObject* character = PyUnicode_FromOrdinal(static_cast<int>(c));
    if (character == nullptr) return -1;
    int escape = -1;
    PyObject* printable = PyObject_CallMethod(character, "isprintable", nullptr);
    if (printable != nullptr) {
        // PyObject_Not gives 1 for a non-printable character, 0 for a printable one and -1 on
        // error, which is the same convention as the return value.
        escape = PyObject_Not(printable);
        Py_DECREF(printable);
        if (escape == 0) {
            PyObject* kind = PyObject_CallFunctionObjArgs(category, character, nullptr);
            if (kind == nullptr) {
                escape = -1;
            } else {
                Py_ssize_t size = 0;
                const char* text = PyUnicode_AsUTF8AndSize(kind, &size);
                // The general categories Mn, Mc and Me all start with 'M', so a test of the first
                // byte is enough.
                escape = text == nullptr ? -1 : (size > 0 && text[0] == 'M');
                Py_DECREF(kind);
            }
        }
    }
    Py_DECREF(character);
    return escape;
}

// The flag text as a double-quoted literal with its special characters
// escaped. Returns false with an exception set on failure.
bool quoted_literal(PyObject* text, std::string& out) {
    // The module is looked up on every call, but this code is only reached while a bad flag is
    // being reported.
    PyObject* unicodedata = PyImport_ImportModule("unicodedata");
    if (unicodedata == nullptr) return false;
    PyObject* category = PyObject_GetAttrString(unicodedata, "category");
    Py_DECREF(unicodedata);
    if (category == nullptr) return false;

    bool ok = true;
    const Py_ssize_t length = PyUnicode_GetLength(text);
    out += '"';
    for (Py_ssize_t i = 0; ok && i < length; ++i) {
        const Py_UCS4 c = PyUnicode_ReadChar(text, i);
        // These six characters get short escapes, and continue skips the printability test for
        // them.
        switch (c) {
            case '\\': out += "\\\\"; continue;
            case '"': out += "\\\""; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        const int escape = needs_code_escape(c, category);
        if (escape < 0) {
            ok = false;
        } else if (escape) {
            char code[16];
            std::snprintf(code, sizeof code, "\\u{%x}", static_cast<unsigned>(c));
            out += code;
        } else {
            append_utf8(out, c);
        }
    }
    out += '"';
    Py_DECREF(category);
    return ok;
}

[[gnu::cold, gnu::noinline]] void raise_bad_flag(const FlagText& flag) noexcept {
    // An empty flag gets the message without a quoted value after it.
    if (flag.size == 0) {
        PyErr_SetString(PyExc_ValueError, "flag must be 'c' or 'p'");
        return;
    }
    // The function is noexcept, but std::string can throw; any exception is turned into a pending
    // MemoryError.
    try {
        std::string message = "flag must be 'c' or 'p', got ";
        // When quoted_literal fails, its exception is already set and is left as the one reported.
        if (!quoted_literal(flag.object, message)) return;
        PyObject* text = PyUnicode_DecodeUTF8(message.data(),
                                              static_cast<Py_ssize_t>(message.size()),
                                              "strict");
        if (text == nullptr) return;
        PyErr_SetObject(PyExc_ValueError, text);
        Py_DECREF(text);
    } catch (...) {
        PyErr_NoMemory();
    }
}

// Index of the parameter named by a keyword, or -1.
Py_ssize_t find_parameter(const Shape& shape, PyObject* keyword) noexcept {
    // Keywords are compared with the ASCII names in parameter order, so the first parameter with a
    // matching name wins.
    for (std::size_t i = 0; i < shape.count; ++i) {
        if (PyUnicode_CompareWithASCIIString(keyword, shape.params[i].name) == 0) {
            return static_cast<Py_ssize_t>(i);
        }
    }
    return -1;
}

}  // namespace

bool bind_arguments(const char* function, const Shape& shape,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** bound) noexcept {
    const auto count = static_cast<Py_ssize_t>(shape.count);
    // This is the common case: exactly one positional argument per parameter and no keywords, so
    // there is nothing to look up or check.
    if (kwnames == nullptr && nargs == count) {
        for (Py_ssize_t i = 0; i < count; ++i) bound[i] = args[i];
        return true;
    }
    // Too many positionals are reported before any keyword is examined.
    if (nargs > count) {
        raise_too_many(function, shape, nargs);
        return false;
    }
    // By the vectorcall convention, keyword values follow the positional ones in args, in the
    // order of kwnames; that is why the keyword at k is read from args[nargs + k] below.
    for (Py_ssize_t i = 0; i < count; ++i) bound[i] = i < nargs ? args[i] : nullptr;
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_Size(kwnames);
    if (nkw < 0) return false;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* keyword = PyTuple_GetItem(kwnames, k);
        if (keyword == nullptr) return false;
        const Py_ssize_t index = find_parameter(shape, keyword);
        if (index < 0) {
            raise_unexpected(function, keyword);
            return false;
        }
        // This catches a keyword that names a slot already filled by position or by an earlier
        // keyword.
        if (bound[index] != nullptr) {
            raise_multiple(function, shape.params[static_cast<std::size_t>(index)].name);
            return false;
        }
        bound[index] = args[nargs + k];
    }
    // All the unfilled slots are reported together in one message, not just the first.
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (bound[i] == nullptr) {
            raise_missing(function, shape, bound);
            return false;
        }
    }
    return true;
}

bool convert_float(PyObject* value, const char* name, double& out) noexcept {
    // PyFloat_AsDouble also accepts objects with __float__ or __index__, so Python code can run
    // here. Since -1.0 is a valid result, an error is only recognised when an exception is also
    // pending.
    const double converted = PyFloat_AsDouble(value);
    if (converted == -1.0 && PyErr_Occurred()) {
        prefix_type_error(name);
        return false;
    }
    out = converted;
    return true;
}

void raise_conversion_error(PyObject* value, const char* name,
                            const char* target) noexcept {
    // When the type's name cannot be fetched, the error from that lookup is left pending instead
    // of the TypeError.
    PyObject* type_name = PyType_GetQualName(Py_TYPE(value));
    if (type_name == nullptr) return;
    PyErr_Format(PyExc_TypeError,
                 "argument '%s': '%U' object cannot be converted to '%s'", name,
                 type_name, target);
    Py_DECREF(type_name);
}

bool convert_flag(PyObject* value, const char* name, FlagText& out) noexcept {
    if (!PyUnicode_Check(value)) {
        raise_conversion_error(value, name, "str");
        return false;
    }
    Py_ssize_t size = 0;
    // The UTF-8 buffer is kept by the str object and lives as long as it does; FlagText stores the
    // object beside the pointer. A lone surrogate fails here with a UnicodeEncodeError, which
    // prefix_type_error leaves unchanged.
    const char* data = PyUnicode_AsUTF8AndSize(value, &size);
    if (data == nullptr) {
        prefix_type_error(name);
        return false;
    }
    out = {value, data, size};
    return true;
}

bool parse_flag(const FlagText& flag, OptionKind& kind) noexcept {
    // Anything other than the call and put verdicts falls through to the error message.
    switch (flag_verdict(flag.data, static_cast<std::size_t>(flag.size))) {
        case FlagVerdict::call: kind = OptionKind::Call; return true;
        case FlagVerdict::put: kind = OptionKind::Put; return true;
        case FlagVerdict::refused: break;
    }
    raise_bad_flag(flag);
    return false;
}

bool convert_arguments(const Shape& shape, Form form, PyObject* const* bound,
                       Converted& in) noexcept {
    // In the array form, the arrays are only type-tested here. Their contiguity and their lengths
    // are checked later by check_arrays, which also tests their types again, because a later float
    // conversion can run Python code.
    for (std::size_t i = 0; i < shape.count; ++i) {
        const Param& param = shape.params[i];
        PyObject* value = bound[i];
        bool ok = false;
        switch (param.role) {
            case Role::flag: ok = convert_flag(value, param.name, in.flag); break;
            case Role::rate: ok = convert_float(value, param.name, in.r); break;
            case Role::yield: ok = convert_float(value, param.name, in.q); break;
            case Role::element: {
                const auto e = static_cast<std::size_t>(param.element);
                if (form == Form::scalar) {
                    ok = convert_float(value, param.name, in.elements[e]);
                } else {
                    ok = convert_array(value, param.name);
                    in.arrays[e] = value;
                }
                break;
            }
        }
        if (!ok) return false;
    }
    return true;
}

// This returns nullptr so that a caller can raise and return in one statement.
PyObject* raise_value_error(const char* message) noexcept {
    PyErr_SetString(PyExc_ValueError, message);
    return nullptr;
}

}  // namespace strikeline::python
