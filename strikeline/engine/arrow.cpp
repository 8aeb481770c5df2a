/*
 * Takes data from Python objects that offer the Arrow C data interface, as a stream or as a single
 * (schema, array) pair, and reads its columns for the engine. import moves the producer's structs
 * out of their capsules into a Source, whose destructor releases every batch and then the schema.
 * new_table wraps a struct-typed Source in an ArrowTable, whose column method yields ArrowColumn
 * objects that keep the table alive. whole_column or table_column splits a column into Pieces, one
 * per non-empty batch, each with its first row. read_numbers turns those into doubles plus a
 * missing mask, judge_flags gives each row a flag verdict, and flag_element builds one row as a
 * Python object. Pieces and in-place runs point into the Source, so it must outlive them.
 */
#include "arrow.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

#include "strikeline/python/flag_rule.hpp"

namespace strikeline::engine::arrow {

namespace {

using python::FlagVerdict;

// Capsule names from the Arrow PyCapsule interface; PyCapsule_IsValid compares them, so a capsule
// of the right struct under another name is refused.
constexpr char kStreamCapsule[] = "arrow_array_stream";
constexpr char kSchemaCapsule[] = "arrow_schema";
constexpr char kArrayCapsule[] = "arrow_array";

// Runs only on failure, hence cold and not inlined. It sets a ValueError naming the argument and
// the problem, and each caller still returns its own failure value.
[[gnu::cold, gnu::noinline]] void raise_malformed(const char* what, const char* problem) {
    PyErr_Format(PyExc_ValueError, "argument '%s': the Arrow data is malformed: %s", what, problem);
}

// Calls the producer's release at most once, then clears the pointer itself, so a second call, as
// from Source's destructor after a partial import, does nothing whatever the callback did.
void release_schema(ArrowSchema& schema) noexcept {
    if (schema.release != nullptr) schema.release(&schema);
    schema.release = nullptr;
}

// Same rule as release_schema, for arrays: released once, then marked released.
void release_array(ArrowArray& array) noexcept {
    if (array.release != nullptr) array.release(&array);
    array.release = nullptr;
}

// Keeps the pending error, if any, while a producer's callback runs: a
// release callback may run Python code, which must not find an error set.
struct KeptError {
    // Takes the pending exception out on construction, so the callback runs with none set. The
    // destructor puts it back; PyErr_SetRaisedException replaces any error the callback left
    // behind, so the kept one wins.
    PyObject* error = PyErr_GetRaisedException();
    // Copying is deleted so the kept exception reference is handed back exactly once.
    KeptError() = default;
    KeptError(const KeptError&) = delete;
    KeptError& operator=(const KeptError&) = delete;
    ~KeptError() {
        if (error != nullptr) PyErr_SetRaisedException(error);
    }
};

// Releases a stream moved out of its capsule on every path.
struct StreamGuard {
    // Zero-initialised, so release is null and the destructor does nothing unless a stream was
    // moved in.
    ArrowArrayStream stream{};
    ~StreamGuard() {
        if (stream.release == nullptr) return;
        // The stream's release may run Python code, so an error set on the way out, such as one
        // from raise_stream_error, is held aside while it runs.
        const KeptError kept;
        stream.release(&stream);
    }
};

// Whether a producer's message tells of an interrupt: a producer that runs
// Python code gives the traceback of the exception it caught, whose last
// line names its type.
bool tells_of_interrupt(const char* detail) {
    // A null message cannot name an interrupt.
    if (detail == nullptr) return false;
    std::string_view text = detail;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    // After trailing newlines and spaces are trimmed, the text after the last remaining newline is
    // the traceback's final line.
    const std::size_t line = text.find_last_of('\n');
    text = line == std::string_view::npos ? text : text.substr(line + 1);
    constexpr std::string_view kName = "KeyboardInterrupt";
    // The exact name must end the line or be followed by ':', so "KeyboardInterrupt" and
    // "KeyboardInterrupt: stop" match while "KeyboardInterruptError" does not.
    return text.starts_with(kName) && (text.size() == kName.size() || text[kName.size()] == ':');
}

// Raises for a failed callback of a stream. An error the producer left set,
// or a signal that came while it ran (Ctrl-C), goes out as it is; an
// interrupt that the producer caught and reported goes out as
// KeyboardInterrupt, with the producer's report as its context; anything
// else is a RuntimeError with the producer's message.
[[gnu::cold, gnu::noinline]] void raise_stream_error(const char* what, ArrowArrayStream& stream,
                                                     int code, const char* step) {
    // If the producer left a Python error set, or a signal handler raised while it ran, that error
    // is the one reported and nothing is written over it.
    if (PyErr_Occurred() != nullptr || PyErr_CheckSignals() != 0) return;
    // get_last_error is optional; its string belongs to the stream and is read here, before the
    // guard releases the stream.
    const char* detail = stream.get_last_error != nullptr ? stream.get_last_error(&stream) : nullptr;
    // Arrow's stream callbacks return errno-style codes, so strerror gives the code's meaning next
    // to the producer's message.
    PyErr_Format(PyExc_RuntimeError, "argument '%s': the Arrow stream failed while %s: %s (%s)",
                 what, step, detail != nullptr ? detail : "no message",
                 std::strerror(code));
    // The RuntimeError is raised first and then taken back as the report, so the KeyboardInterrupt
    // carries the producer's message as its __context__.
    if (tells_of_interrupt(detail)) {
        PyObject* report = PyErr_GetRaisedException();
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        PyObject* interrupt = PyErr_GetRaisedException();
        PyException_SetContext(interrupt, report);  // steals the report
        PyErr_SetRaisedException(interrupt);
    }
}

// The struct behind a capsule of the given name, or null with an exception.
void* capsule_pointer(PyObject* capsule, const char* name, const char* what) {
    // PyCapsule_IsValid also fails for objects that are no capsule and for capsules with a null
    // pointer, so one TypeError covers all three.
    if (!PyCapsule_IsValid(capsule, name)) {
        PyErr_Format(PyExc_TypeError,
                     "argument '%s': the Arrow interface gave no PyCapsule named '%s'", what, name);
        return nullptr;
    }
    // Cannot fail here, since the same name was just checked.
    return PyCapsule_GetPointer(capsule, name);
}

// Calls __arrow_c_stream__ without a requested schema, moves the stream out, reads its schema and
// then every batch until the end. On failure it returns false with an exception set; what was
// stored in source so far is released by Source's destructor and the stream itself by the guard.
bool import_stream(PyObject* object, const char* what, Source& source) {
    PyObject* capsule = PyObject_CallMethod(object, "__arrow_c_stream__", nullptr);
    if (capsule == nullptr) return false;
    auto* stream = static_cast<ArrowArrayStream*>(capsule_pointer(capsule, kStreamCapsule, what));
    StreamGuard guard;
    if (stream != nullptr) {
        // A released stream has a null release, the Arrow mark of a struct that another consumer
        // already took.
        if (stream->release == nullptr) {
            PyErr_Format(PyExc_ValueError, "argument '%s': the Arrow stream was already consumed",
                         what);
        } else {
            guard.stream = *stream;  // moved: the capsule no longer releases it
            stream->release = nullptr;
        }
    }
    // The capsule is dropped only after the move, so its destructor sees a null release and leaves
    // the stream to the guard.
    Py_DECREF(capsule);
    // Reached with a bad capsule or an already consumed stream; an exception is set in both cases.
    if (guard.stream.release == nullptr) return false;
    ArrowArrayStream& s = guard.stream;
    // The loop below calls both callbacks without further checks.
    if (s.get_schema == nullptr || s.get_next == nullptr) {
        raise_malformed(what, "the stream has no get_schema or get_next callback");
        return false;
    }
    // On failure the schema's contents are not trusted, so its release is cleared and Source's
    // destructor will not call into it.
    if (const int code = s.get_schema(&s, &source.schema); code != 0) {
        source.schema.release = nullptr;
        raise_stream_error(what, s, code, "reading its schema");
        return false;
    }
    // One batch per get_next call, appended in stream order, which is the row order the pieces
    // use.
    for (;;) {
        ArrowArray batch{};
        if (const int code = s.get_next(&s, &batch); code != 0) {
            raise_stream_error(what, s, code, "reading a batch");
            return false;
        }
        // Success with a released array is Arrow's end-of-stream signal.
        if (batch.release == nullptr) break;  // the end of the stream
        // push_back can throw only bad_alloc; the batch is not yet owned by source, so it is
        // released by hand before MemoryError is raised.
        try {
            source.batches.push_back(batch);
        } catch (const std::bad_alloc&) {
            release_array(batch);
            PyErr_NoMemory();
            return false;
        }
    }
    return true;
}

// Calls __arrow_c_array__ and takes the (schema, array) pair as a stream of one batch. Both
// structs are moved by copying them into source and clearing the capsule's copy, so dropping the
// pair no longer frees them.
bool import_array(PyObject* object, const char* what, Source& source) {
    PyObject* pair = PyObject_CallMethod(object, "__arrow_c_array__", nullptr);
    if (pair == nullptr) return false;
    bool ok = false;
    // Anything but a tuple of exactly two items is refused before either item is read.
    if (!PyTuple_Check(pair) || PyTuple_Size(pair) != 2) {
        PyErr_Format(PyExc_TypeError,
                     "argument '%s': __arrow_c_array__ must return a (schema, array) pair", what);
    } else {
        auto* schema = static_cast<ArrowSchema*>(
            capsule_pointer(PyTuple_GetItem(pair, 0), kSchemaCapsule, what));
        // The array capsule is checked only when the schema capsule passed, so at most one
        // TypeError is set.
        auto* array = schema == nullptr ? nullptr
                                        : static_cast<ArrowArray*>(capsule_pointer(
                                              PyTuple_GetItem(pair, 1), kArrayCapsule, what));
        if (array != nullptr) {
            // Either struct already released means another consumer took the data.
            if (schema->release == nullptr || array->release == nullptr) {
                PyErr_Format(PyExc_ValueError, "argument '%s': the Arrow array was already consumed",
                             what);
            } else {
                try {
                    // Reserving first means the push_back below cannot throw once the schema has
                    // been moved, so either both structs move or neither does.
                    source.batches.reserve(1);
                    source.schema = *schema;
                    schema->release = nullptr;
                    source.batches.push_back(*array);
                    array->release = nullptr;
                    ok = true;
                } catch (const std::bad_alloc&) {
                    PyErr_NoMemory();
                }
            }
        }
    }
    // The capsules go with the pair; the moved structs have null release pointers, so their
    // destructors leave them alone.
    Py_DECREF(pair);
    return ok;
}

// Whether a column's schema, and its dictionary's if it has one, gives a
// format.
bool formats_given(const ArrowSchema* schema) noexcept {
    // A dictionary-encoded column names its value type in the dictionary's schema; both formats
    // are later read as strings, so neither may be null.
    return schema != nullptr && schema->format != nullptr &&
           (schema->dictionary == nullptr || schema->dictionary->format != nullptr);
}

// Looks on the type, not the instance, as Python does for special methods; only a result of 1
// counts, so an error return reads as absent.
bool type_has(PyObject* object, const char* name) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
    return PyObject_HasAttrString(type, name) == 1;
}

// ------------------------------------------------------------------ types

// A type's name as Arrow's Python library writes it, for messages.
std::string type_name(const ArrowSchema* schema) {
    // A null schema or format is named "unknown" rather than read.
    if (schema == nullptr || schema->format == nullptr) return "unknown";
    const std::string_view format = schema->format;
    if (schema->dictionary != nullptr) {
        // Recursive, so an index column with string values reads "dictionary<values=string>"; the
        // index type is not shown.
        return "dictionary<values=" + type_name(schema->dictionary) + ">";
    }
    struct Named {
        std::string_view format, name;
    };
    // Fixed formats of the Arrow C data interface paired with the names Arrow's Python library
    // prints.
    static constexpr Named names[] = {
        {"n", "null"}, {"b", "bool"}, {"c", "int8"}, {"C", "uint8"}, {"s", "int16"},
        {"S", "uint16"}, {"i", "int32"}, {"I", "uint32"}, {"l", "int64"}, {"L", "uint64"},
        {"e", "halffloat"}, {"f", "float"}, {"g", "double"}, {"z", "binary"},
        {"Z", "large_binary"}, {"vz", "binary_view"}, {"u", "string"}, {"U", "large_string"},
        {"vu", "string_view"}, {"tdD", "date32"}, {"tdm", "date64"}, {"+s", "struct"},
        {"+l", "list"}, {"+L", "large_list"}, {"+m", "map"},
    };
    for (const Named& named : names) {
        if (format == named.format) return std::string(named.name);
    }
    // The precision and scale stay as written: "d:10,2" gives "decimal(10,2)".
    if (format.starts_with("d:")) return "decimal(" + std::string(format.substr(2)) + ")";
    // Timestamps, durations and times carry a unit and possibly a zone after the prefix; only the
    // kind is named.
    if (format.starts_with("ts")) return "timestamp";
    if (format.starts_with("tD")) return "duration";
    if (format.starts_with("tt")) return "time";
    // Any other format is shown raw, so a message reads "values of Arrow type with format '...'".
    return "with format '" + std::string(format) + "'";
}

// The width in bytes of an integer or floating-point format, 0 for others.
int primitive_width(std::string_view format) {
    // Only one-character formats qualify, so every longer format gives 0, as do the one-character
    // formats "b" (packed bits), "n" and the string and binary codes.
    if (format.size() != 1) return 0;
    switch (format[0]) {
        case 'c': case 'C': return 1;
        case 's': case 'S': case 'e': return 2;
        case 'i': case 'I': case 'f': return 4;
        case 'l': case 'L': case 'g': return 8;
        default: return 0;
    }
}

// The signed and unsigned integers of 8 to 64 bits, the only types Arrow allows as dictionary
// indices.
bool is_index_format(std::string_view format) {
    return format.size() == 1 && std::string_view("cCsSiIlL").find(format[0]) != std::string_view::npos;
}

// A decimal's precision, scale and width in bytes, from "d:P,S" or
// "d:P,S,BITS".
// The scale is read wide: one that an int cannot negate is out of range,
// which read_numbers refuses as malformed.
bool decimal_of(std::string_view format, long long& scale, int& bytes) {
    // "d:10,2" reads precision 10 and scale 2, with bits left at 128, giving 16 bytes;
    // "d:38,-3,256" gives scale -3 and 32 bytes.
    if (!format.starts_with("d:")) return false;
    // The width is 128 bits when the format gives no third number.
    long long precision = 0, bits = 128;
    const std::string text(format.substr(2));
    const int read = std::sscanf(text.c_str(), "%lld,%lld,%lld", &precision, &scale, &bits);
    // sscanf counts the fields it converted, so "d:10" gives 1 and is refused for lacking a scale;
    // only 4, 8, 16 or 32 bytes get through.
    if (read < 2 || (bits != 32 && bits != 64 && bits != 128 && bits != 256)) return false;
    bytes = static_cast<int>(bits / 8);
    return true;
}

// Symmetric, so -scale also fits an int when decimal_value writes the exponent; a scale of INT_MIN
// is refused.
bool scale_in_range(long long scale) noexcept {
    return scale >= -std::numeric_limits<int>::max() && scale <= std::numeric_limits<int>::max();
}

// Whether an array that says it has buffers gives them.
bool buffers_given(const ArrowArray* array) noexcept {
    // No pointer table is needed when n_buffers is zero or less; single buffers may still be null
    // and are checked where they are read.
    return array->n_buffers <= 0 || array->buffers != nullptr;
}

// Arrow bitmaps are least-significant-bit first: element 10 is bit 2 of byte 1.
bool bit_at(const void* bitmap, int64_t i) noexcept {
    return ((static_cast<const std::uint8_t*>(bitmap)[i >> 3] >> (i & 7)) & 1) != 0;
}

// An array's validity bitmap, or null when every element is present.
const void* validity_of(const ArrowArray* array) noexcept {
    // A null count of zero promises every element present, so the bitmap is skipped even when
    // given; a positive or unknown (-1) count uses buffer 0, and a null buffer 0 also means no
    // nulls.
    if (array == nullptr || array->null_count == 0 || array->n_buffers < 1) return nullptr;
    return array->buffers[0];
}

// The exact double of an IEEE half-precision value.
double half_to_double(std::uint16_t h) noexcept {
    // Sign in bit 15, a five-bit exponent and a ten-bit fraction.
    const bool negative = (h & 0x8000) != 0;
    const int exponent = (h >> 10) & 0x1f;
    const int fraction = h & 0x3ff;
    // An all-ones exponent is infinity with a zero fraction and NaN otherwise; shifting the
    // fraction into the top of the double's fraction keeps the NaN payload.
    if (exponent == 0x1f) {
        const std::uint64_t bits = (negative ? UINT64_C(1) << 63 : 0) | (UINT64_C(0x7ff) << 52) |
                                   (static_cast<std::uint64_t>(fraction) << 42);
        return std::bit_cast<double>(bits);
    }
    // Subnormals are fraction * 2^-24 and normals add the hidden bit: 0x3c00 has exponent 15 and
    // fraction 0, so 1024 * 2^-10 = 1.0. Both products are exact in a double.
    const double magnitude = exponent == 0 ? std::ldexp(static_cast<double>(fraction), -24)
                                           : std::ldexp(static_cast<double>(fraction | 0x400),
                                                        exponent - 25);
    return negative ? -magnitude : magnitude;
}

// Reads element i of a buffer of T through memcpy, so unaligned buffers from a producer can be
// read without breaking aliasing rules.
template <class T>
T load(const void* data, int64_t i) noexcept {
    T value;
    std::memcpy(&value, static_cast<const char*>(data) + i * static_cast<int64_t>(sizeof(T)),
                sizeof value);
    return value;
}

// Element i of a primitive buffer of `format`, widened exactly.
double primitive_value(char format, const void* data, int64_t i) noexcept {
    // Integers up to 32 bits and floats widen exactly; 64-bit integers beyond 2^53 round to the
    // nearest double.
    switch (format) {
        case 'c': return load<std::int8_t>(data, i);
        case 'C': return load<std::uint8_t>(data, i);
        case 's': return load<std::int16_t>(data, i);
        case 'S': return load<std::uint16_t>(data, i);
        case 'i': return load<std::int32_t>(data, i);
        case 'I': return load<std::uint32_t>(data, i);
        case 'l': return static_cast<double>(load<std::int64_t>(data, i));
        case 'L': return static_cast<double>(load<std::uint64_t>(data, i));
        case 'e': return half_to_double(load<std::uint16_t>(data, i));
        case 'f': return load<float>(data, i);
        default: return load<double>(data, i);
    }
}

// ------------------------------------------------------------------ decimals

constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// A decimal of `bytes` bytes (two's complement, little-endian) times
// 10^-scale as the nearest double, as float(Decimal) gives it: one exact
// division or multiplication when the unscaled value and the power of ten
// are both exact doubles, else the interpreter's correctly rounded parse of
// its digits. Needs the lock on that second road; false with an exception
// set when the parse fails.
bool decimal_value(const std::uint8_t* at, int bytes, int scale, double& out) {
    // The raw bytes fill up to four 64-bit limbs, least significant first; limbs past the width
    // stay zero.
    std::uint64_t limbs[4] = {};
    std::memcpy(limbs, at, static_cast<std::size_t>(bytes));
    // 4 or 8 bytes give one limb, 16 give two and 32 give four.
    const int count = (bytes + 7) / 8;
    // The sign is the top bit of the most significant, last, byte.
    const bool negative = (at[bytes - 1] & 0x80) != 0;
    if (bytes < 8) {  // sign-extend the narrow widths to one limb
        const int shift = 64 - 8 * bytes;
        // Only the 4-byte width is narrower than a limb; for ff ff ff ff the shift leaves an
        // all-ones limb, which the negation below turns into magnitude 1.
        limbs[0] = static_cast<std::uint64_t>(static_cast<std::int64_t>(limbs[0] << shift) >> shift);
    }
    // Two's complement negation over the limbs: invert each and add one, carrying while a limb
    // wraps to zero, so a one-limb -5 becomes 5.
    if (negative) {  // the magnitude, in place
        bool carry = true;
        for (int k = 0; k < count; ++k) {
            limbs[k] = ~limbs[k];
            if (carry) carry = ++limbs[k] == 0;
        }
    }
    // Magnitudes up to 2^53 convert exactly, and powers of ten up to 1e22 are exact doubles, so a
    // single correctly rounded operation gives the nearest double: unscaled 12345 at scale 2 is
    // 12345 / 100, the double nearest 123.45.
    bool small = limbs[0] <= (UINT64_C(1) << 53);
    for (int k = 1; k < count; ++k) small = small && limbs[k] == 0;
    // A scale beyond 22 in either direction has no exact power here and takes the string road.
    if (small && scale >= -22 && scale <= 22) {
        const double magnitude = static_cast<double>(limbs[0]);
        const double value = scale >= 0 ? magnitude / kExactPowers[scale]
                                        : magnitude * kExactPowers[-scale];
        out = negative ? -value : value;
        return true;
    }
    // The digits of the magnitude, least significant first, by long division
    // of the limbs by 10^19.
    char digits[96];
    // Number of digits written to digits so far.
    int length = 0;
    for (;;) {
        bool zero = true;
        for (int k = 0; k < count; ++k) zero = zero && limbs[k] == 0;
        if (zero) break;
        // Each pass divides the whole number by 10^19 from the top limb down, leaving the quotient
        // in the limbs and a remainder under 10^19, which fits one unsigned 64-bit value.
        unsigned __int128 remainder = 0;
        for (int k = count - 1; k >= 0; --k) {
            const unsigned __int128 value = (remainder << 64) | limbs[k];
            limbs[k] = static_cast<std::uint64_t>(value / UINT64_C(10000000000000000000));
            remainder = value % UINT64_C(10000000000000000000);
        }
        auto chunk = static_cast<std::uint64_t>(remainder);
        // Always 19 digits per chunk, zero-padded; the padding above the top digit is trimmed
        // after the loop.
        for (int d = 0; d < 19; ++d) {
            digits[length++] = static_cast<char>('0' + chunk % 10);
            chunk /= 10;
        }
    }
    while (length > 1 && digits[length - 1] == '0') --length;
    // A zero magnitude reaches here only with a scale beyond 22 and has no digits, so one '0' is
    // written.
    if (length == 0) digits[length++] = '0';
    // A 256-bit magnitude has at most 78 digits, five chunks or 95 characters, so sign, digits and
    // the exponent fit in 128 bytes.
    char text[128];
    int at_text = 0;
    if (negative) text[at_text++] = '-';
    for (int d = length - 1; d >= 0; --d) text[at_text++] = digits[d];
    // The exponent is the negated scale: unscaled 12345 at scale 30 is written "12345e-30".
    std::snprintf(text + at_text, sizeof text - static_cast<std::size_t>(at_text), "e%d", -scale);
    // The interpreter's parse rounds correctly; with no overflow exception given, a value beyond
    // the double range comes back as an infinity rather than an error.
    const double value = PyOS_string_to_double(text, nullptr, nullptr);
    // -1.0 is also a valid result, so only a set error marks failure.
    if (value == -1.0 && PyErr_Occurred()) return false;
    out = value;
    return true;
}

// ------------------------------------------------------------------ views

// The bytes of element i of a string or binary array (plain, large or
// view); false when the array does not hold them where it says.
bool text_at(std::string_view format, const ArrowArray* array, int64_t i, const char*& data,
             int64_t& size) noexcept {
    // Views are 16 bytes each, starting with an int32 length; texts of up to 12 bytes lie inline
    // right after it.
    if (format == "vu" || format == "vz") {
        if (array->n_buffers < 2 || array->buffers[1] == nullptr) return false;
        const char* view = static_cast<const char*>(array->buffers[1]) + 16 * i;
        std::int32_t length;
        std::memcpy(&length, view, 4);
        if (length < 0) return false;
        size = length;
        // Longer texts carry a 4-byte prefix, then a data buffer index and an offset into that
        // buffer.
        if (length <= 12) {
            data = view + 4;
            return true;
        }
        std::int32_t buffer, offset;
        std::memcpy(&buffer, view + 8, 4);
        std::memcpy(&offset, view + 12, 4);
        // buffers: validity, views, the data buffers, then their sizes
        const int64_t data_buffers = array->n_buffers - 3;
        // The last buffer holds one int64 size per data buffer; with n_buffers 5 the data buffers
        // are 2 and 3 and their sizes sit in buffer 4.
        if (buffer < 0 || buffer >= data_buffers || offset < 0 ||
            array->buffers[array->n_buffers - 1] == nullptr) {
            return false;
        }
        std::int64_t buffer_size;
        std::memcpy(&buffer_size,
                    static_cast<const char*>(array->buffers[array->n_buffers - 1]) + 8 * buffer, 8);
        // Offset and length are summed in 64 bits, so the bound check cannot overflow.
        if (offset + static_cast<int64_t>(length) > buffer_size) return false;
        data = static_cast<const char*>(array->buffers[2 + buffer]) + offset;
        return data != nullptr;
    }
    // Large strings and binaries ("U", "Z") have int64 offsets, plain ones int32; element i spans
    // offsets i to i+1.
    const bool wide = format == "U" || format == "Z";
    if (array->n_buffers < 3 || array->buffers[1] == nullptr) return false;
    int64_t bounds[2];
    if (wide) {
        std::memcpy(bounds, static_cast<const char*>(array->buffers[1]) + 8 * i, 16);
    } else {
        std::int32_t narrow[2];
        std::memcpy(narrow, static_cast<const char*>(array->buffers[1]) + 4 * i, 8);
        bounds[0] = narrow[0];
        bounds[1] = narrow[1];
    }
    // An empty element is accepted even when the data buffer is null.
    if (bounds[0] < 0 || bounds[1] < bounds[0]) return false;
    size = bounds[1] - bounds[0];
    data = static_cast<const char*>(array->buffers[2]) + bounds[0];
    return size == 0 || array->buffers[2] != nullptr;
}

// Plain, large and view strings; the binary formats are in is_binary.
bool is_text(std::string_view format) { return format == "u" || format == "U" || format == "vu"; }
bool is_binary(std::string_view format) { return format == "z" || format == "Z" || format == "vz"; }

// The verdicts on elements [from, from + count) of a text array (plain,
// large or view strings) into to[0, count), whether present or not: the
// first byte of each text decides. A view's first byte is inline or in its
// prefix, so no data buffer is read. False when the array does not hold its
// texts where it says.
bool text_verdicts(std::string_view format, const ArrowArray* array, int64_t from, int64_t count,
                   std::uint8_t* to) noexcept {
    // Nothing to read, so even an array without buffers passes.
    if (count == 0) return true;
    if (array->n_buffers < 2 || array->buffers[1] == nullptr) return false;
    const auto* base = static_cast<const char*>(array->buffers[1]);
    // An empty text is refused; any other is judged by its first byte alone through
    // verdict_of_first.
    auto first_of = [](const char* text, int64_t size) {
        return static_cast<std::uint8_t>(size > 0 ? python::verdict_of_first(static_cast<unsigned char>(*text))
                                                  : FlagVerdict::refused);
    };
    // The first byte of a view is at byte 4 both when inline and in a long view's prefix.
    if (format == "vu") {
        const char* view = base + 16 * from;
        for (int64_t i = 0; i < count; ++i, view += 16) {
            std::int32_t length;
            std::memcpy(&length, view, 4);
            to[i] = first_of(view + 4, length);
        }
        return true;
    }
    // Plain and large strings need their data buffer too.
    if (array->n_buffers < 3) return false;
    const auto* text = static_cast<const char*>(array->buffers[2]);
    bool sound = true;
    // Generic over the offset width; bounds[0] carries the previous end forward, so each offset is
    // read once.
    auto judge = [&](auto offset_type) {
        using Offset = decltype(offset_type);
        Offset bounds[2];
        std::memcpy(&bounds[0], base + sizeof(Offset) * from, sizeof(Offset));
        for (int64_t i = 0; i < count; ++i) {
            std::memcpy(&bounds[1], base + sizeof(Offset) * (from + i + 1), sizeof(Offset));
            const int64_t size = static_cast<int64_t>(bounds[1]) - static_cast<int64_t>(bounds[0]);
            // A bad offset marks the array unsound but the loop goes on, so every slot in to gets
            // a verdict and the caller raises afterwards.
            sound = sound && bounds[0] >= 0 && size >= 0 && (size == 0 || text != nullptr);
            // An element with no bytes or no data buffer is refused without reading.
            to[i] = size > 0 && text != nullptr ? first_of(text + bounds[0], size)
                                                : static_cast<std::uint8_t>(FlagVerdict::refused);
            bounds[0] = bounds[1];
        }
    };
    if (format == "U") {
        judge(std::int64_t{});
    } else {
        judge(std::int32_t{});
    }
    return sound;
}

// Marks the elements of a piece that are missing (null, or in a null row)
// as refused.
void refuse_missing(const Piece& piece, std::uint8_t* to) noexcept {
    // Two bitmaps can hide an element: the column's own and, for a table column, the batch's
    // struct validity, where a null row makes every column's element missing.
    const void* own = validity_of(piece.array);
    const void* outer = validity_of(piece.outer);
    // With neither bitmap every element is present and the loop is skipped.
    if (own == nullptr && outer == nullptr) return;
    for (int64_t i = 0; i < piece.length; ++i) {
        if (!present(piece, i)) to[i] = static_cast<std::uint8_t>(FlagVerdict::refused);
    }
}

// ------------------------------------------------------------------ Python types

struct TableObject {
    // Owns its Source, deleted in table_dealloc, and a tuple of column names built by new_table.
    PyObject_HEAD
    Source* source;
    PyObject* names;
};

// Holds a strong reference to its table, which keeps the Source, and so every Piece read from it,
// alive.
struct ColumnObject {
    PyObject_HEAD
    PyObject* table;
    Py_ssize_t index;
};

// Set by add_types; column_of checks for null so a lookup before that finds no columns.
PyTypeObject* g_table_type = nullptr;
PyTypeObject* g_column_type = nullptr;

// Instances of a type made by PyType_FromSpec hold a reference to their type, given back after the
// memory is freed.
void table_dealloc(PyObject* self) {
    auto* table = reinterpret_cast<TableObject*>(self);
    // Source's destructor releases every batch and the schema through the producer's callbacks.
    delete table->source;
    Py_XDECREF(table->names);
    PyTypeObject* type = Py_TYPE(self);
    auto* free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(self);
    Py_DECREF(type);
}

PyObject* table_column_method(PyObject* self, PyObject* arg) {
    auto* table = reinterpret_cast<TableObject*>(self);
    // Fails for a non-int or an index beyond Py_ssize_t, with the error set.
    const Py_ssize_t index = PyLong_AsSsize_t(arg);
    if (index == -1 && PyErr_Occurred()) return nullptr;
    // Negative indices are refused rather than counted from the end.
    if (index < 0 || index >= table->source->schema.n_children) {
        PyErr_SetString(PyExc_IndexError, "column index out of range");
        return nullptr;
    }
    auto* column = PyObject_New(ColumnObject, g_column_type);
    if (column == nullptr) return nullptr;
    // Released in column_dealloc.
    Py_INCREF(self);
    column->table = self;
    column->index = index;
    return reinterpret_cast<PyObject*>(column);
}

PyObject* table_names(PyObject* self, void*) {
    // The same tuple is returned each time, with a new reference.
    PyObject* names = reinterpret_cast<TableObject*>(self)->names;
    Py_INCREF(names);
    return names;
}

PyObject* table_rows(PyObject* self, void*) {
    const Source& source = *reinterpret_cast<TableObject*>(self)->source;
    int64_t rows = 0;
    // The rows of a table are the sum of its batch lengths.
    for (const ArrowArray& batch : source.batches) rows += batch.length;
    return PyLong_FromLongLong(rows);
}

void column_dealloc(PyObject* self) {
    Py_XDECREF(reinterpret_cast<ColumnObject*>(self)->table);
    PyTypeObject* type = Py_TYPE(self);
    auto* free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(self);
    Py_DECREF(type);
}

// The only method, column(index), takes one positional argument.
PyMethodDef g_table_methods[] = {
    {"column", table_column_method, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Read-only attributes: both have a null setter.
PyGetSetDef g_table_getset[] = {
    {"names", table_names, nullptr, nullptr, nullptr},
    {"rows", table_rows, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// No new or init slot: with instantiation disallowed, only new_table can make a table.
PyType_Slot g_table_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(table_dealloc)},
    {Py_tp_methods, g_table_methods},
    {Py_tp_getset, g_table_getset},
    {Py_tp_doc, const_cast<char*>("An Arrow table taken in whole (private to the package).")},
    {0, nullptr},
};

// Instances come only from new_table, never from calling the type.
PyType_Spec g_table_spec = {"strikeline._engine.ArrowTable", sizeof(TableObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                            g_table_slots};

PyType_Slot g_column_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(column_dealloc)},
    {Py_tp_doc, const_cast<char*>("A column of an ArrowTable (private to the package).")},
    {0, nullptr},
};

// Instances come only from table_column_method.
PyType_Spec g_column_spec = {"strikeline._engine.ArrowColumn", sizeof(ColumnObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                             g_column_slots};

}  // namespace

// ------------------------------------------------------------------ public

Source::~Source() {
    // Releasing may run Python code; the kept error lets a Source die on an error path without
    // losing the exception.
    const KeptError kept;
    // Batches and schemas already released, or never filled, are skipped by their null release.
    for (ArrowArray& batch : batches) release_array(batch);
    release_schema(schema);
}

// Either interface makes an object a producer; the method is looked up on its type.
bool is_producer(PyObject* object) {
    return type_has(object, "__arrow_c_stream__") || type_has(object, "__arrow_c_array__");
}

std::unique_ptr<Source> import(PyObject* object, const char* what) {
    // Allocated with nothrow new so a failure becomes MemoryError rather than a C++ exception
    // through the C API.
    std::unique_ptr<Source> source(new (std::nothrow) Source);
    if (source == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    // The stream interface is preferred when an object has both.
    const bool ok = type_has(object, "__arrow_c_stream__") ? import_stream(object, what, *source)
                                                             : import_array(object, what, *source);
    if (!ok) return nullptr;
    // Later code reads schema.format as a string everywhere, so a null one is refused once, here.
    if (source->schema.format == nullptr) {
        raise_malformed(what, "the schema has no format");
        return nullptr;
    }
    return source;
}

// Pieces are in row order with strictly increasing starts, the first at 0. upper_bound finds the
// first piece starting after row, and the one before holds it: with starts 0, 100 and 250, row 120
// lands in the piece at 100 as its element 20. Callers pass a row in [0, length).
const Piece& Column::piece_of(int64_t row) const noexcept {
    auto after = std::upper_bound(pieces.begin(), pieces.end(), row,
                                  [](int64_t r, const Piece& piece) { return r < piece.start; });
    return *(after - 1);
}

bool present(const Piece& piece, int64_t i) noexcept {
    // Bitmaps count from the buffer's start, so the piece's offset is added to the local index.
    if (const void* bits = validity_of(piece.array); bits != nullptr && !bit_at(bits, piece.offset + i)) {
        return false;
    }
    // The batch's struct bitmap is indexed from the batch's own offset.
    if (const void* bits = validity_of(piece.outer); bits != nullptr &&
                                                    !bit_at(bits, piece.outer_offset + i)) {
        return false;
    }
    return true;
}

bool whole_column(const Source& source, const char* what, Column& out) {
    // A struct at the top level is a table and has to go through table_column.
    if (std::string_view(source.schema.format) == "+s") {
        PyErr_Format(PyExc_TypeError,
                     "argument '%s': values of Arrow type struct are not a column (a table "
                     "goes in as data)", what);
        return false;
    }
    if (!formats_given(&source.schema)) {
        raise_malformed(what, "a column has no format");
        return false;
    }
    out.schema = &source.schema;
    out.pieces.clear();
    out.length = 0;
    // Each batch is an array of the column itself.
    for (const ArrowArray& batch : source.batches) {
        if (batch.length < 0 || batch.offset < 0) {
            raise_malformed(what, "a negative length or offset");
            return false;
        }
        if (!buffers_given(&batch) ||
            (batch.dictionary != nullptr && !buffers_given(batch.dictionary))) {
            raise_malformed(what, "an array has no buffers");
            return false;
        }
        // Empty batches give no piece, which keeps starts strictly increasing for piece_of.
        if (batch.length == 0) continue;
        // No outer array: the column is the batch itself.
        out.pieces.push_back({&batch, out.length, batch.length, batch.offset, nullptr, 0});
        out.length += batch.length;
    }
    return true;
}

bool table_column(const Source& source, int64_t index, const char* what, Column& out) {
    const ArrowSchema& schema = source.schema;
    // The children array is checked before it is indexed.
    if (index < 0 || index >= schema.n_children || schema.children == nullptr) {
        raise_malformed(what, "no such column");
        return false;
    }
    out.schema = schema.children[index];
    if (!formats_given(out.schema)) {
        raise_malformed(what, "a column has no format");
        return false;
    }
    out.pieces.clear();
    out.length = 0;
    for (const ArrowArray& batch : source.batches) {
        // Every batch must have as many children as the schema has columns.
        if (batch.n_children != schema.n_children || batch.children == nullptr ||
            batch.length < 0 || batch.offset < 0) {
            raise_malformed(what, "a batch does not match its schema");
            return false;
        }
        const ArrowArray* child = batch.children[index];
        // Rows are read at child offset plus batch offset plus i, so the child must reach past the
        // batch's end: a batch at offset 2 with length 5 needs a child of length 7 or more.
        if (child == nullptr || child->offset < 0 || child->length < batch.offset + batch.length) {
            raise_malformed(what, "a column is shorter than its batch");
            return false;
        }
        if (!buffers_given(&batch) || !buffers_given(child) ||
            (child->dictionary != nullptr && !buffers_given(child->dictionary))) {
            raise_malformed(what, "an array has no buffers");
            return false;
        }
        if (batch.length == 0) continue;
        // The piece offset joins both offsets; the batch stays as the outer array for its struct
        // validity, read from batch.offset.
        out.pieces.push_back({child, out.length, batch.length, child->offset + batch.offset,
                              &batch, batch.offset});
        out.length += batch.length;
    }
    return true;
}

// Refuses a column of text given where numbers belong, in the user's words
// and then Arrow's, with the row that made it text: the first whose text
// is no number (a stray "n/a" in a column read from a file), else the first
// present row.
[[gnu::cold, gnu::noinline]] void raise_text_for_numbers(const Column& column, const char* what) {
    // Walks the rows through flag_element and float(), keeping the first present text and
    // replacing it, then stopping, at the first that does not parse. For ["1.5", null, "n/a"] row
    // 0 is kept, the null row is skipped and row 2 replaces it, so the message shows row 2.
    const std::string name = type_name(column.schema);
    PyObject* shown = nullptr;
    int64_t shown_row = -1;
    for (int64_t row = 0; row < column.length; ++row) {
        PyObject* element = flag_element(column, row);
        // flag_element failed with an error set; the error is cleared below.
        if (element == nullptr) break;  // malformed: the row is not shown
        if (!PyUnicode_Check(element)) {
            Py_DECREF(element);
            continue;
        }
        // The same parse as float(str), so text such as "1e3" or "nan" counts as a number.
        PyObject* number = PyFloat_FromString(element);
        const bool a_number = number != nullptr;
        Py_XDECREF(number);
        if (!a_number) PyErr_Clear();
        if (shown == nullptr || !a_number) {
            Py_XDECREF(shown);
            shown = element;
            shown_row = row;
            if (!a_number) break;
        } else {
            Py_DECREF(element);
        }
    }
    // Errors from flag_element or the parse are dropped so the TypeError below is the one raised.
    if (PyErr_Occurred() != nullptr) PyErr_Clear();
    if (shown == nullptr) {
        PyErr_Format(PyExc_TypeError, "argument '%s': a column of text (Arrow type %s) where "
                     "numbers belong", what, name.c_str());
        return;
    }
    PyErr_Format(PyExc_TypeError, "argument '%s': a column of text (Arrow type %s) where "
                 "numbers belong; row %lld holds %R", what, name.c_str(),
                 static_cast<long long>(shown_row), shown);
    Py_DECREF(shown);
}

// Reads a column as doubles: float64 columns in place as runs, others widened into values, and a
// missing mask (1 for missing) only when some row may be null. Returns false with an exception set
// on a type that is not numeric, on malformed data or on a failed allocation.
bool read_numbers(const Column& column, const char* what, Numbers& out) {
    const ArrowSchema* schema = column.schema;
    const std::string_view format = schema->format;
    const ArrowSchema* values_schema = schema->dictionary;
    // For a dictionary column the values' format decides the number type, and format holds the
    // index type.
    const std::string_view values_format = values_schema != nullptr ? values_schema->format : format;
    long long wide_scale = 0;
    int decimal_bytes = 0;
    const bool decimal = decimal_of(values_format, wide_scale, decimal_bytes);
    const int width = primitive_width(values_format);
    const bool boolean = values_format == "b";
    const bool null_type = values_format == "n";
    // Text values, plain or behind integer indices, get the message that shows the offending row.
    if (is_text(values_format) && (values_schema == nullptr || is_index_format(format))) {
        raise_text_for_numbers(column, what);
        return false;
    }
    // Any other non-numeric type, or a dictionary with a non-integer index, is refused by its
    // Arrow name.
    if ((!decimal && width == 0 && !boolean && !null_type) ||
        (values_schema != nullptr && !is_index_format(format))) {
        const std::string name = type_name(schema);
        PyErr_Format(PyExc_TypeError, "argument '%s': values of Arrow type %s are not real numbers",
                     what, name.c_str());
        return false;
    }
    // Refused here so the int conversion below and the negation in decimal_value stay in range.
    if (decimal && !scale_in_range(wide_scale)) {
        raise_malformed(what, "a decimal's scale out of range");
        return false;
    }
    const int scale = static_cast<int>(wide_scale);
    const int64_t n = column.length;
    // A null-typed column is entirely missing once it has a row.
    bool has_nulls = null_type && n > 0;
    for (const Piece& piece : column.pieces) {
        // Any piece with a bitmap makes the mask, even if no bit in it is clear.
        has_nulls = has_nulls || validity_of(piece.array) != nullptr ||
                    validity_of(piece.outer) != nullptr;
        // Arrow's null layout has no data buffer, so only other types need one.
        const bool needs_data = !null_type;
        if (needs_data && (piece.array->n_buffers < 2 || piece.array->buffers[1] == nullptr)) {
            raise_malformed(what, "a column has no data buffer");
            return false;
        }
        if (values_schema != nullptr &&
            (piece.array->dictionary == nullptr || piece.array->dictionary->length < 0)) {
            raise_malformed(what, "a dictionary column has no dictionary");
            return false;
        }
        if (values_schema != nullptr && piece.array->dictionary->offset < 0) {
            raise_malformed(what, "a negative length or offset");
            return false;
        }
    }
    const std::size_t rows = static_cast<std::size_t>(n);
    if (has_nulls) {
        // One byte per row; when rows is zero a null pointer is accepted.
        out.missing.reset(new (std::nothrow) std::uint8_t[rows]);
        if (out.missing == nullptr && rows > 0) {
            PyErr_NoMemory();
            return false;
        }
        for (const Piece& piece : column.pieces) {
            for (int64_t i = 0; i < piece.length; ++i) {
                // Every row of the null type is missing, whatever its bitmap says.
                out.missing[static_cast<std::size_t>(piece.start + i)] =
                    null_type || !present(piece, i) ? 1 : 0;
            }
        }
    }
    // No copy is made: each run points into the producer's buffer at the piece's offset and stays
    // valid while the Source lives. Missing rows hold whatever bytes lie there; the mask tells
    // them apart.
    if (values_format == "g" && values_schema == nullptr) {  // float64: read where it lies
        out.in_place = true;
        for (const Piece& piece : column.pieces) {
            out.runs.push_back({piece.start, static_cast<const double*>(piece.array->buffers[1]) +
                                                 piece.offset});
        }
        return true;
    }
    // At least one element is allocated, so an empty column still gets a buffer.
    out.values.reset(new (std::nothrow) double[rows > 0 ? rows : 1]);
    if (out.values == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    double* values = out.values.get();
    // Reads element i of an array of the value type into `value`.
    auto value_of = [&](const ArrowArray* array, int64_t i, double& value) -> bool {
        if (null_type) {
            value = std::numeric_limits<double>::quiet_NaN();
        } else if (boolean) {
            // Booleans are packed bits, not bytes.
            value = bit_at(array->buffers[1], i) ? 1.0 : 0.0;
        } else if (decimal) {
            return decimal_value(static_cast<const std::uint8_t*>(array->buffers[1]) +
                                     i * decimal_bytes,
                                 decimal_bytes, scale, value);
        } else {
            value = primitive_value(values_format[0], array->buffers[1], i);
        }
        return true;
    };
    // Each piece fills values[start, start + length).
    for (const Piece& piece : column.pieces) {
        const ArrowArray* array = piece.array;
        double* to = values + piece.start;
        if (values_schema == nullptr) {
            for (int64_t i = 0; i < piece.length; ++i) {
                if (!value_of(array, piece.offset + i, to[i])) return false;
            }
            continue;
        }
        const ArrowArray* dictionary = array->dictionary;
        // An empty dictionary needs no data buffer, since no index can fall inside it.
        if (!null_type && (dictionary->n_buffers < 2 || dictionary->buffers[1] == nullptr) &&
            dictionary->length > 0) {
            raise_malformed(what, "a dictionary has no data buffer");
            return false;
        }
        const void* dictionary_validity = validity_of(dictionary);
        for (int64_t i = 0; i < piece.length; ++i) {
            // Missing rows get NaN without their index being read, as a null slot may hold any
            // index.
            const bool row_missing = has_nulls && out.missing[static_cast<std::size_t>(piece.start + i)];
            if (row_missing) {
                to[i] = std::numeric_limits<double>::quiet_NaN();
                continue;
            }
            // Widened to double so every index width compares the same way; index 3 in a
            // dictionary of length 3 is out of range.
            const double index = primitive_value(format[0], array->buffers[1], piece.offset + i);
            if (!(index >= 0.0 && index < static_cast<double>(dictionary->length))) {
                raise_malformed(what, "a dictionary index out of range");
                return false;
            }
            // The dictionary's own offset applies to every index.
            const auto at = dictionary->offset + static_cast<int64_t>(index);
            if (dictionary_validity != nullptr && !bit_at(dictionary_validity, at)) {
                // The mask is made only now, zeroed, because every earlier row was present;
                // has_nulls is set so later rows consult it.
                if (!out.missing) {  // a null value of the dictionary: the row is missing
                    out.missing.reset(new (std::nothrow) std::uint8_t[rows]());
                    if (out.missing == nullptr) {
                        PyErr_NoMemory();
                        return false;
                    }
                    has_nulls = true;
                }
                out.missing[static_cast<std::size_t>(piece.start + i)] = 1;
                to[i] = std::numeric_limits<double>::quiet_NaN();
                continue;
            }
            // The row's value is the dictionary entry it points at.
            if (!value_of(dictionary, at, to[i])) return false;
        }
    }
    return true;
}

// Writes a verdict byte for every row into kinds and returns the first refused row, -1 when none
// is refused, or -2 with an exception set. Only text can pass; bytes, numbers and nulls are all
// refused but can still be shown through flag_element.
int64_t judge_flags(const Column& column, const char* what, std::uint8_t* kinds) {
    const ArrowSchema* schema = column.schema;
    const std::string_view format = schema->format;
    const ArrowSchema* values_schema = schema->dictionary;
    const std::string_view values_format =
        values_schema != nullptr ? std::string_view(values_schema->format) : format;
    const bool text = is_text(values_format);
    // The types flag_element can turn into a Python object; anything else cannot be shown and is
    // refused as a whole.
    const bool elements_shown = text || is_binary(values_format) ||
                                primitive_width(values_format) != 0 || values_format == "b" ||
                                values_format == "n";
    if (!elements_shown || (values_schema != nullptr && !is_index_format(format))) {
        const std::string name = type_name(schema);
        PyErr_Format(PyExc_TypeError, "argument '%s': values of Arrow type %s are not text",
                     what, name.c_str());
        return -2;
    }
    // Pieces are visited in row order, so the first refused byte found is the lowest refused row.
    int64_t refused = -1;
    bool malformed = false;
    // A dictionary's entries are judged once each, for each dictionary.
    std::vector<std::uint8_t> entries;
    const ArrowArray* judged = nullptr;
    for (const Piece& piece : column.pieces) {
        const ArrowArray* array = piece.array;
        std::uint8_t* to = kinds + piece.start;
        if (!text) {  // no element is a str: bytes, numbers, nulls
            // A piece of a non-text type is refused wholesale.
            std::memset(to, static_cast<int>(FlagVerdict::refused), static_cast<std::size_t>(piece.length));
            if (refused < 0 && piece.length > 0) refused = piece.start;
            continue;
        }
        if (values_schema == nullptr) {
            // A malformed piece is noted and the walk goes on, so every row still gets a verdict
            // before the error is raised.
            malformed = !text_verdicts(format, array, piece.offset, piece.length, to) || malformed;
            // Missing rows are refused after judging, whatever their bytes said.
            refuse_missing(piece, to);
            if (refused < 0) {
                // memchr finds the first refused byte in the piece.
                const void* found = std::memchr(to, static_cast<int>(FlagVerdict::refused),
                                                static_cast<std::size_t>(piece.length));
                if (found != nullptr) refused = piece.start + (static_cast<const std::uint8_t*>(found) - to);
            }
            continue;
        }
        const ArrowArray* dictionary = array->dictionary;
        // An index buffer may be null only when the piece is empty.
        if (dictionary == nullptr || dictionary->length < 0 || array->n_buffers < 2 ||
            (array->buffers[1] == nullptr && piece.length > 0)) {
            raise_malformed(what, "a dictionary column has no dictionary");
            return -2;
        }
        if (dictionary->offset < 0) {
            raise_malformed(what, "a negative length or offset");
            return -2;
        }
        // Consecutive pieces sharing one dictionary pointer reuse its verdicts; a different
        // dictionary is judged afresh and replaces them.
        if (dictionary != judged) {
            try {
                // Zeroed and sized to the dictionary; text_verdicts then fills every entry.
                entries.assign(static_cast<std::size_t>(dictionary->length), 0);
            } catch (const std::bad_alloc&) {
                PyErr_NoMemory();
                return -2;
            }
            malformed = !text_verdicts(values_format, dictionary, dictionary->offset,
                                       dictionary->length, entries.data()) || malformed;
            // Null entries of the dictionary are refused.
            if (const void* entry_validity = validity_of(dictionary)) {
                for (int64_t e = 0; e < dictionary->length; ++e) {
                    if (!bit_at(entry_validity, dictionary->offset + e)) {
                        entries[static_cast<std::size_t>(e)] = static_cast<std::uint8_t>(FlagVerdict::refused);
                    }
                }
            }
            judged = dictionary;
        }
        // Unsigned, so any widened index compares against it directly.
        const auto entry_count = static_cast<std::uint64_t>(dictionary->length);
        auto look_up = [&](auto index_type) {
            using Index = decltype(index_type);
            const auto* indices = static_cast<const char*>(array->buffers[1]) + sizeof(Index) * piece.offset;
            for (int64_t i = 0; i < piece.length; ++i) {
                Index index;
                std::memcpy(&index, indices + sizeof(Index) * i, sizeof index);
                bool negative = false;
                // Only signed index types can be negative; without this check the cast below would
                // wrap.
                if constexpr (std::is_signed_v<Index>) negative = index < 0;
                const auto at = static_cast<std::uint64_t>(index);
                if (negative || at >= entry_count) {
                    to[i] = static_cast<std::uint8_t>(FlagVerdict::refused);
                    // An out-of-range index makes the column malformed only in a present row,
                    // since a null slot's index may hold anything.
                    malformed = malformed || present(piece, i);
                } else {
                    to[i] = entries[static_cast<std::size_t>(at)];
                }
            }
        };
        // format passed is_index_format above, so the default case is 'L'.
        switch (format[0]) {
            case 'c': look_up(std::int8_t{}); break;
            case 'C': look_up(std::uint8_t{}); break;
            case 's': look_up(std::int16_t{}); break;
            case 'S': look_up(std::uint16_t{}); break;
            case 'i': look_up(std::int32_t{}); break;
            case 'I': look_up(std::uint32_t{}); break;
            case 'l': look_up(std::int64_t{}); break;
            default: look_up(std::uint64_t{}); break;
        }
        // Missing rows are refused after the lookup, whatever entry they point at.
        refuse_missing(piece, to);
        if (refused < 0) {
            const void* found = std::memchr(to, static_cast<int>(FlagVerdict::refused),
                                            static_cast<std::size_t>(piece.length));
            if (found != nullptr) refused = piece.start + (static_cast<const std::uint8_t*>(found) - to);
        }
    }
    // Raised only after all pieces are judged; the exception then wins over the refused row.
    if (malformed) {
        raise_malformed(what, "text offsets or dictionary indices out of range");
        return -2;
    }
    return refused;
}

// Returns a new reference to one row as a Python object: None when missing, bool, str, bytes, int
// or float by Arrow type, or null with an exception on malformed data. Messages name the argument
// "flag".
PyObject* flag_element(const Column& column, int64_t row) {
    const Piece& piece = column.piece_of(row);
    const int64_t i = row - piece.start;
    // A null element or a null row is None.
    if (!present(piece, i)) Py_RETURN_NONE;
    const ArrowSchema* schema = column.schema;
    const ArrowArray* array = piece.array;
    int64_t at = piece.offset + i;
    std::string_view format = schema->format;
    if (schema->dictionary != nullptr) {
        const ArrowArray* dictionary = array->dictionary;
        if (array->n_buffers < 2 || array->buffers[1] == nullptr || dictionary == nullptr) {
            raise_malformed("flag", "a dictionary column has no dictionary");
            return nullptr;
        }
        if (dictionary->offset < 0) {
            raise_malformed("flag", "a negative length or offset");
            return nullptr;
        }
        // The index is checked against the dictionary's length before its entry is read.
        const double index = primitive_value(format[0], array->buffers[1], at);
        if (!(index >= 0.0 && index < static_cast<double>(dictionary->length))) {
            raise_malformed("flag", "a dictionary index out of range");
            return nullptr;
        }
        array = dictionary;
        at = array->offset + static_cast<int64_t>(index);
        // A null dictionary entry is None too.
        if (const void* bits = validity_of(array); bits != nullptr && !bit_at(bits, at)) Py_RETURN_NONE;
        format = schema->dictionary->format;
    }
    // The null type has no buffers, so every row is None.
    if (format == "n") Py_RETURN_NONE;
    // Text and binary check their own buffers in text_at.
    if (!is_text(format) && !is_binary(format) &&
        (array->n_buffers < 2 || array->buffers[1] == nullptr)) {
        raise_malformed("flag", "a column has no data buffer");
        return nullptr;
    }
    // Packed bits become bool.
    if (format == "b") return PyBool_FromLong(bit_at(array->buffers[1], at));
    if (is_text(format) || is_binary(format)) {
        const char* data = nullptr;
        int64_t size = 0;
        if (!text_at(format, array, at, data, size)) {
            raise_malformed("flag", "text offsets out of range");
            return nullptr;
        }
        if (is_binary(format)) return PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(size));
        PyObject* text = PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), "strict");
        // Bytes that are not valid UTF-8 are decoded again with replacement characters.
        if (text == nullptr) {  // not UTF-8 after all: shown with replacements
            PyErr_Clear();
            text = PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), "replace");
        }
        return text;
    }
    const char code = format[0];
    // 64-bit integers go straight to int, keeping values beyond 2^53 exact.
    if (code == 'l') return PyLong_FromLongLong(load<std::int64_t>(array->buffers[1], at));
    if (code == 'L') return PyLong_FromUnsignedLongLong(load<std::uint64_t>(array->buffers[1], at));
    const double value = primitive_value(code, array->buffers[1], at);
    if (code == 'e' || code == 'f' || code == 'g') return PyFloat_FromDouble(value);
    // Narrower integers are exact as doubles, so the int built from the double equals the stored
    // value.
    return PyLong_FromDouble(value);
}

// Makes both heap types and adds them to the module; false with an error set on any failure.
bool add_types(PyObject* module) {
    g_table_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&g_table_spec));
    if (g_table_type == nullptr) return false;
    g_column_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&g_column_spec));
    if (g_column_type == nullptr) return false;
    // PyModule_AddObjectRef does not steal, so the globals keep their own references.
    return PyModule_AddObjectRef(module, "ArrowTable", reinterpret_cast<PyObject*>(g_table_type)) == 0 &&
           PyModule_AddObjectRef(module, "ArrowColumn", reinterpret_cast<PyObject*>(g_column_type)) == 0;
}

// Imports the producer as the "data" argument and wraps it in an ArrowTable; the data must be a
// struct, one child per column.
PyObject* new_table(PyObject* producer) {
    std::unique_ptr<Source> source = import(producer, "data");
    if (source == nullptr) return nullptr;
    const ArrowSchema& schema = source->schema;
    // A negative child count, or children promised but not given, is refused along with any type
    // that is not a struct.
    if (std::string_view(schema.format) != "+s" || schema.n_children < 0 ||
        (schema.n_children > 0 && schema.children == nullptr)) {
        const std::string name = type_name(&schema);
        PyErr_Format(PyExc_TypeError,
                     "data must be a table of columns, not Arrow values of type %s", name.c_str());
        return nullptr;
    }
    PyObject* names = PyTuple_New(static_cast<Py_ssize_t>(schema.n_children));
    if (names == nullptr) return nullptr;
    for (int64_t c = 0; c < schema.n_children; ++c) {
        const char* text = schema.children[c] != nullptr ? schema.children[c]->name : nullptr;
        // An unnamed column gets the empty name.
        if (text == nullptr) text = "";
        // Names that are not valid UTF-8 are decoded with replacements rather than failing.
        PyObject* name = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)),
                                              "replace");
        if (name == nullptr) {
            Py_DECREF(names);
            return nullptr;
        }
        // PyTuple_SetItem steals the name, and the new tuple's slot held nothing.
        PyTuple_SetItem(names, static_cast<Py_ssize_t>(c), name);
    }
    auto* table = PyObject_New(TableObject, g_table_type);
    if (table == nullptr) {
        Py_DECREF(names);
        return nullptr;
    }
    // Ownership passes to the table, which deletes the Source in table_dealloc.
    table->source = source.release();
    table->names = names;
    return reinterpret_cast<PyObject*>(table);
}

// Reports through is_column whether object is exactly an ArrowColumn; for anything else it returns
// true and leaves out untouched. Pieces filled into out point into the table's Source, so they
// stay valid while the column object lives.
bool column_of(PyObject* object, const char* what, Column& out, bool& is_column) {
    is_column = g_column_type != nullptr && Py_IS_TYPE(object, g_column_type);
    if (!is_column) return true;
    auto* column = reinterpret_cast<ColumnObject*>(object);
    // The column's reference to its table keeps this Source alive.
    const Source& source = *reinterpret_cast<TableObject*>(column->table)->source;
    return table_column(source, column->index, what, out);
}

}  // namespace strikeline::engine::arrow
