// The qjson codec: one key template, value tokens as cells.
#include "modules/qjson_codec/queryable_json.h"

#include "common/errors.h"
#include "common/file_io.h"
#include "modules/qblock/json_tokens.h"
#include "modules/qblock/record_source.h"
#include "modules/qblock/row_group_writer.h"
#include "modules/qblock/table_decoder.h"
#include "modules/qblock/table_encoder.h"
#include "modules/qblock/tail_region.h"
#include "modules/qjson_codec/json_fields.h"

namespace qel {

namespace {

// Shared by whole-file and streaming encode. The first flat object fixes the keys and their order;
// each later line becomes a row only if it has exactly those keys in that same order, and every
// other line goes to the tail under its record number.
EncodeResult encode_json_table(RecordSource& src, std::uint64_t rg, BlockBackend backend,
                               std::optional<std::int64_t> max_lines) {
  // The writer is created only at the first structured row; with none, the result is an empty
  // table with zero columns.
  std::optional<RowGroupWriter> writer;
  TailWriter tail(backend);
  std::vector<std::string> keys;
  RecordCount count;
  RecordSource::Record rec;
  std::vector<std::pair<std::string_view, std::string_view>> members;
  std::vector<std::string_view> stored;
  std::vector<std::optional<std::string_view>> query;
  std::vector<std::string> scratch;
  while ((!max_lines || count.records < static_cast<std::uint64_t>(*max_lines)) && src.next(rec)) {
    bool structured = rec.row_candidate && parse_flat_object(rec.content, members) && !members.empty();
    if (structured && !writer) {
      for (const auto& m : members) keys.emplace_back(m.first);
      writer.emplace(RowGroupWriter::Options{keys.size(), rg, backend, false, false, false});
      scratch.resize(keys.size());
    }
    // Sizes are compared first so the name loop cannot run past members; a line {"b":..,"a":..}
    // after {"a":..,"b":..} fails on order and goes to the tail.
    if (structured && members.size() == keys.size()) {
      for (std::size_t c = 0; c < keys.size() && structured; ++c) structured = members[c].first == keys[c];
    } else {
      structured = false;
    }
    if (structured) {
      // Cleared and refilled for every row, while scratch keeps one string per column that
      // json_query_cell can use for its result.
      stored.clear();
      query.clear();
      for (std::size_t c = 0; c < keys.size(); ++c) {
        stored.push_back(members[c].second);
        query.push_back(json_query_cell(members[c].second, scratch[c]));
      }
      writer->add_row(stored, &query);
    } else {
      tail.add(count.records, rec.raw);
    }
    count.add(rec);
  }
  RowGroupWriter::Result table = writer ? writer->finish() : RowGroupWriter::Result{};
  QueryMeta meta;
  meta.kind = KIND_QJSON;
  meta.ncols = keys.size();
  meta.rg = rg;
  return finish_table(std::move(meta), std::move(table), tail, src, count, {{"fields", encode_fields(keys)}});
}

// decode and field_names both index keys by column, so the count must match meta's column count.
std::vector<std::string> checked_keys(const StreamMap& streams, const QueryMeta& meta) {
  std::vector<std::string> keys = parse_fields(require_stream(streams, "fields"));
  if (keys.size() != meta.ncols) throw QELError("fields stream disagrees with meta's column count");
  return keys;
}

}  // namespace

QueryableJSON::QueryableJSON(std::optional<std::int64_t> row_group) : QueryableCodecBase(row_group) {}

EncodeResult QueryableJSON::encode(const std::string& input_path, std::optional<std::int64_t> max_lines) {
  if (max_lines && *max_lines < 0) throw InvalidValue("max_lines must not be negative");
  std::string data = read_file(input_path);
  RecordSource src = RecordSource::of_buffer(data, false);
  EncodeResult res = encode_json_table(src, row_group(), backend(), max_lines);
  // Trims the buffer to the bytes consumed, so original matches the records encoded under
  // max_lines.
  data.resize(static_cast<std::size_t>(src.consumed()));
  res.original = std::move(data);
  return res;
}

// Reads records from the file as it goes instead of from one buffer, with no line limit and always
// the Auto backend whatever backend was set; the returned result gets no original text.
EncodeResult QueryableJSON::encode_streaming(const std::string& input_path, std::optional<std::int64_t> row_group) {
  RecordSource src = RecordSource::of_file(input_path, false);
  return encode_json_table(src, this->row_group(row_group), BlockBackend::Auto, std::nullopt);
}

std::string QueryableJSON::decode(const StreamMap& streams) {
  QueryMeta meta = _parse_meta(require_stream(streams, "meta"));
  std::vector<std::string> keys = checked_keys(streams, meta);
  // Each row is rebuilt as an object with the stored keys in column order, each followed by its
  // stored token.
  return decode_table(streams, KIND_QJSON, [&](std::string& out, const RowCells& row) {
    out += '{';
    for (std::size_t c = 0; c < row.cells.size(); ++c) {
      if (c) out += ',';
      out += keys[c];
      out += ':';
      out.append(row.cells[c]);
    }
    out += '}';
  });
}

// Rejects meta streams of any other kind, such as qjson2, before their column count is trusted.
QueryMeta QueryableJSON::_parse_meta(std::string_view meta) const {
  QueryMeta m = parse_meta(meta);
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

// The NameSource ignores the callback it receives and always returns the fixed key names; cells
// are compared in JSON-token form.
QueryResult QueryableJSON::query(const StreamMap& streams, const Where& where, const Select& select,
                                 const ReadBlock& read_block, const RowSink& sink) const {
  std::vector<std::string> names = field_names(streams);
  NameSource source = [&names](const std::function<std::string(std::size_t)>&) { return names; };
  return run_query(streams, KIND_QJSON, where, select, read_block, CellForm::JsonToken, source, sink);
}

}  // namespace qel
