// Arrow tables and columns as chain inputs, read through the Arrow C data
// interface (the PyCapsule protocol: __arrow_c_stream__, __arrow_c_array__).
//
// A Source is what one producer handed over: the schema and every batch,
// moved out of their capsules (the capsules' release set to NULL, so that
// only the Source releases them) and pulled while the interpreter lock is
// held. A Column is one column of a source: its pieces, one per batch, with
// where each starts in the column; columns given apart need not share their
// pieces' boundaries. The chain reads float64 in place and widens every
// other number; text, views and dictionaries of text are judged as flags.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "arrow_c.hpp"

namespace strikeline::engine::arrow {

// What one producer handed over.
class Source {
public:
    Source() = default;
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    ~Source();

    ArrowSchema schema{};
    std::vector<ArrowArray> batches;
};

// Takes the Arrow data of `object`: its stream (__arrow_c_stream__, called
// once) if it has one, else its array (__arrow_c_array__). `what` names the
// argument in errors. Returns null with an exception set on failure.
std::unique_ptr<Source> import(PyObject* object, const char* what);

// Whether `object`'s type offers the Arrow PyCapsule interface.
bool is_producer(PyObject* object);

// One batch's share of a column: its rows [start, start + length) of the
// column are the array's elements from `offset` on (the array's own offset
// included); `outer`, when set, is the table's batch, whose own validity
// can mark whole rows missing, from `outer_offset` on.
struct Piece {
    const ArrowArray* array = nullptr;
    int64_t start = 0;
    int64_t length = 0;
    int64_t offset = 0;
    const ArrowArray* outer = nullptr;
    int64_t outer_offset = 0;
};

struct Column {
    const ArrowSchema* schema = nullptr;
    std::vector<Piece> pieces;
    int64_t length = 0;

    // The piece that holds row `row` (0 <= row < length).
    const Piece& piece_of(int64_t row) const noexcept;
};

// The column of a source that is not a table (a plain array or stream).
// False with an exception set (naming `what`) when it is a table or is
// malformed.
bool whole_column(const Source& source, const char* what, Column& out);

// Column `index` of a source that is a table.
bool table_column(const Source& source, int64_t index, const char* what, Column& out);

// Whether element `i` of a piece is present (neither it nor its row null).
bool present(const Piece& piece, int64_t i) noexcept;

// A column's numbers as the chain reads them. When `in_place`, the column is
// float64 and `runs` gives each piece's first value and the row it starts
// at; otherwise `values` holds every row, widened exactly (decimals to the
// nearest double). `missing` holds one byte per row (1 for a null) when the
// column has nulls, and is empty otherwise.
struct Numbers {
    bool in_place = false;
    struct Run {
        int64_t start;
        const double* data;
    };
    std::vector<Run> runs;
    std::unique_ptr<double[]> values;
    std::unique_ptr<std::uint8_t[]> missing;
};

// Reads a numeric column (`what` names it in errors); false with an
// exception set for a column that holds no real numbers. Needs the
// interpreter lock (a decimal beyond the exact fast path is parsed by the
// interpreter's own correctly rounded conversion).
bool read_numbers(const Column& column, const char* what, Numbers& out);

// Judges a column of flags into kinds (one byte per row: 0 call, 1 put, 2
// refused; a null is refused): returns the first refused row or -1, or -2
// with an exception set when the column holds values that are not flags at
// all (a type with no Python element to show).
int64_t judge_flags(const Column& column, const char* what, std::uint8_t* kinds);

// The flag at `row` as Python shows it: a str, bytes, a number, or None for
// a null. Null with an exception set on failure.
PyObject* flag_element(const Column& column, int64_t row);

// The Python types: ArrowTable (what `data` becomes: `names`, `rows` and
// `column(i)`) and ArrowColumn (a column of one). Added to the module at
// initialisation.
bool add_types(PyObject* module);
PyObject* new_table(PyObject* producer);  // _engine.arrow_table(producer)
// When `object` is an ArrowColumn: its column and the table's source (kept
// alive by the object). False otherwise.
bool column_of(PyObject* object, const char* what, Column& out, bool& is_column);

}  // namespace strikeline::engine::arrow
