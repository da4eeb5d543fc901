// The rows a query of a delimited table finds in its tail region: records
// the blocks could not hold as rows (a line feed in a quoted field, a line end
// other than the table's, a CR alone, quotes that do not rebuild), read by the
// rule of delimited_records.h. Every record read from a tail record that has
// the table's width is a row, its fields the cells; the table's first record
// is no row when meta calls it the header; the records of another width are
// counted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/queryable/delimited_records.h"
#include "codecs/queryable/queryable_format.h"
#include "codecs/queryable/tail_region.h"

namespace qel {

class DelimitedTailRows {
 public:
  DelimitedTailRows(TailCursor cursor, const QueryMeta& meta);

  // The next row: its cells (views valid until the next call) and how many
  // structured rows stand before it in the input; false at the end.
  bool next(std::uint64_t& structured_before, std::vector<std::optional<std::string_view>>& cells);
  // Tail records read so far, rows or not.
  std::uint64_t lines_scanned() const { return scanned_; }
  // Records read so far that are not as wide as the table, and so no rows.
  std::uint64_t other_width() const { return other_width_; }

 private:
  TailCursor cursor_;
  DelimitedSyntax syntax_;
  std::size_t ncols_;
  bool header_in_tail_;
  std::uint64_t unterminated_;  // the number of the input's last record when no line feed ends it, else none
  std::optional<DelimitedRecords> records_;  // within the tail record in hand
  bool at_first_record_ = false;             // the next record read is the table's first
  std::uint64_t structured_before_ = 0;
  std::uint64_t scanned_ = 0;
  std::uint64_t other_width_ = 0;
  std::vector<std::string_view> fields_;
};

// The fields of the table's first record, which meta places in the tail
// region: the column names. QELError when the region does not start with it.
std::vector<std::string> first_record_fields(TailCursor cursor, const QueryMeta& meta);

}  // namespace qel
