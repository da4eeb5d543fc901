// One query over a queryable table, as a scan of its row groups: the scan
// holds the table's meta, index and bloom filters, reads each stored block
// at most once (counting what it reads), and answers the query in steps:
//   plan      which columns every group reads and how many groups are
//             decoded ahead of the one being matched;
//   prune     a group whose zone bounds or bloom filter rule a predicate out
//             is skipped unread;
//   decode    the certain blocks of the next groups decode side by side on
//             the shared task pool, the first predicate judged right after
//             its block is decompressed;
//   judge     each predicate clears the rows it rules out, on the block's
//             model where it can (block_predicate.h);
//   emit      the projected cells of the matching rows, written out for those
//             rows alone;
//   tail      rows a table keeps in its tail region (JSON objects, records
//             of a delimited table's width) are parsed and judged as the
//             blocks' rows, and join them in input order;
//   stats     what was matched, scanned, skipped and read, and how many
//             records of a delimited table are of another width (no rows).
// The scan takes columns by number: query_engine.cpp resolves the caller's
// keys and predicates first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/stream_map.h"
#include "codecs/queryable/block_predicate.h"
#include "codecs/queryable/column_predicate.h"
#include "codecs/queryable/decoded_blocks.h"
#include "codecs/queryable/query_engine.h"
#include "codecs/queryable/queryable_format.h"

namespace qel {

class QueryScan {
 public:
  // Reads meta, index and bloom filters (QELError when they are damaged or
  // the meta belongs to another codec than `kind`). The callables must
  // outlive the scan.
  QueryScan(const StreamMap& streams, int kind, const ReadBlock& read_block, CellForm form, const NameSource& names,
            const RowSink& sink);
  QueryScan(const QueryScan&) = delete;
  QueryScan& operator=(const QueryScan&) = delete;

  std::uint64_t column_count() const { return meta_.ncols; }
  int column_type(std::size_t column) const { return meta_.coltypes[column]; }
  // The names a key may use, learnt once; the blocks read for them count as
  // read and stay until their group uses them.
  const std::vector<std::string>& column_names();

  // The rows matching every predicate (at most one per column), projected
  // to `projection` (columns, duplicates kept), to the sink or the result.
  // Once per scan.
  QueryResult run(std::vector<ColumnPredicate> predicates, std::vector<std::size_t> projection);

 private:
  class Group;
  // A group whose certain blocks are being decoded ahead of its turn.
  struct Ahead {
    std::uint64_t group;
    DecodedBlocks blocks;
  };
  // A row of the tail that matched, and how many structured rows stand
  // before it in the input.
  struct TailMatch {
    std::uint64_t structured_before;
    Row row;
  };

  // Plan.
  void plan_reads();
  // Reading stored blocks, counted as read.
  std::string read_entry(std::size_t k);
  std::string fetch_for_names(std::size_t k);
  void count_in_memory(std::size_t k);
  std::string read_tail_region(std::uint64_t off, std::uint64_t len);
  DecodedBlocks read_and_decode(std::uint64_t g, const std::vector<std::size_t>& cols, std::size_t limit_each,
                                DecodedBlocks::Work work);
  // Prune.
  std::uint64_t header_rows_of(std::uint64_t g) const { return meta_.header_in_groups() && g == 0 ? 1 : 0; }
  bool group_possible(std::uint64_t g) const;
  bool group_reads(std::uint64_t g) const;
  // Decode ahead.
  DecodedBlocks::Inspect first_predicate(std::uint64_t g) const;
  void fill_ahead();
  DecodedBlocks take_ahead(std::uint64_t g);
  // The tail.
  std::string read_tail_for_names(std::uint64_t off, std::uint64_t len);
  void scan_tail();
  template <class TailRows>
  void judge_tail_rows(TailRows& rows);
  void emit_tail_rows_before(std::uint64_t structured_row);
  // Each group.
  void scan_group(std::uint64_t g);
  std::vector<char> judge_predicates(Group& group);
  void emit_rows(Group& group, const std::vector<char>& match);
  void emit(Row&& row);
  Stats stats() const;

  // The table.
  const int kind_;
  const ReadBlock& read_block_;
  const CellForm form_;
  const NameSource& names_;
  const RowSink& sink_;
  QueryMeta meta_;
  std::vector<IndexEntry> index_;
  std::string_view blocks_;  // the blocks stream, when no reader is given
  std::vector<std::string_view> blooms_;
  // Blocks held in memory may be decoded on the chance that a group
  // matches; a caller's block reader is only asked for what the query uses.
  const bool in_memory_;
  std::optional<std::vector<std::string>> names_learnt_;
  std::unordered_map<std::size_t, std::string> prefetched_;  // read to learn names
  // Tail region bytes read to learn names, by offset, until the tail's scan
  // asks for them again.
  std::unordered_map<std::uint64_t, std::string> tail_prefetched_;

  // The query and its plan.
  std::vector<ColumnPredicate> predicates_;
  std::vector<std::size_t> projection_;
  std::vector<std::size_t> ahead_cols_;  // the columns decoded ahead, in read order
  std::size_t first_predicate_slot_ = 0;  // the first predicate's column among them
  std::size_t lookahead_ = 1;             // groups decoded ahead
  std::size_t limit_each_ = 0;            // how much each block decoded ahead may hold
  std::deque<Ahead> ahead_;
  std::uint64_t next_group_ = 0;  // the next group to be decoded ahead

  // What came out.
  QueryResult result_;
  std::deque<TailMatch> tail_matches_;
  std::string scratch_;  // unescaped JSON text of a cell
  std::uint64_t bytes_read_ = 0, blocks_read_ = 0;
  std::uint64_t scanned_ = 0, skipped_ = 0, matched_ = 0, tail_scanned_ = 0;
  std::optional<std::uint64_t> other_width_;  // a delimited table's records of another width
};

}  // namespace qel
