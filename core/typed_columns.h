// Typed column storage shared by the table-like codecs: cells go in row by
// row to numbered columns, and each column comes out modeled by what it
// holds, lossless for any bytes.
//
// Per column:
//  - A cell written in double quotes ("...") is stored without them and a
//    bit says so, so quoted and bare cells of one kind model alike.
//  - Every cell has a shape (core/cell_shape.h). Shapes used at least twice
//    form the column's dictionary; a cell is then its shape's id plus its
//    numbers, which sit in binary per shape and per number position, each
//    run stored as plain values, differences, or differences of differences,
//    whichever is smallest, with its digit widths once per run where they
//    agree. Enumerations are shapes without numbers; dates, times, decimals
//    and addresses are shapes with numbers.
//  - Cells of a shape seen once (free text, ids) are kept as text; a column
//    without a single repeated shape is stored as text alone. Text cells may
//    be stored as what they add to the start of the previous one (sorted
//    names, paths, URLs).
//  - Which of these models a column gets is decided by a quick trial
//    compression of each.
//
// Streams (names after an optional prefix; empty ones are left out), every
// column's part of each stream back to back in column order, so the
// back-end sees like with like:
//   cols    varint column count; per column: varint cell count, a flags byte
//           (1 shaped, 2 quote bits, 4 text cells length-prefixed, 8 text
//           cells with shared starts), varint length of its part of dict,
//           ids, nums, pads, quotes, shared, text, and
//           when shaped varint shape count and varint text-cell count
//   dict    per shape: varint key length + key (core/cell_shape.h), varint
//           cell count, per number a mode byte (0 values, 1 differences,
//           2 differences of differences; plus 16 when the run is stored
//           big-endian at a fixed byte count instead of as varints), a width byte for the integer
//           digits (0 plain, 1..18 fixed digit count, 255 per value in
//           "pads"), a scale mode byte (0 all at the top scale, 1 the fewest
//           fraction digits that show the value, 2 per value in "pads",
//           3 per value with values as written, 4 single-precision floats
//           printed at a fixed scale, stored as their shortest decimals with
//           trailing zeros dropped), the top scale byte, for floats the
//           printed scale byte, and for fixed byte counts the count (1..8)
//   ids     varint per cell: 0 text cell, else shape number from 1 (left
//           out when the column has one shape and no text cells)
//   nums    per shape, per number position: its run's zigzag values
//   pads    per run, the width bytes (0 plain, else zero-padded digit
//           count) and then the scale bytes of runs that keep them per value
//   quotes  a bit per cell, low bit first
//   shared  per text cell, varint length of the start it shares with the
//           column's previous text cell (the text then holds the rest)
//   text    the text cells, each followed by "\n" (or varint length + bytes
//           when one of the column's text cells holds a newline)
//
// The reader checks every count and length against its streams and raises
// QELError on any inconsistency. A column's cell count is bounded by the
// caller: a column of one constant cell takes no bytes per cell, so callers
// loop only as many times as their own bounded counts allow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_reader.h"
#include "core/cell_shape.h"
#include "core/stream_map.h"

namespace qel {

class TypedColumnsWriter {
 public:
  void add(std::size_t column, std::string_view cell);
  bool empty() const { return columns_.empty(); }
  std::size_t columns() const { return columns_.size(); }
  // Adds the streams to `out`, named `prefix` + name.
  void finish(StreamMap& out, const std::string& prefix = "") const;

 private:
  struct Column {
    std::string arena;              // the cells back to back
    std::vector<std::size_t> ends;  // where each cell ends in arena
  };
  std::vector<Column> columns_;
};

class TypedColumnsReader {
 public:
  // Keeps views into `streams`, which must outlive the reader.
  explicit TypedColumnsReader(const StreamMap& streams, const std::string& prefix = "");
  TypedColumnsReader(StreamMap&&, const std::string& = "") = delete;

  std::size_t columns() const { return columns_.size(); }
  std::uint64_t cells(std::size_t column) const;
  // The column's next cell; the view lasts until the next call.
  std::string_view next(std::size_t column);

  // The column's next cell as its model holds it, not written out: a text
  // cell, or a shape with its numbers as the cell writes them (value with
  // every digit, width and scale, ready for append_number). Views and the
  // numbers last until the next call. Readers that judge cells by their
  // shape and numbers (a query) skip writing most of them out.
  struct CellParts {
    std::size_t shape = 0;  // 0: a text cell, else the shape's number from 1
    bool quoted = false;    // the cell is written in double quotes
    std::string_view text;  // a text cell, without its quotes
    const ShapeNumber* numbers = nullptr;  // a shape's numbers, one per field
  };
  CellParts next_parts(std::size_t column);
  // When every cell of the column is a shape without numbers (an
  // enumeration), takes all its remaining cells at once as next_parts would
  // and gives each as its shape number times 2, plus 1 when quoted; false
  // (nothing taken) for any other column.
  bool take_enumeration(std::size_t column, std::vector<std::uint32_t>& codes);
  // The column's shapes, by number from 1.
  std::size_t shape_count(std::size_t column) const;
  const Shape& shape(std::size_t column, std::size_t number) const;
  // The cell `parts` stands for, as next() gives it; QELError when a
  // number cannot be written as its width and scale say. The view lasts
  // until the next call of next(), next_parts() or write().
  std::string_view write(std::size_t column, const CellParts& parts);
  // Every cell was taken: anything left over means the streams disagree.
  void expect_consumed() const;

 private:
  struct Field {
    std::uint8_t mode = 0, width = 0, scale_mode = 0, top = 0, printed = 0, bytes = 0;
    std::size_t num_pos = 0, pad_pos = 0, scale_pos = 0;
    std::int64_t previous = 0, previous_step = 0;
  };
  struct Entry {
    Shape shape;
    std::uint64_t left = 0;
    std::vector<Field> fields;
  };
  struct Column {
    std::uint64_t count = 0, taken = 0;
    std::uint8_t flags = 0;
    std::string_view ids, nums, pads, quotes, shared, text;
    std::size_t ids_pos = 0, text_pos = 0, shared_pos = 0;
    std::string last_text;  // with shared starts: the previous text cell
    std::uint64_t text_left = 0;
    std::vector<Entry> entries;
  };
  // Reading the column table (the constructor's steps).
  void read_shapes(ByteReader& cols, std::string_view dict, const std::string& prefix, Column& c);
  void read_field(ByteReader& d, ByteReader& nums, const Column& c, std::uint64_t cells, std::size_t& pads_used,
                  Field& f) const;
  void check_text_cells(const Column& c, const std::string& prefix) const;
  std::string_view next_text(Column& c);
  // The next cell's shape id: 0 a text cell, else the shape's number from 1.
  std::uint64_t next_shape_id(Column& c);
  std::int64_t next_value(Column& c, Field& f);
  [[noreturn]] void fail(const std::string& why) const;

  std::string name_;
  std::vector<Column> columns_;
  std::string scratch_;
  std::vector<ShapeNumber> numbers_;  // the last shape cell's numbers
};

}  // namespace qel
