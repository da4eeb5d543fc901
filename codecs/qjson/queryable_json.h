// qjson: NDJSON lines as queryable columns in row groups (json_table.h).
//
// Every line that is one JSON object is a row, whatever its spacing, key
// order or set of fields; the columns are the field names in order of first
// appearance. What a query sees of a row, in each column:
//   - a string: its text, escapes resolved ("\u00e9" is "é", "\/" is "/");
//   - a number, true, false, or a nested object or array: the value exactly
//     as written ("1.0", "1e5", "-0", "[1, 2]"); a column whose present
//     values all read as integers (or all as decimals) compares
//     numerically, any other column compares bytewise as text;
//   - null, or a field the row lacks: an absent cell, which no range or
//     equality matches except ["=", null]; it prints as an empty cell.
// A field named twice in one line takes its last value. Lines that are no
// JSON object (blank, an array, not JSON at all) are no rows, and a table
// without any field has none. Rows come in file order, those a query parses
// from the tail region included ("tail_scanned" in the stats counts the tail
// lines it parsed). Tables written before layouts (meta version 1) hold
// their other lines in the tail too, and queries parse those the same way.
// The streams are in qjson_layout.h.
#pragma once

#include <string_view>

#include "core/codec.h"
#include "codecs/queryable/block_codec.h"
#include "codecs/queryable/query_engine.h"
#include "codecs/queryable/queryable_codec_base.h"
#include "codecs/queryable/queryable_format.h"

namespace qel {

class QueryableJSON : public QueryableCodecBase {
 public:
  explicit QueryableJSON(std::optional<std::int64_t> row_group = std::nullopt);

  EncodeResult encode(const std::string& input_path, std::optional<std::int64_t> max_lines = std::nullopt) override;
  std::string decode(const StreamMap& streams) override;
  // One row group of cells and at most one chunk of raw tail in memory;
  // blocks "auto". The result's `original` is left empty.
  bool has_encode_streaming() const override { return true; }
  EncodeResult encode_streaming(const std::string& input_path,
                                std::optional<std::int64_t> row_group = std::nullopt) override;

  std::string class_name() const override { return "QueryableJSON"; }
  // Besides the shared streams, the field names ("fields") are small.
  StreamLimits stream_limits() const override {
    return QueryableCodecBase::stream_limits().cap("fields").cap("layouts");
  }

  // Read side (works on an object made with no arguments).
  QueryMeta _parse_meta(std::string_view meta) const;
  std::vector<IndexEntry> _parse_index(std::string_view index, const QueryMeta& meta) const;
  // Reads only "meta" and "fields"; "blocks" may be missing or empty.
  std::vector<std::string> field_names(const StreamMap& streams) const;
  QueryResult query(const StreamMap& streams, const Where& where = {}, const Select& select = std::nullopt,
                    const ReadBlock& read_block = {}, const RowSink& sink = {}) const;
};

}  // namespace qel
