// The rows a query of a JSON table finds in its tail region: lines that are
// one JSON object but no structured row (a field named twice, a dictionary
// limit passed, or, in tables written before row layouts, any other spacing,
// key order or set of fields). Each reads as a structured row would: a
// column's cell is its field's value as a query sees it (json_tokens.h), the
// last one when the field is named twice, absent when the line lacks it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "codecs/queryable/json_tokens.h"
#include "codecs/queryable/tail_region.h"

namespace qel {

class JsonTailRows {
 public:
  // `names`: the column names; a field of any other name has no column.
  JsonTailRows(TailCursor cursor, const std::vector<std::string>& names);

  // The next row: its cells (views valid until the next call) and how many
  // structured rows stand before it in the input; false at the end.
  bool next(std::uint64_t& structured_before, std::vector<std::optional<std::string_view>>& cells);
  // Tail lines read so far, rows or not.
  std::uint64_t lines_scanned() const { return scanned_; }

 private:
  TailCursor cursor_;
  std::unordered_map<std::string, std::size_t> columns_;
  std::size_t ncols_ = 0;
  ObjectLine line_;
  std::vector<std::string> scratch_;
  std::uint64_t scanned_ = 0;
};

}  // namespace qel
