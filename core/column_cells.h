// Column-major cell storage shared by the table-like codecs: cells are added
// row by row to numbered columns and written one column after another, so
// the entropy back-end sees each column's values side by side.
//  - Text columns: varint column count, varint cell count per column, then
//    every column's cells, each followed by a newline (cells come from lines,
//    so they never hold one).
//  - Integer columns: the same header, then per column the zigzag varint
//    differences from the column's previous value (the first from 0).
// Readers check every count against the stream and raise QELError on any
// inconsistency.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_reader.h"

namespace qel {

class TextColumnsWriter {
 public:
  void add(std::size_t column, std::string_view cell);
  bool empty() const { return columns_.empty(); }
  std::string finish() const;

 private:
  struct Column {
    std::string cells;
    std::uint64_t count = 0;
  };
  std::vector<Column> columns_;
};

class TextColumnsReader {
 public:
  TextColumnsReader(std::string_view stream, const std::string& stream_name);
  TextColumnsReader(std::string&&, const std::string&) = delete;  // keeps a view
  std::string_view next(std::size_t column);
  // Every cell was taken: anything left over means the streams disagree.
  void expect_consumed() const;

 private:
  struct Cursor {
    std::size_t pos = 0;
    std::uint64_t left = 0;
  };
  std::string_view data_;
  std::string name_;
  std::vector<Cursor> cursors_;
};

class IntColumnsWriter {
 public:
  void add(std::size_t column, std::int64_t value);
  bool empty() const { return columns_.empty(); }
  std::string finish() const;

 private:
  struct Column {
    std::string deltas;
    std::uint64_t count = 0;
    std::int64_t previous = 0;
  };
  std::vector<Column> columns_;
};

class IntColumnsReader {
 public:
  IntColumnsReader(std::string_view stream, const std::string& stream_name);
  IntColumnsReader(std::string&&, const std::string&) = delete;  // keeps a view
  std::int64_t next(std::size_t column);
  void expect_consumed() const;

 private:
  struct Cursor {
    std::size_t pos = 0;
    std::uint64_t left = 0;
    std::int64_t previous = 0;
  };
  std::string_view data_;
  std::string name_;
  std::vector<Cursor> cursors_;
};

// A canonical decimal integer that fits the integer columns: an optional
// minus sign and 1 to 18 digits without a leading zero ("0" itself allowed,
// "-0" not), so printing the value gives the same text back.
bool parse_canonical_int(std::string_view text, std::int64_t& value);

}  // namespace qel
