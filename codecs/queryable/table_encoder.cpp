// Meta, stream layout and stats of a finished queryable table.
#include "codecs/queryable/table_encoder.h"

namespace qel {

namespace {
// Any type other than T_INT or T_DEC is reported as "text".
const char* type_name(int t) { return t == T_INT ? "int" : (t == T_DEC ? "dec" : "text"); }
}  // namespace

EncodeResult finish_table(QueryMeta meta, RowGroupWriter::Result table, TailWriter& tail, const RecordSource& source,
                          const RecordCount& count, std::vector<std::pair<std::string, std::string>> small_streams) {
  // Finishing the tail first drains its pending chunk codings, so the region's final size is known
  // before the offsets below are set.
  std::string tail_region = tail.finish();
  meta.nlines = count.records;
  meta.n_struct = table.n_struct;
  meta.nrg = table.nrg;
  meta.coltypes = table.coltypes;
  meta.crlf = source.crlf();
  // A final newline is recorded only when there was at least one record and the last one was
  // terminated.
  meta.final_newline = count.records > 0 && count.last_terminated;
  meta.header = table.header;
  // The tail region is appended right after the row-group blocks. payload_len covers both, and
  // decode_table checks it against the "blocks" stream length.
  meta.tail_off = table.blocks.size();
  meta.tail_len = tail_region.size();
  meta.payload_len = meta.tail_off + meta.tail_len;

  EncodeResult res;
  res.streams.set("meta", encode_meta(meta));
  res.streams.set("index", encode_index(table.index, table.coltypes));
  // The codec's own streams go between "index" and "blocks".
  for (auto& [name, bytes] : small_streams) res.streams.set(name, std::move(bytes));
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
  if (meta.kind == KIND_QCOLUMNAR) res.stats["header"] = meta.header;
  res.stats["coltypes"] = types;
  return res;
}

}  // namespace qel
