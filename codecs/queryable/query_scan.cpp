// A query's scan of row groups and the tail (see query_scan.h).
#include "codecs/queryable/query_scan.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <utility>

#include "common/errors.h"
#include "common/task_pool.h"
#include "codecs/queryable/block_codec.h"
#include "codecs/queryable/bloom_filter.h"
#include "codecs/queryable/cell_values.h"
#include "codecs/queryable/delimited_tail_rows.h"
#include "codecs/queryable/json_tail_rows.h"
#include "codecs/queryable/table_decoder.h"
#include "codecs/queryable/tail_region.h"

namespace qel {

namespace {

bool numeric_cell(std::string_view cell, int type) {
  return type == T_INT ? parse_int64_cell(cell).has_value() : parse_decimal_cell(cell).has_value();
}

// A cell of a row parsed from a tail: as in a block, except that a value
// that is no number never matches a numeric column (only JSON tables written
// before the tail's values typed the columns hold such values).
bool tail_cell_matches(const ColumnPredicate& p, std::optional<std::string_view> cell) {
  if (cell && p.numeric() && !cell->empty() && !numeric_cell(*cell, p.type())) return false;
  return p.matches(cell);
}

// One column block of the group in hand: its payload, until a predicate or
// the output needs its cells written out.
struct GroupColumn {
  std::optional<BlockPayload> payload;
  BlockContent content;
  std::vector<std::string_view> cells;
  bool written = false;              // every cell, in `content`
  std::optional<CellsOfRows> some;   // only the cells of rows that may match
  // The cells written out so far, or null.
  const std::vector<std::string_view>* cells_written() const {
    return written ? &cells : (some ? &some->cells : nullptr);
  }
};

}  // namespace

// The blocks of the group in hand, each taken once per group as far as it
// was decoded: from the blocks decoded ahead, from the projected columns
// decoded once the group matched, or read here.
class QueryScan::Group {
 public:
  Group(QueryScan& scan, std::uint64_t g, DecodedBlocks ahead)
      : index(g),
        rows(scan.meta_.rows_in_group(g)),
        header_rows(scan.header_rows_of(g)),  // the header row is never a result
        base(static_cast<std::size_t>(g * scan.meta_.ncols)),
        scan_(scan),
        ahead_(std::move(ahead)) {}

  const std::uint64_t index;
  const std::uint64_t rows;
  const std::uint64_t header_rows;
  const std::size_t base;  // the group's first index entry

  // Filled in place: the cells are views into the block's bytes, which a
  // move may relocate (a short string lives inside its object).
  GroupColumn& column(std::size_t col) {
    auto it = loaded_.find(col);
    if (it != loaded_.end()) return it->second;
    GroupColumn& gc = loaded_[col];
    for (std::size_t i = 0; i < scan_.ahead_cols_.size(); ++i) {
      if (scan_.ahead_cols_[i] != col) continue;
      if (scan_.in_memory_) scan_.count_in_memory(base + col);
      take_from(ahead_, i, gc);
      return gc;
    }
    for (std::size_t i = 0; rest_ && i < rest_cols_.size(); ++i) {
      if (rest_cols_[i] != col) continue;
      take_from(*rest_, i, gc);
      return gc;
    }
    gc.payload = block_payload(scan_.read_entry(base + col));
    return gc;
  }

  // Every cell of the column.
  const std::vector<std::string_view>& cells_of(std::size_t col) {
    GroupColumn& gc = column(col);
    if (!gc.written) {
      gc.content = block_content(std::move(*gc.payload));
      gc.payload.reset();
      gc.cells = split_cells(gc.content.cells(), rows);
      gc.written = true;
    }
    return gc.cells;
  }

  // The cells of the column's matching rows at least: a column not yet
  // written out is written for those rows alone.
  const std::vector<std::string_view>& cells_of_rows(std::size_t col, const std::vector<char>& match) {
    GroupColumn& gc = column(col);
    if (!gc.cells_written()) {
      gc.some = block_cells_of_rows(*gc.payload, match);
      gc.payload.reset();
    }
    return *gc.cells_written();
  }

  // What the background judged of block `slot` decoded ahead, if it did.
  std::optional<std::vector<char>> take_inspected(std::size_t slot) { return ahead_.take_inspected(slot); }

  // The columns of `cols` this group still lacks, read in order and decoded
  // side by side for the matching rows.
  void decode_missing(const std::vector<std::size_t>& cols, const std::vector<char>& match) {
    for (std::size_t col : cols) {
      bool have = loaded_.count(col) != 0;
      for (std::size_t c : scan_.ahead_cols_) have = have || c == col;
      for (std::size_t c : rest_cols_) have = have || c == col;
      if (!have) rest_cols_.push_back(col);
    }
    if (!rest_cols_.empty())
      rest_.emplace(
          scan_.read_and_decode(index, rest_cols_, DecodedBlocks::limit_for(rest_cols_.size()), {{}, match}));
  }

 private:
  void take_from(DecodedBlocks& blocks, std::size_t i, GroupColumn& gc) {
    DecodedBlocks::Decoded decoded = blocks.take_decoded(i);
    if (auto* content = std::get_if<BlockContent>(&decoded)) {
      gc.content = std::move(*content);
      gc.cells = blocks.take_cells(i, gc.content);
      gc.written = true;
    } else if (auto* some = std::get_if<CellsOfRows>(&decoded)) {
      gc.some = std::move(*some);
    } else {
      gc.payload = std::move(std::get<BlockPayload>(decoded));
    }
  }

  QueryScan& scan_;
  DecodedBlocks ahead_;  // the certain columns, decoded ahead
  std::unordered_map<std::size_t, GroupColumn> loaded_;
  std::optional<DecodedBlocks> rest_;  // projected columns beyond the certain ones
  std::vector<std::size_t> rest_cols_;
};

QueryScan::QueryScan(const StreamMap& streams, int kind, const ReadBlock& read_block, CellForm form,
                     const NameSource& names, const RowSink& sink)
    : kind_(kind),
      read_block_(read_block),
      form_(form),
      names_(names),
      sink_(sink),
      meta_(parse_meta(require_stream(streams, "meta"))),
      in_memory_(!read_block) {
  if (meta_.kind != kind) throw QELError("queryable meta belongs to another codec");
  index_ = parse_index(require_stream(streams, "index"), meta_);
  if (in_memory_) blocks_ = streams.get_or_empty("blocks");
  if (const std::string* b = streams.find("bloom"); b && !b->empty()) blooms_ = parse_bloom_stream(*b, index_.size());
}

const std::vector<std::string>& QueryScan::column_names() {
  if (!names_learnt_) {
    if (names_) {
      NameReads reads;
      reads.block = [this](std::size_t k) { return fetch_for_names(k); };
      reads.tail = [this](std::uint64_t off, std::uint64_t len) { return read_tail_for_names(off, len); };
      names_learnt_ = names_(reads);
    } else {
      names_learnt_.emplace();
    }
  }
  return *names_learnt_;
}

QueryResult QueryScan::run(std::vector<ColumnPredicate> predicates, std::vector<std::size_t> projection) {
  predicates_ = std::move(predicates);
  projection_ = std::move(projection);
  plan_reads();
  // Tail rows have no zones: every query reads the tail and matches them
  // first, then they join the structured rows' matches in input order. A
  // tail of records of another width alone is read too when meta cannot
  // tell how many it holds.
  other_width_ = meta_.other_width_records();
  if (meta_.tail_may_hold_rows() || !other_width_) scan_tail();
  for (std::uint64_t g = 0; g < meta_.nrg; ++g) scan_group(g);
  emit_tail_rows_before(UINT64_MAX);
  result_.stats = stats();
  return std::move(result_);
}

// ---- Plan

void QueryScan::plan_reads() {
  // The columns every group that reads reads whatever its rows hold, in the
  // order it reads them: the predicate columns, or without predicates the
  // first projected column (column 0 when none) and then the projection.
  // Blocks held in memory may also be decoded on the chance that a group
  // matches, since taking one costs nothing until it is used: the projected
  // columns join the ones read ahead.
  auto add = [this](std::size_t col) {
    if (std::find(ahead_cols_.begin(), ahead_cols_.end(), col) == ahead_cols_.end()) ahead_cols_.push_back(col);
  };
  if (!predicates_.empty()) {
    for (const ColumnPredicate& p : predicates_) add(p.column());
  } else {
    add(projection_.empty() ? 0 : projection_[0]);
    for (std::size_t col : projection_) add(col);
  }
  if (in_memory_)
    for (std::size_t col : projection_) add(col);

  first_predicate_slot_ =
      predicates_.empty()
          ? ahead_cols_.size()
          : static_cast<std::size_t>(std::find(ahead_cols_.begin(), ahead_cols_.end(), predicates_[0].column()) -
                                     ahead_cols_.begin());

  // The certain blocks of the next groups that read decode side by side
  // while earlier groups are matched: enough blocks to keep every thread
  // busy, one group at a time with one thread.
  const std::size_t threads = TaskPool::shared().threads();
  if (threads > 1 && !ahead_cols_.empty())
    lookahead_ = std::min<std::size_t>(64, (2 * threads + ahead_cols_.size() - 1) / ahead_cols_.size());
  limit_each_ = DecodedBlocks::limit_for(lookahead_ * ahead_cols_.size());
}

// ---- Reading stored blocks

std::string QueryScan::read_entry(std::size_t k) {
  if (auto it = prefetched_.find(k); it != prefetched_.end()) {
    std::string raw = std::move(it->second);
    prefetched_.erase(it);
    return raw;
  }
  const IndexEntry& e = index_[k];
  std::string raw;
  if (read_block_) {
    raw = read_block_(e.off, e.clen);
    if (raw.size() != e.clen)
      throw QELError("block read returned " + std::to_string(raw.size()) + " bytes, expected " +
                     std::to_string(e.clen));
  } else {
    if (e.off > blocks_.size() || e.clen > blocks_.size() - e.off) throw QELError("block outside the blocks stream");
    raw = std::string(blocks_.substr(static_cast<std::size_t>(e.off), static_cast<std::size_t>(e.clen)));
  }
  bytes_read_ += e.clen;
  ++blocks_read_;
  return raw;
}

// Blocks read to learn names stay until their group uses them.
std::string QueryScan::fetch_for_names(std::size_t k) {
  if (k >= index_.size()) throw QELError("corrupt queryable index (entry out of range)");
  if (auto it = prefetched_.find(k); it != prefetched_.end()) return it->second;
  std::string raw = read_entry(k);
  prefetched_.emplace(k, raw);
  return raw;
}

// Counts a block held in memory as read when the query uses it, as
// read_entry does when it hands one out.
void QueryScan::count_in_memory(std::size_t k) {
  if (auto it = prefetched_.find(k); it != prefetched_.end()) {
    prefetched_.erase(it);
    return;
  }
  bytes_read_ += index_[k].clen;
  ++blocks_read_;
}

std::string QueryScan::read_tail_region(std::uint64_t off, std::uint64_t len) {
  if (auto it = tail_prefetched_.find(off); it != tail_prefetched_.end() && it->second.size() == len) {
    std::string raw = std::move(it->second);
    tail_prefetched_.erase(it);
    return raw;
  }
  bytes_read_ += len;
  if (read_block_) {
    std::string raw = read_block_(meta_.tail_off + off, len);
    if (raw.size() != len)
      throw QELError("block read returned " + std::to_string(raw.size()) + " bytes, expected " +
                     std::to_string(len));
    return raw;
  }
  if (meta_.tail_off > blocks_.size() || off > blocks_.size() - meta_.tail_off ||
      len > blocks_.size() - meta_.tail_off - off)
    throw QELError("tail region outside the blocks stream");
  return std::string(blocks_.substr(static_cast<std::size_t>(meta_.tail_off + off), static_cast<std::size_t>(len)));
}

// Reads the blocks `cols` of group `g` here, in order (a block reader is
// the caller's and need not be thread-safe), and starts decoding them in
// the background; a failed read is kept as that block's error.
DecodedBlocks QueryScan::read_and_decode(std::uint64_t g, const std::vector<std::size_t>& cols,
                                         std::size_t limit_each, DecodedBlocks::Work work) {
  const std::uint64_t rows = meta_.rows_in_group(g);
  std::size_t base = static_cast<std::size_t>(g * meta_.ncols);
  if (in_memory_) {
    std::vector<std::string_view> views(cols.size());
    std::vector<std::exception_ptr> errors(cols.size());
    for (std::size_t i = 0; i < cols.size(); ++i) {
      const IndexEntry& e = index_[base + cols[i]];
      if (e.off > blocks_.size() || e.clen > blocks_.size() - e.off)
        errors[i] = std::make_exception_ptr(QELError("block outside the blocks stream"));
      else
        views[i] = blocks_.substr(static_cast<std::size_t>(e.off), static_cast<std::size_t>(e.clen));
    }
    return DecodedBlocks(std::move(views), std::move(errors), limit_each, rows, std::move(work));
  }
  std::vector<std::string> raws(cols.size());
  std::vector<std::exception_ptr> errors(cols.size());
  for (std::size_t i = 0; i < cols.size(); ++i) {
    try {
      raws[i] = read_entry(base + cols[i]);
    } catch (...) {
      errors[i] = std::current_exception();
    }
  }
  return DecodedBlocks(std::move(raws), std::move(errors), limit_each, rows, std::move(work));
}

// ---- Prune

bool QueryScan::group_possible(std::uint64_t g) const {
  std::size_t base = static_cast<std::size_t>(g * meta_.ncols);
  for (const ColumnPredicate& p : predicates_) {
    std::string_view bloom = blooms_.empty() ? std::string_view() : blooms_[base + p.column()];
    if (!p.group_may_match(index_[base + p.column()], bloom)) return false;
  }
  return true;
}

// Whether a scanned group reads any block: without predicates a group of
// nothing but the header row reads none.
bool QueryScan::group_reads(std::uint64_t g) const {
  return !predicates_.empty() || meta_.rows_in_group(g) > header_rows_of(g);
}

// ---- Decode ahead

// The first predicate is evaluated in the background right after its
// column's block is decompressed, on the block's model: the group's match
// vector, or the error its first failing row raises (handed out where the
// serial loop meets it).
DecodedBlocks::Inspect QueryScan::first_predicate(std::uint64_t g) const {
  if (first_predicate_slot_ >= ahead_cols_.size()) return {};
  return [p = predicates_[0], form = form_, header = header_rows_of(g), rows = meta_.rows_in_group(g),
          slot = first_predicate_slot_](std::size_t block,
                                        const BlockPayload& payload) -> std::optional<std::vector<char>> {
    if (block != slot) return std::nullopt;
    std::vector<char> match;
    match_block(p, payload, form, rows, header, match);
    return match;
  };
}

void QueryScan::fill_ahead() {
  while (ahead_.size() < lookahead_ && next_group_ < meta_.nrg) {
    std::uint64_t g = next_group_++;
    if (group_possible(g) && group_reads(g))
      ahead_.push_back(Ahead{g, read_and_decode(g, ahead_cols_, limit_each_, {first_predicate(g), {}})});
  }
}

// The blocks decoded ahead for group `g`, the next group that reads.
DecodedBlocks QueryScan::take_ahead(std::uint64_t g) {
  fill_ahead();
  Ahead current = std::move(ahead_.front());
  ahead_.pop_front();
  if (current.group != g) throw AssertionFailure("query read-ahead out of step");
  fill_ahead();
  return std::move(current.blocks);
}

// ---- The tail

// The bytes read to learn names count once: the tail's scan takes them
// from here.
std::string QueryScan::read_tail_for_names(std::uint64_t off, std::uint64_t len) {
  std::string raw = read_tail_region(off, len);
  tail_prefetched_.insert_or_assign(off, raw);
  return raw;
}

template <class TailRows>
void QueryScan::judge_tail_rows(TailRows& tail_rows) {
  std::uint64_t before = 0;
  std::vector<std::optional<std::string_view>> cells;
  while (tail_rows.next(before, cells)) {
    bool ok = true;
    for (const ColumnPredicate& p : predicates_) ok = ok && tail_cell_matches(p, cells[p.column()]);
    if (!ok) continue;
    Row row;
    row.reserve(projection_.size());
    for (std::size_t col : projection_) row.push_back(cells[col] ? Cell(std::string(*cells[col])) : Cell());
    tail_matches_.push_back(TailMatch{before, std::move(row)});
  }
  tail_scanned_ = tail_rows.lines_scanned();
}

// Rows a table keeps in its tail region (json_tail_rows.h,
// delimited_tail_rows.h), judged as the blocks' rows and held until the
// structured rows before them are out.
void QueryScan::scan_tail() {
  TailCursor::ReadRegion read_region = [this](std::uint64_t off, std::uint64_t len) {
    return read_tail_region(off, len);
  };
  if (kind_ == KIND_QCOLUMNAR) {
    DelimitedTailRows rows(TailCursor(meta_.tail_len, read_region), meta_);
    judge_tail_rows(rows);
    other_width_ = rows.other_width();
  } else {
    JsonTailRows rows(TailCursor(meta_.tail_len, read_region), column_names());
    judge_tail_rows(rows);
  }
  ++blocks_read_;
}

void QueryScan::emit_tail_rows_before(std::uint64_t structured_row) {
  while (!tail_matches_.empty() && tail_matches_.front().structured_before <= structured_row) {
    emit(std::move(tail_matches_.front().row));
    tail_matches_.pop_front();
  }
}

// ---- Each group

void QueryScan::scan_group(std::uint64_t g) {
  if (!group_possible(g)) {
    ++skipped_;
    return;
  }
  ++scanned_;
  if (!group_reads(g)) return;
  Group group(*this, g, take_ahead(g));
  std::vector<char> match = judge_predicates(group);
  if (std::none_of(match.begin(), match.end(), [](char m) { return m != 0; })) return;
  group.decode_missing(projection_, match);
  emit_rows(group, match);
  // The blocks read to learn names belong to the first group.
  if (g == 0)
    for (std::size_t c = 0; c < meta_.ncols; ++c) prefetched_.erase(group.base + c);
}

// One per row of the group: whether the row matches every predicate.
std::vector<char> QueryScan::judge_predicates(Group& group) {
  // The row count comes from meta: a block confirms it before anything is
  // sized by it. Without predicates every row matches, so the first
  // projected column is needed anyway.
  std::vector<char> match;
  if (predicates_.empty()) {
    group.cells_of(projection_.empty() ? 0 : projection_[0]);
    match.assign(static_cast<std::size_t>(group.rows), 1);
    if (group.header_rows) match[0] = 0;
  }
  for (std::size_t k = 0; k < predicates_.size(); ++k) {
    const ColumnPredicate& p = predicates_[k];
    GroupColumn& gc = group.column(p.column());
    if (k == 0 && first_predicate_slot_ < ahead_cols_.size()) {
      if (std::optional<std::vector<char>> done = group.take_inspected(first_predicate_slot_)) {
        match = std::move(*done);
        continue;
      }
    }
    // Cells written for some rows only cover every row still matching.
    if (const std::vector<std::string_view>* cells = gc.cells_written())
      match_cells(p, *cells, form_, group.header_rows, match);
    else
      match_block(p, *gc.payload, form_, group.rows, group.header_rows, match);
  }
  return match;
}

// The projected cells of each matching row, after the tail rows that come
// before it in the input.
void QueryScan::emit_rows(Group& group, const std::vector<char>& match) {
  std::vector<const std::vector<std::string_view>*> out_cols;
  out_cols.reserve(projection_.size());
  for (std::size_t col : projection_) out_cols.push_back(&group.cells_of_rows(col, match));
  for (std::size_t r = 0; r < group.rows; ++r) {
    if (!match[r]) continue;
    Row row;
    row.reserve(projection_.size());
    for (std::size_t k = 0; k < projection_.size(); ++k) {
      std::optional<std::string_view> cell = query_cell((*out_cols[k])[r], form_, scratch_);
      int type = meta_.coltypes[projection_[k]];
      // Absent and empty cells hold no value in a numeric column.
      if (type != T_TEXT && cell && !cell->empty() && !numeric_cell(*cell, type))
        throw QELError("corrupt block (non-numeric cell in a numeric column)");
      row.push_back(cell ? Cell(std::string(*cell)) : Cell());
    }
    emit_tail_rows_before(group.index * meta_.rg + r);
    emit(std::move(row));
  }
}

void QueryScan::emit(Row&& row) {
  ++matched_;
  if (sink_)
    sink_(std::move(row));
  else
    result_.rows.push_back(std::move(row));
}

// ---- Stats

Stats QueryScan::stats() const {
  Stats out = Stats::object();
  out["matched"] = matched_;
  out["groups_scanned"] = scanned_;
  out["groups_skipped"] = skipped_;
  out["total_groups"] = meta_.nrg;
  out["bytes_read"] = bytes_read_;
  out["blocks_read"] = blocks_read_;
  out["total_block_bytes"] = meta_.payload_len;
  // A delimited table written before its tail could hold rows has no such
  // count to show.
  if (kind_ != KIND_QCOLUMNAR || meta_.tail_rows) out["tail_scanned"] = tail_scanned_;
  // Records kept but answered by no query are said, whenever there are any.
  if (other_width_.value_or(0) > 0) out["other_width_records"] = *other_width_;
  return out;
}

}  // namespace qel
