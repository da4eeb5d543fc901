// qjson: NDJSON lines as queryable columns in row groups.
//
// A structured row is exactly {"k1":v1,...}: no white space, scalar values,
// and the keys of the template in its order. The template is the key order
// of the first line that is such an object with at least one key; every other
// line (other keys or order, nested values, blanks, non-object lines) goes to
// the tail region with its position. Value tokens are stored as written, so
// rows rebuild byte for byte; a query sees strings unescaped, numbers as
// written, true/false, and null as an absent cell.
#pragma once

#include <string_view>

#include "core/codec.h"
#include "modules/qblock/block_codec.h"
#include "modules/qblock/query_engine.h"
#include "modules/qblock/queryable_codec_base.h"
#include "modules/qblock/queryable_format.h"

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
  StreamLimits stream_limits() const override { return QueryableCodecBase::stream_limits().cap("fields"); }

  // Read side (works on an object made with no arguments).
  QueryMeta _parse_meta(std::string_view meta) const;
  std::vector<IndexEntry> _parse_index(std::string_view index, const QueryMeta& meta) const;
  // Reads only "meta" and "fields"; "blocks" may be missing or empty.
  std::vector<std::string> field_names(const StreamMap& streams) const;
  QueryResult query(const StreamMap& streams, const Where& where = {}, const Select& select = std::nullopt,
                    const ReadBlock& read_block = {}, const RowSink& sink = {}) const;
};

}  // namespace qel
