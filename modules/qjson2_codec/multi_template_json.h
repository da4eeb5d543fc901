// qjson2: NDJSON with many key templates in one set of queryable columns.
// Columns are the union of the keys of the flat-object lines, in order of
// first appearance, after a column holding each row's template number; a
// template lists which columns a row has, in its key order. A row lacking a
// key stores an empty cell there (a JSON token is never empty). Lines that
// are not flat objects, or that repeat a key, go to the tail region, as do
// lines that would pass 4096 keys or 65536 templates. Whole-file only.
#pragma once

#include "core/codec.h"
#include "modules/qblock/queryable_codec_base.h"

namespace qel {

class MultiTemplateJSON : public QueryableCodecBase {
 public:
  explicit MultiTemplateJSON(std::optional<std::int64_t> row_group = std::nullopt);

  EncodeResult encode(const std::string& input_path, std::optional<std::int64_t> max_lines = std::nullopt) override;
  std::string decode(const StreamMap& streams) override;

  std::string class_name() const override { return "MultiTemplateJSON"; }
  // Besides the shared streams, the field names ("fields") are small.
  StreamLimits stream_limits() const override { return QueryableCodecBase::stream_limits().cap("fields"); }
};

}  // namespace qel

// The module's entry point for the registry: a new codec owned by the caller.
extern "C" qel::Codec* qel_module_make_codec(const qel::CodecSettings* settings);
