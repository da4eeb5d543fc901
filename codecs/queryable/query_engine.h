// Range and equality queries over a queryable table, reading only the blocks
// a query needs: row groups whose zone bounds (or bloom filter, for "=" on a
// text column) rule a predicate out are skipped; predicate columns are read
// first and projected columns only for groups with a matching row.
//
// Keys (in `where` and `select`): integers (negative counts from the end),
// texts of digits ("-1" too), or column names; anything else is the lookup
// error "unknown column/field 'x'". Predicates (column_predicate.h): [lo, hi]
// with null or "" for an open side, or ["=", value]; inclusive and ANDed.
// Numeric columns compare by exact value, text columns bytewise; a
// predicate is judged on each block's model where it can
// (block_predicate.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/codec.h"
#include "core/stream_map.h"
#include "codecs/queryable/block_predicate.h"
#include "codecs/queryable/column_predicate.h"

namespace qel {

// Column key -> predicate, in the caller's order; a later key naming the
// same column replaces the earlier predicate.
using Where = std::vector<std::pair<QueryValue, QueryValue>>;
// Column keys; nullopt = every column; duplicates kept.
using Select = std::optional<std::vector<QueryValue>>;
using Cell = std::optional<std::string>;  // absent: a JSON null
using Row = std::vector<Cell>;
// Reads `clen` stored bytes at offset `off` of the blocks payload.
using ReadBlock = std::function<std::string(std::uint64_t off, std::uint64_t clen)>;

// Receives each matching row in turn, instead of the result collecting them.
using RowSink = std::function<void(Row&&)>;

struct QueryResult {
  std::vector<Row> rows;  // empty when the rows went to a RowSink
  // matched, groups_scanned, groups_skipped, total_groups, bytes_read, blocks_read, total_block_bytes; then
  // tail_scanned (tails that may hold rows) and other_width_records (a delimited table's records of another
  // width than its first, kept but no rows; only when there are any).
  Stats stats;
};

// How the stored bytes that hold a table's names are read: `block(entry)`
// gives index entry `entry`'s stored block, `tail(off, len)` `len` bytes at
// `off` within the tail region. Each raises the reader's own error for
// bytes out of range.
struct NameReads {
  std::function<std::string(std::size_t entry)> block;
  std::function<std::string(std::uint64_t off, std::uint64_t len)> tail;
};

// The names a key may use, read through `reads` (in a query, what is read
// counts as read and is read once per query).
using NameSource = std::function<std::vector<std::string>(const NameReads& reads)>;

QueryResult run_query(const StreamMap& streams, int kind, const Where& where, const Select& select,
                      const ReadBlock& read_block, CellForm form, const NameSource& names,
                      const RowSink& sink = {});

}  // namespace qel
