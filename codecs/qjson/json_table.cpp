// Writing NDJSON as value columns with row layouts, and reading it back.
#include "codecs/qjson/json_table.h"

#include <charconv>

#include "common/errors.h"
#include "codecs/queryable/cell_values.h"
#include "codecs/queryable/json_tokens.h"
#include "codecs/queryable/queryable_format.h"
#include "codecs/queryable/row_group_writer.h"
#include "codecs/queryable/table_decoder.h"
#include "codecs/queryable/table_encoder.h"
#include "codecs/queryable/tail_region.h"
#include "codecs/qjson/json_fields.h"
#include "codecs/qjson/json_layouts.h"
#include "codecs/qjson/qjson_layout.h"

namespace qel {

EncodeResult encode_json_table(const JsonTableEncode& how, const std::function<RecordSource()>& open,
                               std::uint64_t* consumed) {
  const std::uint64_t limit = how.max_lines.value_or(UINT64_MAX);
  LayoutDictionary dict;
  ObjectLine line;
  std::vector<std::uint32_t> columns;
  RecordSource::Record rec;
  {
    RecordSource src = open();
    for (std::uint64_t n = 0; n < limit && src.next(rec); ++n) {
      if (!parse_object_line(rec.content, line)) continue;
      // Every object names columns, rows of the tail too, so a query can
      // name any field of any row.
      dict.add_fields(line);
      if (rec.row_candidate) dict.layout_of(line, true, columns);
    }
  }

  const std::size_t ncols = dict.key_tokens().size();
  // With one layout every row has it; with more, each group carries a
  // block of layout numbers after its columns.
  const bool layout_column = dict.layout_count() > 1;
  const std::size_t width = ncols + (layout_column ? 1 : 0);
  RowGroupWriter writer(RowGroupWriter::Options{width, how.row_group, how.backend, false, TableHeader::None, false});
  TailWriter tail(how.backend);
  RecordSource src = open();
  RecordCount count;
  std::uint64_t tail_rows = 0;
  std::vector<std::string_view> stored(width);
  std::vector<std::optional<std::string_view>> query(width);
  std::vector<std::string> scratch(ncols);
  char layout_text[16];
  while (count.records < limit && src.next(rec)) {
    // A table without fields has no rows: its lines all stay in the tail.
    const bool object = ncols > 0 && parse_object_line(rec.content, line);
    std::optional<std::uint32_t> layout;
    if (object && rec.row_candidate) layout = dict.layout_of(line, false, columns);
    std::fill(query.begin(), query.end(), std::nullopt);
    if (layout) {
      std::fill(stored.begin(), stored.end(), std::string_view());
      for (std::size_t i = 0; i < columns.size(); ++i) {
        stored[columns[i]] = line.members[i].value;
        query[columns[i]] = json_query_cell(line.members[i].value, scratch[columns[i]]);
      }
      if (layout_column) {
        auto [end, ec] = std::to_chars(layout_text, layout_text + sizeof layout_text, *layout);
        (void)ec;
        stored[ncols] = std::string_view(layout_text, static_cast<std::size_t>(end - layout_text));
        query[ncols] = stored[ncols];
      }
      writer.add_row(stored, &query);
    } else {
      tail.add(count.records, rec.raw);
      if (object) {
        // Queries parse this row from the tail; its values type the columns
        // as a structured row's do (a field named twice counts once, last).
        ++tail_rows;
        dict.columns_of(line, columns);
        for (std::size_t i = 0; i < columns.size(); ++i)
          if (columns[i] != NO_COLUMN) query[columns[i]] = json_query_cell(line.members[i].value, scratch[columns[i]]);
        writer.add_row_outside_groups(query);
      }
    }
    count.add(rec);
  }

  RowGroupWriter::Result table = writer.finish();
  if (layout_column) {
    // The layout blocks are no column: no type and no zone bounds.
    table.coltypes.pop_back();
    for (std::size_t k = ncols; k < table.index.size(); k += width) table.index[k].zmin = table.index[k].zmax = {};
  }
  QueryMeta meta;
  meta.kind = how.kind;
  meta.ncols = ncols;
  meta.rg = how.row_group;
  meta.layout_column = layout_column;
  meta.tail_rows = tail_rows;
  std::vector<std::pair<std::string, std::string>> small = {{qjson::FIELDS_STREAM, encode_fields(dict.key_tokens())}};
  if (dict.layout_count() > 0 && !dict.only_default_layout()) small.emplace_back(qjson::LAYOUTS_STREAM, dict.encode());
  EncodeResult res = finish_table(std::move(meta), std::move(table), tail, src, count, std::move(small));
  res.stats["layouts"] = dict.layout_count();
  res.stats["tail_rows"] = tail_rows;
  if (consumed) *consumed = src.consumed();
  return res;
}

std::string decode_json_table(const StreamMap& streams, int kind) {
  const QueryMeta meta = parse_meta(require_stream(streams, "meta"));
  const std::vector<std::string> keys = parse_fields(require_stream(streams, qjson::FIELDS_STREAM));
  if (keys.size() != meta.ncols) throw QELError("fields stream disagrees with meta's column count");
  const RowLayouts layouts(streams.find(qjson::LAYOUTS_STREAM), keys);
  return decode_table(streams, kind, [&](std::string& out, const RowCells& row) {
    std::size_t layout = 0;
    if (meta.layout_column) {
      const std::optional<std::int64_t> n = parse_int64_cell(row.layout);
      if (!n || *n < 0) throw QELError("corrupt JSON row (layout number)");
      layout = static_cast<std::size_t>(*n);
    }
    layouts.write_row(out, layout, row.cells);
  });
}

}  // namespace qel
