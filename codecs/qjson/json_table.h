// NDJSON as a table of value columns, the form both JSON codecs write
// (qjson, queryable; qjson2, the same without the readers). Every line that
// is one JSON object becomes a structured row whatever its spacing, key
// order, set of fields or values (nested ones are kept as written): one
// column per field name, a missing field an empty cell, and the row's
// layout (json_layouts.h) kept beside it. Lines that are no JSON object go
// to the tail region, as do the few objects a row cannot hold (a field named
// twice, or past a dictionary limit); meta counts the latter, since a query
// parses them from the tail.
//
// Two passes over the records: the first learns the columns and layouts,
// the second writes the rows, one row group in memory at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "core/codec.h"
#include "codecs/queryable/block_codec.h"
#include "codecs/queryable/record_source.h"

namespace qel {

struct JsonTableEncode {
  int kind = 0;  // KIND_QJSON or KIND_QJSON2
  std::uint64_t row_group = 1;
  BlockBackend backend = BlockBackend::Auto;
  std::optional<std::uint64_t> max_lines;
};

// `open` gives the records from the start; it is called once per pass.
// `consumed` receives the bytes of input the records covered.
EncodeResult encode_json_table(const JsonTableEncode& how, const std::function<RecordSource()>& open,
                               std::uint64_t* consumed = nullptr);

// The input bytes again, from the streams of a table of `kind`: tables with
// or without layouts (those written before layouts have none).
std::string decode_json_table(const StreamMap& streams, int kind);

}  // namespace qel
