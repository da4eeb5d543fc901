// The qjson codec: one key template, value tokens as cells.
#include "codecs/qjson/queryable_json.h"

#include "common/errors.h"
#include "common/file_io.h"
#include "codecs/queryable/record_limit.h"
#include "codecs/queryable/record_source.h"
#include "codecs/queryable/table_decoder.h"
#include "codecs/qjson/json_fields.h"
#include "codecs/qjson/json_table.h"
#include "codecs/qjson/qjson_layout.h"

namespace qel {

namespace {

// Parses the "fields" stream and throws when its key count differs from meta's column count, so
// every column number below ncols has a key token.
std::vector<std::string> checked_keys(const StreamMap& streams, const QueryMeta& meta) {
  std::vector<std::string> keys = parse_fields(require_stream(streams, qjson::FIELDS_STREAM));
  if (keys.size() != meta.ncols) throw QELError("fields stream disagrees with meta's column count");
  return keys;
}

}  // namespace

QueryableJSON::QueryableJSON(std::optional<std::int64_t> row_group) : QueryableCodecBase(row_group) {}

// The whole file is held in `data`. `open` hands out a fresh buffer source over it each time it is
// called: once here for records_kept, and once per pass inside encode_json_table.
EncodeResult QueryableJSON::encode(const std::string& input_path, std::optional<std::int64_t> max_lines) {
  std::string data = read_file(input_path);
  auto open = [&] { return RecordSource::of_buffer(data, false); };
  JsonTableEncode how{KIND_QJSON, row_group(), backend(), records_kept(max_lines, open())};
  std::uint64_t consumed = 0;
  EncodeResult res = encode_json_table(how, open, &consumed);
  // Shrinks `original` to the bytes the encoded records covered, so that input past a max_lines
  // limit is dropped from it.
  data.resize(static_cast<std::size_t>(consumed));
  res.original = std::move(data);
  return res;
}

// `this->` is needed because the parameter hides the row_group method. Each pass reopens the file,
// and no max_lines limit applies.
EncodeResult QueryableJSON::encode_streaming(const std::string& input_path, std::optional<std::int64_t> row_group) {
  const JsonTableEncode how{KIND_QJSON, this->row_group(row_group), BlockBackend::Auto, std::nullopt};
  return encode_json_table(how, [&] { return RecordSource::of_file(input_path, false); });
}

std::string QueryableJSON::decode(const StreamMap& streams) { return decode_json_table(streams, KIND_QJSON); }

QueryMeta QueryableJSON::_parse_meta(std::string_view meta) const {
  QueryMeta m = parse_meta(meta);
  // Meta of any other kind is refused, even when it parses.
  if (m.kind != KIND_QJSON) throw QELError("not a qjson meta stream");
  return m;
}

std::vector<IndexEntry> QueryableJSON::_parse_index(std::string_view index, const QueryMeta& meta) const {
  return parse_index(index, meta);
}

std::vector<std::string> QueryableJSON::field_names(const StreamMap& streams) const {
  QueryMeta meta = _parse_meta(require_stream(streams, "meta"));
  return field_names_of(checked_keys(streams, meta));
}

QueryResult QueryableJSON::query(const StreamMap& streams, const Where& where, const Select& select,
                                 const ReadBlock& read_block, const RowSink& sink) const {
  // The names come from the small streams only. The NameSource lambda ignores the NameReads it
  // gets and returns this list.
  std::vector<std::string> names = field_names(streams);
  NameSource source = [&names](const NameReads&) { return names; };
  return run_query(streams, KIND_QJSON, where, select, read_block, CellForm::JsonToken, source, sink);
}

}  // namespace qel
