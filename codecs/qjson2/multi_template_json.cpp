// The qjson2 codec: the JSON table under its own id, and the template tables written before it.
#include "codecs/qjson2/multi_template_json.h"

#include "common/errors.h"
#include "common/file_io.h"
#include "core/varint.h"
#include "codecs/queryable/cell_values.h"
#include "codecs/queryable/queryable_format.h"
#include "codecs/queryable/record_limit.h"
#include "codecs/queryable/record_source.h"
#include "codecs/queryable/table_decoder.h"
#include "codecs/qjson/json_fields.h"
#include "codecs/qjson/json_table.h"
#include "codecs/qjson/qjson_layout.h"
#include "codecs/qjson2/qjson2_layout.h"

namespace qel {

namespace {

using Template = std::vector<std::uint32_t>;  // column numbers (1-based: column 0 is the template number)

// Reads a varint template count, then for each template a varint length and that many varint
// column numbers. For example, with ncols 3 the bytes 02 02 01 02 01 02 give the templates [1,2]
// and [2]. The whole stream must be consumed.
std::vector<Template> parse_templates(std::string_view s, std::uint64_t ncols) {
  auto [n, pos] = read_varint_checked(s, 0);
  // Each template needs at least one byte for its length, so a count above the stream's size
  // cannot be real; refusing it keeps the reserve below small.
  if (n > s.size()) throw QELError("corrupt templates stream (count)");
  std::vector<Template> out;
  out.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t k = 0; k < n; ++k) {
    auto [len, p] = read_varint_checked(s, pos);
    if (len > s.size() - p) throw QELError("corrupt templates stream (length)");
    Template t;
    t.reserve(static_cast<std::size_t>(len));
    for (std::uint64_t i = 0; i < len; ++i) {
      auto [c, q] = read_varint_checked(s, p);
      // Column 0 holds the template number, so a template may only name columns 1 to ncols-1. This
      // keeps keys[c - 1] and row.cells[c] in range when rows are decoded.
      if (c == 0 || c >= ncols) throw QELError("corrupt templates stream (column)");
      t.push_back(static_cast<std::uint32_t>(c));
      p = q;
    }
    out.push_back(std::move(t));
    pos = p;
  }
  if (pos != s.size()) throw QELError("corrupt templates stream (trailing bytes)");
  return out;
}

}  // namespace

MultiTemplateJSON::MultiTemplateJSON(std::optional<std::int64_t> row_group) : QueryableCodecBase(row_group) {}

// `open` builds a new record source over the same buffer each time it is called: once for
// records_kept and once inside encode_json_table.
EncodeResult MultiTemplateJSON::encode(const std::string& input_path, std::optional<std::int64_t> max_lines) {
  std::string data = read_file(input_path);
  auto open = [&] { return RecordSource::of_buffer(data, false); };
  JsonTableEncode how{KIND_QJSON2, row_group(), backend(), records_kept(max_lines, open())};
  std::uint64_t consumed = 0;
  EncodeResult res = encode_json_table(how, open, &consumed);
  res.stats["keys"] = res.stats["columns"];
  res.stats["templates"] = res.stats["layouts"];
  res.stats.erase("layouts");
  // With max_lines set, only the consumed prefix was encoded, so `original` is cut to exactly
  // those bytes.
  data.resize(static_cast<std::size_t>(consumed));
  res.original = std::move(data);
  return res;
}

std::string MultiTemplateJSON::decode(const StreamMap& streams) {
  // Without a templates stream, this is the current layout form, decoded as a qjson table under
  // the qjson2 id.
  if (!streams.find(qjson2::TEMPLATES_STREAM)) return decode_json_table(streams, KIND_QJSON2);
  // Written before layouts: column 0 holds each row's template number.
  QueryMeta meta = parse_meta(require_stream(streams, "meta"));
  if (meta.layout_column) throw QELError("corrupt qjson2 meta (layouts beside templates)");
  std::vector<std::string> keys = parse_fields(require_stream(streams, qjson::FIELDS_STREAM));
  // For keys a and b, ncols must be 3 (column 0 plus one per key); an empty key list means 0
  // columns.
  if ((keys.empty() ? 0 : keys.size() + 1) != meta.ncols) throw QELError("fields stream disagrees with meta");
  std::vector<Template> templates = parse_templates(require_stream(streams, qjson2::TEMPLATES_STREAM), meta.ncols);
  return decode_table(streams, KIND_QJSON2, [&](std::string& out, const RowCells& row) {
    auto t = parse_int64_cell(row.cells[0]);
    if (!t || *t < 0 || static_cast<std::uint64_t>(*t) >= templates.size())
      throw QELError("corrupt qjson2 row (template number)");
    out += '{';
    bool first = true;
    for (std::uint32_t c : templates[static_cast<std::size_t>(*t)]) {
      // An empty cell means the row has no value in that column, which contradicts a template that
      // names it.
      if (row.cells[c].empty()) throw QELError("corrupt qjson2 row (missing value)");
      if (!first) out += ',';
      first = false;
      // The key's stored text is appended as is; no quoting is added here.
      out += keys[c - 1];
      out += ':';
      out.append(row.cells[c]);
    }
    out += '}';
  });
}

}  // namespace qel
