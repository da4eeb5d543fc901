// qcolumnar: delimited tables in row groups of per-column compressed blocks
// with zone maps, queryable in place.
//
// Records and fields are read as codecs/queryable/delimited_records.h says;
// every record with the first record's field count is a row. A row the
// column blocks hold exactly (its line end the first record's, no line feed
// in a value, no CR outside quotes, quotes that rebuild as written) is a
// structured row; every other record (ragged ones too) goes to the tail
// region with its position, so any bytes round-trip, and the rows read from
// it are answered by every query (codecs/queryable/delimited_tail_rows.h)
// and weigh in the column types; the records of another width are counted
// by every query ("other_width_records"). Header rule: the first record is
// the header when no cell of it is a number and some cell is filled, as CSV
// readers take a first line of text (empty names included: an index
// column's); a first record holding a number, or of empty cells alone, is
// data. A UTF-8 byte order mark the input begins with is no
// part of the table: meta says it was there and decode gives it back. A
// writer that knows what its first record is says so instead (TableHeader),
// and the rule is not asked. A header stays where it was stored (row 0 of
// group 0, or the tail) but is left out of types, zones and query results,
// and its fields name the columns; a table without one has no column names
// (delimited_column_names.h keeps the names of tables written before this
// rule). The streams are in qcolumnar_layout.h.
#pragma once

#include <string_view>

#include "core/codec.h"
#include "codecs/queryable/block_codec.h"
#include "codecs/queryable/query_engine.h"
#include "codecs/queryable/queryable_codec_base.h"
#include "codecs/queryable/queryable_format.h"

namespace qel {

class QueryableColumnar : public QueryableCodecBase {
 public:
  // An empty or multi-byte delimiter, or a row group below 1, is an
  // InvalidValue. `quote_aware` absent: the input decides whether quoted
  // fields are read (quote_choice.h); when they are, the stats say
  // "quoted": "detected". `continues`: the table this one carries on (its
  // width, at least 1, and its names, one to a column, which meta then
  // carries); `header` is not asked then. InvalidValue for one without.
  explicit QueryableColumnar(std::string delimiter = ",", std::optional<std::int64_t> row_group = std::nullopt,
                             bool bloom = false, std::optional<bool> quote_aware = std::nullopt,
                             TableHeader header = TableHeader::Detect,
                             std::optional<TableContinuation> continues = std::nullopt);

  EncodeResult encode(const std::string& input_path, std::optional<std::int64_t> max_lines = std::nullopt) override;
  std::string decode(const StreamMap& streams) override;
  // Reads the file record by record, holding one row group of cells and at
  // most one chunk of raw tail (and once before, to choose the reading when
  // quote handling was not said). Bloom filters off, blocks "auto". The
  // result's `original` is left empty.
  bool has_encode_streaming() const override { return true; }
  EncodeResult encode_streaming(const std::string& input_path,
                                std::optional<std::int64_t> row_group = std::nullopt) override;

  std::string class_name() const override { return "QueryableColumnar"; }

  // Read side (works on an object made with no arguments).
  QueryMeta _parse_meta(std::string_view meta) const;
  std::vector<IndexEntry> _parse_index(std::string_view index, const QueryMeta& meta) const;
  QueryResult query(const StreamMap& streams, const Where& where = {}, const Select& select = std::nullopt,
                    const ReadBlock& read_block = {}, const RowSink& sink = {}) const;

 private:
  std::string delimiter_;
  bool bloom_;
  std::optional<bool> quote_aware_;
  TableHeader header_;
  std::optional<TableContinuation> continues_;
};

}  // namespace qel
