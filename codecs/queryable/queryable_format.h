// The small streams of a queryable container and what they say:
//   "meta"  - counts, column types, line-ending mode, final newline, header
//             flag, where the tail region lies in "blocks" (and qcolumnar's
//             delimiter);
//   "index" - per row group and column: the block's stored length and its
//             zone bounds (entry g * ncols + c); offsets follow from the
//             lengths, blocks being laid out group-major, column-minor;
//             a JSON table whose rows differ in layout has one more block
//             per group, after its columns: each row's layout number;
//   "blocks" - the column blocks, then the tail region (the lines that are
//             not structured rows, with their positions).
// Meta version 1 is what every table had before rows could be answered from
// the tail; version 2 adds the number of tail records that hold rows a query
// must still look at, with, for JSON tables, the layout-block flag, and for
// delimited tables the flag that the table's first record lies in the tail
// (the header flag speaks of it; when that is set, its fields name the
// columns), the flag that the columns have no names (see `unnamed`) and the
// flag that the input began with a byte order mark. Version 3 (qcolumnar
// only) adds the column names its writer gave, for a table carried on from
// another container whose header lies there: the length of the names after
// the five counts that open it, and the names, one to a column (a varint
// length and the bytes), at its end.
// A delimited table's tail in version 1 holds one record of another width
// than the table's to each stored record and no row; in version 2 its
// records are read to know.
// Writers use version 1 whenever it says all there is to say.
// Every parser here treats its input as hostile: counts are checked against
// the bytes that could hold them before anything is allocated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/stream_limits.h"

namespace qel {

// Column type codes in "coltypes".
inline constexpr int T_TEXT = 0;
inline constexpr int T_INT = 1;
inline constexpr int T_DEC = 2;

// Which codec wrote the streams (the container codec id).
inline constexpr int KIND_QCOLUMNAR = 7;
inline constexpr int KIND_QJSON = 8;
inline constexpr int KIND_QJSON2 = 11;

// Limits a well-formed file never reaches; anything above is refused.
inline constexpr std::uint64_t MAX_COLUMNS = 1u << 20;

struct QueryMeta {
  int kind = KIND_QCOLUMNAR;
  std::uint64_t nlines = 0;    // records in the input
  std::uint64_t n_struct = 0;  // structured rows (header row included)
  std::uint64_t ncols = 0;
  std::uint64_t nrg = 0;       // row groups
  std::uint64_t rg = 1;        // rows per row group
  std::vector<int> coltypes;
  std::optional<std::string> delim;  // qcolumnar only
  bool crlf = false;           // structured rows ended in CR LF; CR stripped
  bool final_newline = false;  // the last record was terminated
  bool header = false;         // the first record is a header (row 0 of group 0 unless in the tail)
  bool quote_aware = false;
  std::uint64_t payload_len = 0;  // length of "blocks"
  std::uint64_t tail_off = 0;     // tail region = blocks[tail_off, payload_len)
  std::uint64_t tail_len = 0;
  bool layout_column = false;     // each group ends with a block of row layout numbers
  bool first_record_in_tail = false;  // qcolumnar: record 0 lies in the tail region
  // qcolumnar: the first record is data and names no column. Said where the
  // header flag is off over columns that are all text, since a table
  // written before this flag existed takes its names from that record then.
  bool unnamed = false;
  // qcolumnar: the input began with a UTF-8 byte order mark, which is no part
  // of the table (no cell holds it) and is given back before its records.
  bool byte_order_mark = false;
  // qcolumnar: the column names its writer gave (version 3), one to a
  // column; such a table has no header record and is not `unnamed`.
  std::optional<std::vector<std::string>> names;
  // Tail records that hold rows a query parses from the tail (JSON objects,
  // records of the table's width); absent in version 1 meta, whose JSON tails
  // were never counted and whose qcolumnar tails hold no rows.
  std::optional<std::uint64_t> tail_rows;

  std::uint64_t rows_in_group(std::uint64_t g) const {
    std::uint64_t start = g * rg;
    return n_struct - start < rg ? n_struct - start : rg;
  }
  // Index entries per row group: the columns, and the layout block if any.
  std::uint64_t blocks_per_group() const { return ncols + (layout_column ? 1 : 0); }
  // Whether a query must look at the tail region for rows: tables whose
  // tail holds rows (or JSON tables written before they were counted with
  // any tail at all). A qcolumnar tail written before it was counted holds
  // no rows a query answers.
  bool tail_may_hold_rows() const;
  // qcolumnar: the records kept in the tail that are of another width than
  // the table's, and so no rows, when meta alone tells (none without a
  // tail; in version 1 every stored tail record is one); absent when the
  // tail must be read to know.
  std::optional<std::uint64_t> other_width_records() const;
  // Whether row 0 of group 0 is a header row, never a result.
  bool header_in_groups() const { return header && !first_record_in_tail; }
  // The mapping form: nlines, n_struct, ncols, coltypes, nrg, rg (+ delim).
  nlohmann::ordered_json to_json() const;
};

// A zone bound: absent, an integer (T_INT), a double (T_DEC) or bytes (T_TEXT).
using ZoneValue = std::variant<std::monostate, std::int64_t, double, std::string>;

struct IndexEntry {
  std::uint64_t off = 0;
  std::uint64_t clen = 0;
  ZoneValue zmin;
  ZoneValue zmax;
};

std::string encode_meta(const QueryMeta& meta);
QueryMeta parse_meta(std::string_view meta);

// `entries` run group by group, blocks_per_group() entries a group; a
// layout block's entry carries no zone bounds.
std::string encode_index(const std::vector<IndexEntry>& entries, const std::vector<int>& coltypes);
// The column entries, at g * ncols + c; the layout blocks' entries, one a
// group, go to `layout_entries` when given.
std::vector<IndexEntry> parse_index(std::string_view index, const QueryMeta& meta,
                                    std::vector<IndexEntry>* layout_entries = nullptr);

// How far "meta", "index" and "bloom" may expand when a container is read:
// "meta" is checked by its version and counts before the rest of it is
// decoded; "index" and "bloom" are held to what the counts in "meta" allow,
// and never to more blocks than the stored "blocks" payload can hold (every
// block takes at least one byte of it).
StreamLimits queryable_stream_limits();

// decode_varint that reports a short buffer as QELError.
std::pair<std::uint64_t, std::size_t> read_varint_checked(std::string_view buffer, std::size_t position);

}  // namespace qel
