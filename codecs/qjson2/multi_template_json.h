// qjson2: NDJSON as value columns with row layouts, the table qjson writes
// (json_table.h) under its own codec id, which the readers do not query.
// Whole-file only. Containers written before layouts hold a first column of
// template numbers and a "templates" stream (which columns a compact row
// has, in its key order); they still decode. The streams are in
// qjson2_layout.h.
#pragma once

#include "core/codec.h"
#include "codecs/queryable/queryable_codec_base.h"

namespace qel {

class MultiTemplateJSON : public QueryableCodecBase {
 public:
  explicit MultiTemplateJSON(std::optional<std::int64_t> row_group = std::nullopt);

  EncodeResult encode(const std::string& input_path, std::optional<std::int64_t> max_lines = std::nullopt) override;
  std::string decode(const StreamMap& streams) override;

  std::string class_name() const override { return "MultiTemplateJSON"; }
  // Besides the shared streams, the field names ("fields") are small.
  StreamLimits stream_limits() const override {
    return QueryableCodecBase::stream_limits().cap("fields").cap("layouts");
  }
};

}  // namespace qel
