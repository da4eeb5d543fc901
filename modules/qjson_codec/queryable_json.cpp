// The qjson codec: one key template, value tokens as cells.
#include "modules/qjson_codec/queryable_json.h"

#include "common/errors.h"
#include "common/file_io.h"
#include "modules/qblock/json_tokens.h"
#include "modules/qblock/record_source.h"
#include "modules/qblock/row_group_writer.h"
#include "modules/qblock/table_decoder.h"
#include "modules/qblock/tail_region.h"
#include "modules/qjson_codec/json_fields.h"

namespace qel {

namespace {

const char* type_name(int t) { return t == T_INT ? "int" : (t == T_DEC ? "dec" : "text"); }

std::uint64_t checked_row_group(std::optional<std::int64_t> rg) {
  if (!rg) return QJSON_DEFAULT_ROW_GROUP;
  if (*rg <= 0) throw InvalidValue("row_group must be a positive integer, not " + std::to_string(*rg));
  return static_cast<std::uint64_t>(*rg);
}

EncodeResult encode_json_table(RecordSource& src, std::uint64_t rg, BlockBackend backend,
                               std::optional<std::int64_t> max_lines) {
  std::optional<RowGroupWriter> writer;
  TailWriter tail(backend);
  std::vector<std::string> keys;
  std::uint64_t record = 0;
  bool last_terminated = false;
  RecordSource::Record rec;
  std::vector<std::pair<std::string_view, std::string_view>> members;
  std::vector<std::string_view> stored;
  std::vector<std::optional<std::string_view>> query;
  std::vector<std::string> scratch;
  while ((!max_lines || record < static_cast<std::uint64_t>(*max_lines)) && src.next(rec)) {
    bool structured = rec.row_candidate && parse_flat_object(rec.content, members) && !members.empty();
    if (structured && !writer) {
      for (const auto& m : members) keys.emplace_back(m.first);
      writer.emplace(RowGroupWriter::Options{keys.size(), rg, backend, false, false, false});
      scratch.resize(keys.size());
    }
    if (structured && members.size() == keys.size()) {
      for (std::size_t c = 0; c < keys.size() && structured; ++c) structured = members[c].first == keys[c];
    } else {
      structured = false;
    }
    if (structured) {
      stored.clear();
      query.clear();
      for (std::size_t c = 0; c < keys.size(); ++c) {
        stored.push_back(members[c].second);
        query.push_back(json_query_cell(members[c].second, scratch[c]));
      }
      writer->add_row(stored, &query);
    } else {
      tail.add(record, rec.raw);
    }
    last_terminated = rec.terminated;
    ++record;
  }
  RowGroupWriter::Result table = writer ? writer->finish() : RowGroupWriter::Result{};
  std::string tail_region = tail.finish();

  QueryMeta meta;
  meta.kind = KIND_QJSON;
  meta.nlines = record;
  meta.n_struct = table.n_struct;
  meta.ncols = keys.size();
  meta.nrg = table.nrg;
  meta.rg = rg;
  meta.coltypes = table.coltypes;
  meta.crlf = src.crlf();
  meta.final_newline = record > 0 && last_terminated;
  meta.tail_off = table.blocks.size();
  meta.tail_len = tail_region.size();
  meta.payload_len = meta.tail_off + meta.tail_len;

  EncodeResult res;
  res.streams.set("meta", encode_meta(meta));
  res.streams.set("index", encode_index(table.index, table.coltypes));
  res.streams.set("fields", encode_fields(keys));
  table.blocks += tail_region;
  res.streams.set("blocks", std::move(table.blocks));

  Stats types = Stats::array();
  for (int t : meta.coltypes) types.push_back(type_name(t));
  res.stats["lines"] = meta.nlines;
  res.stats["structured"] = meta.n_struct;
  res.stats["tail"] = tail.count();
  res.stats["columns"] = meta.ncols;
  res.stats["row_groups"] = meta.nrg;
  res.stats["row_group"] = meta.rg;
  res.stats["coltypes"] = types;
  return res;
}

std::vector<std::string> checked_keys(const StreamMap& streams, const QueryMeta& meta) {
  std::vector<std::string> keys = parse_fields(require_stream(streams, "fields"));
  if (keys.size() != meta.ncols) throw QELError("fields stream disagrees with meta's column count");
  return keys;
}

}  // namespace

QueryableJSON::QueryableJSON(std::optional<std::int64_t> row_group) : row_group_(row_group) {
  checked_row_group(row_group_);
}

void QueryableJSON::set_block_backend(const std::string& value) {
  parse_block_backend(value);
  block_backend_ = value;
}

EncodeResult QueryableJSON::encode(const std::string& input_path, std::optional<std::int64_t> max_lines) {
  if (max_lines && *max_lines < 0) throw InvalidValue("max_lines must not be negative");
  std::string data = read_file(input_path);
  RecordSource src = RecordSource::of_buffer(data, false);
  EncodeResult res = encode_json_table(src, checked_row_group(row_group_), parse_block_backend(block_backend_), max_lines);
  data.resize(static_cast<std::size_t>(src.consumed()));
  res.original = std::move(data);
  return res;
}

EncodeResult QueryableJSON::encode_streaming(const std::string& input_path, std::optional<std::int64_t> row_group) {
  RecordSource src = RecordSource::of_file(input_path, false);
  return encode_json_table(src, checked_row_group(row_group ? row_group : row_group_), BlockBackend::Auto,
                           std::nullopt);
}

std::string QueryableJSON::decode(const StreamMap& streams) {
  QueryMeta meta = _parse_meta(require_stream(streams, "meta"));
  std::vector<std::string> keys = checked_keys(streams, meta);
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

QueryResult QueryableJSON::query(const StreamMap& streams, const Where& where, const Select& select,
                                 const ReadBlock& read_block) const {
  std::vector<std::string> names = field_names(streams);
  NameSource source = [&names](const std::function<std::string(std::size_t)>&) { return names; };
  return run_query(streams, KIND_QJSON, where, select, read_block, CellForm::JsonToken, source);
}

}  // namespace qel
