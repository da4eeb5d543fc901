// Predicate and projection pushdown over row groups and zone maps.
#include "codecs/queryable/query_engine.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <unordered_map>

#include "common/errors.h"
#include "common/task_pool.h"
#include "common/printed_forms.h"
#include "codecs/queryable/block_codec.h"
#include "codecs/queryable/bloom_filter.h"
#include "codecs/queryable/block_predicate.h"
#include "codecs/queryable/cell_values.h"
#include "codecs/queryable/column_predicate.h"
#include "codecs/queryable/column_text.h"
#include "codecs/queryable/decoded_blocks.h"
#include "codecs/queryable/json_tail_rows.h"
#include "codecs/queryable/json_tokens.h"
#include "codecs/queryable/queryable_format.h"
#include "codecs/queryable/table_decoder.h"
#include "codecs/queryable/tail_region.h"

namespace qel {

namespace {

std::string key_text(const QueryValue& key) { return key.is_string() ? repr_text(key.get<std::string>()) : key.dump(); }

// A column key of one table: a column number (read_column_text's rule for
// text) or a name. Unlike the readers' integer_reference, true/false and a
// number past 64 bits are columns this table does not have.
class Resolver {
 public:
  Resolver(std::uint64_t ncols, std::function<const std::vector<std::string>&()> names)
      : ncols_(ncols), names_(std::move(names)) {}

  std::size_t operator()(const QueryValue& key) const {
    std::int64_t index;
    if (key.is_number_integer()) {
      if (key.is_number_unsigned() && key.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        throw out_of_range(key);
      index = key.get<std::int64_t>();
    } else if (key.is_string()) {
      const std::string& s = key.get_ref<const std::string&>();
      const ColumnText text = read_column_text(s);
      if (text.kind == ColumnText::too_large) throw out_of_range(key);
      if (text.kind == ColumnText::number) {
        index = text.value;
      } else {
        const std::vector<std::string>& names = names_();
        for (std::size_t c = 0; c < names.size() && c < ncols_; ++c)
          if (names[c] == s) return c;
        throw KeyLookup("unknown column/field " + repr_text(s));
      }
    } else {
      throw KeyLookup("unknown column/field " + key_text(key));
    }
    std::int64_t n = static_cast<std::int64_t>(ncols_);
    if (index < 0) index += n;
    if (index < 0 || index >= n) throw out_of_range(key);
    return static_cast<std::size_t>(index);
  }

 private:
  KeyLookup out_of_range(const QueryValue& key) const {
    return KeyLookup("column " + key_text(key) + " out of range (" + std::to_string(ncols_) + " columns)");
  }
  std::uint64_t ncols_;
  std::function<const std::vector<std::string>&()> names_;
};

bool numeric_cell(std::string_view cell, int type) {
  return type == T_INT ? parse_int64_cell(cell).has_value() : parse_decimal_cell(cell).has_value();
}

// A cell of a row parsed from a JSON tail: as in a block, except that a
// value that is no number never matches a numeric column (only tables
// written before the tail's values typed the columns hold such values).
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

QueryResult run_query(const StreamMap& streams, int kind, const Where& where, const Select& select,
                      const ReadBlock& read_block, CellForm form, const NameSource& names,
                      const RowSink& sink) {
  QueryMeta meta = parse_meta(require_stream(streams, "meta"));
  if (meta.kind != kind) throw QELError("queryable meta belongs to another codec");
  std::vector<IndexEntry> index = parse_index(require_stream(streams, "index"), meta);
  std::string_view blocks = read_block ? std::string_view() : std::string_view(streams.get_or_empty("blocks"));
  std::vector<std::string_view> blooms;
  if (const std::string* b = streams.find("bloom"); b && !b->empty()) blooms = parse_bloom_stream(*b, index.size());

  std::uint64_t bytes_read = 0, blocks_read = 0;
  std::unordered_map<std::size_t, std::string> prefetched;
  auto read_entry = [&](std::size_t k) -> std::string {
    if (auto it = prefetched.find(k); it != prefetched.end()) {
      std::string raw = std::move(it->second);
      prefetched.erase(it);
      return raw;
    }
    const IndexEntry& e = index[k];
    std::string raw;
    if (read_block) {
      raw = read_block(e.off, e.clen);
      if (raw.size() != e.clen)
        throw QELError("block read returned " + std::to_string(raw.size()) + " bytes, expected " +
                       std::to_string(e.clen));
    } else {
      if (e.off > blocks.size() || e.clen > blocks.size() - e.off) throw QELError("block outside the blocks stream");
      raw = std::string(blocks.substr(static_cast<std::size_t>(e.off), static_cast<std::size_t>(e.clen)));
    }
    bytes_read += e.clen;
    ++blocks_read;
    return raw;
  };
  // Blocks read to learn names stay until their group uses them.
  std::function<std::string(std::size_t)> fetch_for_names = [&](std::size_t k) -> std::string {
    if (k >= index.size()) throw QELError("corrupt queryable index (entry out of range)");
    if (auto it = prefetched.find(k); it != prefetched.end()) return it->second;
    std::string raw = read_entry(k);
    prefetched.emplace(k, raw);
    return raw;
  };
  std::optional<std::vector<std::string>> name_list;
  Resolver resolve(meta.ncols, [&]() -> const std::vector<std::string>& {
    if (!name_list) name_list = names ? names(fetch_for_names) : std::vector<std::string>{};
    return *name_list;
  });

  // A later key naming the same column replaces the earlier predicate, which
  // is then neither used nor checked.
  std::vector<std::pair<std::size_t, const QueryValue*>> chosen;
  for (const auto& [key, value] : where) {
    std::size_t col = resolve(key);
    bool replaced = false;
    for (auto& c : chosen)
      if (c.first == col) c.second = &value, replaced = true;
    if (!replaced) chosen.emplace_back(col, &value);
  }
  std::vector<ColumnPredicate> preds;
  for (const auto& [col, value] : chosen) preds.emplace_back(col, *value, meta.coltypes[col]);
  std::vector<std::size_t> projection;
  if (select) {
    for (const auto& key : *select) projection.push_back(resolve(key));
  } else {
    for (std::size_t c = 0; c < meta.ncols; ++c) projection.push_back(c);
  }

  auto group_possible = [&](std::uint64_t g) {
    std::size_t base = static_cast<std::size_t>(g * meta.ncols);
    for (const ColumnPredicate& p : preds) {
      std::string_view bloom = blooms.empty() ? std::string_view() : blooms[base + p.column()];
      if (!p.group_may_match(index[base + p.column()], bloom)) return false;
    }
    return true;
  };
  auto header_rows_of = [&](std::uint64_t g) -> std::uint64_t { return meta.header && g == 0 ? 1 : 0; };
  // Whether a scanned group reads any block: without predicates a group of
  // nothing but the header row reads none.
  auto group_reads = [&](std::uint64_t g) { return !preds.empty() || meta.rows_in_group(g) > header_rows_of(g); };
  // The columns every group that reads reads whatever its rows hold, in the
  // order it reads them: the predicate columns, or without predicates the
  // first projected column (column 0 when none) and then the projection.
  std::vector<std::size_t> certain;
  auto add_certain = [&](std::size_t col) {
    for (std::size_t c : certain)
      if (c == col) return;
    certain.push_back(col);
  };
  if (!preds.empty()) {
    for (const ColumnPredicate& p : preds) add_certain(p.column());
  } else {
    add_certain(projection.empty() ? 0 : projection[0]);
    for (std::size_t col : projection) add_certain(col);
  }

  // Blocks held in memory may also be decoded on the chance that a group
  // matches, since taking one costs nothing until it is used: the projected
  // columns join the ones read ahead. A caller's block reader is only asked
  // for blocks the query reads.
  const bool in_memory = !read_block;
  std::vector<std::size_t> ahead_cols = certain;
  if (in_memory)
    for (std::size_t col : projection)
      if (std::find(ahead_cols.begin(), ahead_cols.end(), col) == ahead_cols.end()) ahead_cols.push_back(col);
  // Counts a block held in memory as read when the query uses it, as
  // read_entry does when it hands one out.
  auto count_in_memory = [&](std::size_t k) {
    if (auto it = prefetched.find(k); it != prefetched.end()) {
      prefetched.erase(it);
      return;
    }
    bytes_read += index[k].clen;
    ++blocks_read;
  };

  // The first predicate is evaluated in the background right after its
  // column's block is decompressed, on the block's model: the group's match
  // vector, or the error its first failing row raises (handed out where the
  // serial loop meets it).
  const std::size_t first_pred_slot =
      preds.empty() ? ahead_cols.size()
                    : static_cast<std::size_t>(std::find(ahead_cols.begin(), ahead_cols.end(), preds[0].column()) -
                                               ahead_cols.begin());
  auto first_predicate = [&](std::uint64_t g) -> DecodedBlocks::Inspect {
    if (first_pred_slot >= ahead_cols.size()) return {};
    return [p = preds[0], form, header = header_rows_of(g), rows = meta.rows_in_group(g), slot = first_pred_slot](
               std::size_t block, const BlockPayload& payload) -> std::optional<std::vector<char>> {
      if (block != slot) return std::nullopt;
      std::vector<char> match;
      match_block(p, payload, form, rows, header, match);
      return match;
    };
  };

  // Reads the blocks `cols` of group `g` here, in order (a block reader is
  // the caller's and need not be thread-safe), and starts decoding them in
  // the background; a failed read is kept as that block's error.
  auto read_and_decode = [&](std::uint64_t g, const std::vector<std::size_t>& cols, std::size_t limit_each,
                             DecodedBlocks::Work work) {
    const std::uint64_t rows = meta.rows_in_group(g);
    std::size_t base = static_cast<std::size_t>(g * meta.ncols);
    if (in_memory) {
      std::vector<std::string_view> views(cols.size());
      std::vector<std::exception_ptr> errors(cols.size());
      for (std::size_t i = 0; i < cols.size(); ++i) {
        const IndexEntry& e = index[base + cols[i]];
        if (e.off > blocks.size() || e.clen > blocks.size() - e.off)
          errors[i] = std::make_exception_ptr(QELError("block outside the blocks stream"));
        else
          views[i] = blocks.substr(static_cast<std::size_t>(e.off), static_cast<std::size_t>(e.clen));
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
  };

  // The certain blocks of the next groups that read decode side by side
  // while earlier groups are matched: enough blocks to keep every thread
  // busy, one group at a time with one thread.
  const std::size_t threads = TaskPool::shared().threads();
  std::size_t lookahead = 1;
  if (threads > 1 && !ahead_cols.empty())
    lookahead = std::min<std::size_t>(64, (2 * threads + ahead_cols.size() - 1) / ahead_cols.size());
  const std::size_t limit_each = DecodedBlocks::limit_for(lookahead * ahead_cols.size());
  struct Ahead {
    std::uint64_t group;
    DecodedBlocks blocks;
  };
  std::deque<Ahead> ahead;
  std::uint64_t next_group = 0;
  auto fill_ahead = [&] {
    while (ahead.size() < lookahead && next_group < meta.nrg) {
      std::uint64_t g = next_group++;
      if (group_possible(g) && group_reads(g))
        ahead.push_back(Ahead{g, read_and_decode(g, ahead_cols, limit_each, {first_predicate(g), {}})});
    }
  };

  QueryResult result;
  std::uint64_t scanned = 0, skipped = 0, matched_rows = 0;
  std::string scratch;
  auto emit = [&](Row&& row) {
    ++matched_rows;
    if (sink)
      sink(std::move(row));
    else
      result.rows.push_back(std::move(row));
  };

  // Rows a JSON table keeps in its tail region (json_tail_rows.h) have no
  // zones: every query reads the tail and matches them here first, then
  // they join the structured rows' matches in input order.
  struct TailMatch {
    std::uint64_t structured_before;
    Row row;
  };
  std::deque<TailMatch> tail_matches;
  std::uint64_t tail_scanned = 0;
  if (meta.tail_may_hold_rows()) {
    TailCursor::ReadRegion read_region = [&](std::uint64_t off, std::uint64_t len) -> std::string {
      bytes_read += len;
      if (read_block) {
        std::string raw = read_block(meta.tail_off + off, len);
        if (raw.size() != len)
          throw QELError("block read returned " + std::to_string(raw.size()) + " bytes, expected " +
                         std::to_string(len));
        return raw;
      }
      if (meta.tail_off > blocks.size() || off > blocks.size() - meta.tail_off ||
          len > blocks.size() - meta.tail_off - off)
        throw QELError("tail region outside the blocks stream");
      return std::string(blocks.substr(static_cast<std::size_t>(meta.tail_off + off), static_cast<std::size_t>(len)));
    };
    if (!name_list) name_list = names ? names(fetch_for_names) : std::vector<std::string>{};
    JsonTailRows tail_rows(TailCursor(meta.tail_len, read_region), *name_list);
    std::uint64_t before = 0;
    std::vector<std::optional<std::string_view>> cells;
    while (tail_rows.next(before, cells)) {
      bool ok = true;
      for (const ColumnPredicate& p : preds) ok = ok && tail_cell_matches(p, cells[p.column()]);
      if (!ok) continue;
      Row row;
      row.reserve(projection.size());
      for (std::size_t col : projection) row.push_back(cells[col] ? Cell(std::string(*cells[col])) : Cell());
      tail_matches.push_back(TailMatch{before, std::move(row)});
    }
    tail_scanned = tail_rows.lines_scanned();
    ++blocks_read;
  }
  auto emit_tail_rows_before = [&](std::uint64_t structured_row) {
    while (!tail_matches.empty() && tail_matches.front().structured_before <= structured_row) {
      emit(std::move(tail_matches.front().row));
      tail_matches.pop_front();
    }
  };
  for (std::uint64_t g = 0; g < meta.nrg; ++g) {
    std::size_t base = static_cast<std::size_t>(g * meta.ncols);
    if (!group_possible(g)) {
      ++skipped;
      continue;
    }
    ++scanned;
    std::uint64_t rows = meta.rows_in_group(g);
    const std::uint64_t header_rows = header_rows_of(g);  // the header row is never a result
    if (!group_reads(g)) continue;
    fill_ahead();
    Ahead current = std::move(ahead.front());
    ahead.pop_front();
    if (current.group != g) throw AssertionFailure("query read-ahead out of step");
    fill_ahead();

    std::unordered_map<std::size_t, GroupColumn> loaded;
    std::optional<DecodedBlocks> rest;  // projected columns beyond the certain ones
    std::vector<std::size_t> rest_cols;
    // The column's block as far as it was decoded, taken once per group.
    // Filled in place: the cells are views into the block's bytes, which a
    // move may relocate (a short string lives inside its object).
    auto column = [&](std::size_t col) -> GroupColumn& {
      auto it = loaded.find(col);
      if (it != loaded.end()) return it->second;
      GroupColumn& gc = loaded[col];
      auto take_from = [&](DecodedBlocks& blocks, std::size_t i) {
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
      };
      for (std::size_t i = 0; i < ahead_cols.size(); ++i) {
        if (ahead_cols[i] != col) continue;
        if (in_memory) count_in_memory(base + col);
        take_from(current.blocks, i);
        return gc;
      }
      for (std::size_t i = 0; rest && i < rest_cols.size(); ++i) {
        if (rest_cols[i] != col) continue;
        take_from(*rest, i);
        return gc;
      }
      gc.payload = block_payload(read_entry(base + col));
      return gc;
    };
    auto cells_of = [&](std::size_t col) -> const std::vector<std::string_view>& {
      GroupColumn& gc = column(col);
      if (!gc.written) {
        gc.content = block_content(std::move(*gc.payload));
        gc.payload.reset();
        gc.cells = split_cells(gc.content.cells(), rows);
        gc.written = true;
      }
      return gc.cells;
    };

    // The row count comes from meta: a block confirms it before anything is
    // sized by it. Without predicates every row matches, so the first
    // projected column is needed anyway.
    std::vector<char> match;
    if (preds.empty()) {
      cells_of(projection.empty() ? 0 : projection[0]);
      match.assign(static_cast<std::size_t>(rows), 1);
      if (header_rows) match[0] = 0;
    }
    for (std::size_t k = 0; k < preds.size(); ++k) {
      const ColumnPredicate& p = preds[k];
      GroupColumn& gc = column(p.column());
      if (k == 0 && first_pred_slot < ahead_cols.size()) {
        if (std::optional<std::vector<char>> done = current.blocks.take_inspected(first_pred_slot)) {
          match = std::move(*done);
          continue;
        }
      }
      // Cells written for some rows only cover every row still matching.
      if (const std::vector<std::string_view>* cells = gc.cells_written())
        match_cells(p, *cells, form, header_rows, match);
      else
        match_block(p, *gc.payload, form, rows, header_rows, match);
    }
    std::size_t matched = 0;
    for (char m : match) matched += m;
    if (matched == 0) continue;

    // The projected columns this group still lacks, read in order and
    // decoded side by side.
    for (std::size_t col : projection) {
      bool have = loaded.count(col) != 0;
      for (std::size_t c : ahead_cols) have = have || c == col;
      for (std::size_t c : rest_cols) have = have || c == col;
      if (!have) rest_cols.push_back(col);
    }
    if (!rest_cols.empty())
      rest.emplace(read_and_decode(g, rest_cols, DecodedBlocks::limit_for(rest_cols.size()), {{}, match}));

    // A column not yet written out is written for the matching rows alone.
    std::vector<const std::vector<std::string_view>*> out_cols;
    out_cols.reserve(projection.size());
    for (std::size_t col : projection) {
      GroupColumn& gc = column(col);
      if (!gc.cells_written()) {
        gc.some = block_cells_of_rows(*gc.payload, match);
        gc.payload.reset();
      }
      out_cols.push_back(gc.cells_written());
    }
    for (std::size_t r = 0; r < rows; ++r) {
      if (!match[r]) continue;
      Row row;
      row.reserve(projection.size());
      for (std::size_t k = 0; k < projection.size(); ++k) {
        std::optional<std::string_view> cell = query_cell((*out_cols[k])[r], form, scratch);
        int type = meta.coltypes[projection[k]];
        // Absent and empty cells hold no value in a numeric column.
        if (type != T_TEXT && cell && !cell->empty() && !numeric_cell(*cell, type))
          throw QELError("corrupt block (non-numeric cell in a numeric column)");
        row.push_back(cell ? Cell(std::string(*cell)) : Cell());
      }
      emit_tail_rows_before(g * meta.rg + r);
      emit(std::move(row));
    }
    for (std::size_t c = 0; c < meta.ncols && g == 0; ++c) prefetched.erase(base + c);
  }
  emit_tail_rows_before(UINT64_MAX);
  result.stats = Stats::object();
  result.stats["matched"] = matched_rows;
  result.stats["groups_scanned"] = scanned;
  result.stats["groups_skipped"] = skipped;
  result.stats["total_groups"] = meta.nrg;
  result.stats["bytes_read"] = bytes_read;
  result.stats["blocks_read"] = blocks_read;
  result.stats["total_block_bytes"] = meta.payload_len;
  if (kind != KIND_QCOLUMNAR) result.stats["tail_scanned"] = tail_scanned;
  return result;
}

}  // namespace qel
