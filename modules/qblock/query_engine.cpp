// Predicate and projection pushdown over row groups and zone maps.
#include "modules/qblock/query_engine.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <unordered_map>

#include "common/errors.h"
#include "common/task_pool.h"
#include "common/printed_forms.h"
#include "modules/qblock/block_codec.h"
#include "modules/qblock/bloom_filter.h"
#include "modules/qblock/cell_values.h"
#include "modules/qblock/decoded_blocks.h"
#include "modules/qblock/json_tokens.h"
#include "modules/qblock/queryable_format.h"
#include "modules/qblock/table_decoder.h"

namespace qel {

namespace {

struct Bound {
  bool open = true;
  Number num;
  std::string text;
};

struct Pred {
  std::size_t col = 0;
  bool eq = false;
  bool eq_null = false;  // ["=", null]: matches JSON nulls only
  Bound lo, hi;          // for "=", both hold the value
};

std::string key_text(const QueryValue& key) { return key.is_string() ? repr_text(key.get<std::string>()) : key.dump(); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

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
      std::size_t dashes = 0;
      while (dashes < s.size() && s[dashes] == '-') ++dashes;
      std::string_view digits = std::string_view(s).substr(dashes);
      bool all_digits = !digits.empty();
      for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
      if (all_digits) {
        if (dashes > 1) throw InvalidValue("invalid literal for int() with base 10: " + repr_text(s));
        auto v = parse_int64_cell(s);
        if (!v) throw out_of_range(key);
        index = *v;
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

Number number_of(const QueryValue& v, std::size_t col) {
  if (v.is_boolean()) return Number::of_int(v.get<bool>() ? 1 : 0);
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(INT64_MAX) ? Number::of_int(static_cast<std::int64_t>(u))
                                                     : Number::of_double(static_cast<double>(u));
  }
  if (v.is_number_integer()) return Number::of_int(v.get<std::int64_t>());
  if (v.is_number_float()) return Number::of_double(v.get<double>());
  if (v.is_string()) {
    std::string_view s = trim(v.get_ref<const std::string&>());
    if (auto i = parse_int64_cell(s)) return Number::of_int(*i);
    if (auto d = parse_decimal_cell(s)) return Number::of_double(*d);
    throw InvalidValue("non-numeric bound " + repr_text(v.get<std::string>()) + " for numeric column " +
                       std::to_string(col));
  }
  throw InvalidValue("bound " + v.dump() + " for column " + std::to_string(col) + " is neither a number nor a text");
}

std::string text_of(const QueryValue& v, std::size_t col) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_float()) return repr_float(v.get<double>());
  if (v.is_number()) return v.dump();
  throw InvalidValue("bound " + v.dump() + " for column " + std::to_string(col) + " is neither a number nor a text");
}

Bound bound_of(const QueryValue& v, std::size_t col, bool numeric, bool range_side) {
  Bound b;
  if (v.is_null() || (range_side && v.is_string() && v.get_ref<const std::string&>().empty())) return b;
  b.open = false;
  if (numeric)
    b.num = number_of(v, col);
  else
    b.text = text_of(v, col);
  return b;
}

Pred predicate_of(std::size_t col, const QueryValue& p, int type) {
  if (!p.is_array() || p.size() != 2)
    throw InvalidValue("predicate for column " + std::to_string(col) + " must be [lo, hi] or ['=', value], not " +
                       p.dump());
  bool numeric = type != T_TEXT;
  Pred pred;
  pred.col = col;
  if (p[0].is_string() && p[0].get_ref<const std::string&>() == "=") {
    pred.eq = true;
    if (p[1].is_null()) {
      pred.eq_null = true;
    } else {
      pred.lo = bound_of(p[1], col, numeric, false);
      pred.hi = pred.lo;
    }
  } else {
    pred.lo = bound_of(p[0], col, numeric, true);
    pred.hi = bound_of(p[1], col, numeric, true);
  }
  return pred;
}

std::optional<Number> zone_number(const ZoneValue& z) {
  if (auto* i = std::get_if<std::int64_t>(&z)) return Number::of_int(*i);
  if (auto* d = std::get_if<double>(&z)) return Number::of_double(*d);
  return std::nullopt;
}

bool group_may_match(const Pred& p, const IndexEntry& e, int type, std::string_view bloom) {
  if (p.eq_null) return type == T_TEXT;  // numeric columns hold no nulls
  if (type != T_TEXT) {
    auto zmin = zone_number(e.zmin), zmax = zone_number(e.zmax);
    if (!p.lo.open && zmax) {
      auto c = compare_numbers(*zmax, p.lo.num);
      if (c && *c < 0) return false;
    }
    if (!p.hi.open && zmin) {
      auto c = compare_numbers(*zmin, p.hi.num);
      if (c && *c > 0) return false;
    }
    return true;
  }
  const auto* zmin = std::get_if<std::string>(&e.zmin);
  const auto* zmax = std::get_if<std::string>(&e.zmax);
  if (!p.lo.open && zmax && *zmax < p.lo.text) return false;
  // A cut minimum is a prefix of the true one, so it still bounds from below.
  if (!p.hi.open && zmin && *zmin > p.hi.text) return false;
  if (p.eq && !bloom.empty() && !bloom_may_contain(bloom, bloom_hash(p.lo.text))) return false;
  return true;
}

std::optional<Number> numeric_cell(std::string_view cell, int type) {
  if (type == T_INT) {
    if (auto i = parse_int64_cell(cell)) return Number::of_int(*i);
  } else if (auto d = parse_decimal_cell(cell)) {
    return Number::of_double(*d);
  }
  return std::nullopt;
}

bool cell_matches(const Pred& p, std::optional<std::string_view> cell, int type) {
  if (!cell) return p.eq_null;
  if (p.eq_null) return false;
  if (type != T_TEXT) {
    auto v = numeric_cell(*cell, type);
    if (!v) throw QELError("corrupt block (non-numeric cell in a numeric column)");
    if (!p.lo.open) {
      auto c = compare_numbers(*v, p.lo.num);
      if (!c || *c < 0) return false;
    }
    if (!p.hi.open) {
      auto c = compare_numbers(*v, p.hi.num);
      if (!c || *c > 0) return false;
    }
    return true;
  }
  if (p.eq) return *cell == p.lo.text;  // the same as both bounds, with one comparison
  if (!p.lo.open && *cell < p.lo.text) return false;
  if (!p.hi.open && *cell > p.hi.text) return false;
  return true;
}

struct LoadedColumn {
  BlockContent content;
  std::vector<std::string_view> cells;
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
  std::vector<Pred> preds;
  for (const auto& [col, value] : chosen) preds.push_back(predicate_of(col, *value, meta.coltypes[col]));
  std::vector<std::size_t> projection;
  if (select) {
    for (const auto& key : *select) projection.push_back(resolve(key));
  } else {
    for (std::size_t c = 0; c < meta.ncols; ++c) projection.push_back(c);
  }

  auto group_possible = [&](std::uint64_t g) {
    std::size_t base = static_cast<std::size_t>(g * meta.ncols);
    for (const Pred& p : preds) {
      std::string_view bloom = blooms.empty() ? std::string_view() : blooms[base + p.col];
      if (!group_may_match(p, index[base + p.col], meta.coltypes[p.col], bloom)) return false;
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
    for (const Pred& p : preds) add_certain(p.col);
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
  // column's block is split: the group's match vector, or the error its
  // first failing row raises (handed out where the serial loop meets it).
  const std::size_t first_pred_slot =
      preds.empty() ? ahead_cols.size()
                    : static_cast<std::size_t>(std::find(ahead_cols.begin(), ahead_cols.end(), preds[0].col) -
                                               ahead_cols.begin());
  auto first_predicate = [&](std::uint64_t g) -> DecodedBlocks::Inspect {
    if (first_pred_slot >= ahead_cols.size()) return {};
    return [p = preds[0], type = meta.coltypes[preds[0].col], form, header = header_rows_of(g),
            slot = first_pred_slot](std::size_t block, const std::vector<std::string_view>& cells) {
      std::vector<char> match;
      if (block != slot) return match;
      match.assign(cells.size(), 1);
      std::string scratch;
      for (std::size_t r = 0; r < cells.size(); ++r) {
        if (r < header) {
          match[r] = 0;
          continue;
        }
        std::optional<std::string_view> cell =
            form == CellForm::Raw ? std::optional<std::string_view>(cells[r]) : json_query_cell(cells[r], scratch);
        if (!cell_matches(p, cell, type)) match[r] = 0;
      }
      return match;
    };
  };

  // Reads the blocks `cols` of group `g` here, in order (a block reader is
  // the caller's and need not be thread-safe), and starts decoding them in
  // the background; a failed read is kept as that block's error.
  auto read_and_decode = [&](std::uint64_t g, const std::vector<std::size_t>& cols, std::size_t limit_each,
                             DecodedBlocks::Inspect inspect) {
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
      return DecodedBlocks(std::move(views), std::move(errors), limit_each, rows, std::move(inspect));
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
    return DecodedBlocks(std::move(raws), std::move(errors), limit_each, rows, std::move(inspect));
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
        ahead.push_back(Ahead{g, read_and_decode(g, ahead_cols, limit_each, first_predicate(g))});
    }
  };

  QueryResult result;
  std::uint64_t scanned = 0, skipped = 0, matched_rows = 0;
  std::string scratch;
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

    std::unordered_map<std::size_t, LoadedColumn> loaded;
    std::optional<DecodedBlocks> rest;  // projected columns beyond the certain ones
    std::vector<std::size_t> rest_cols;
    auto load = [&](std::size_t col) -> const LoadedColumn& {
      auto it = loaded.find(col);
      if (it != loaded.end()) return it->second;
      // Filled in place: the cells are views into the block's bytes, which
      // a move may relocate (a short string lives inside its object).
      LoadedColumn& lc = loaded[col];
      for (std::size_t i = 0; i < ahead_cols.size(); ++i) {
        if (ahead_cols[i] != col) continue;
        if (in_memory) count_in_memory(base + col);
        lc.content = current.blocks.take(i);
        lc.cells = current.blocks.take_cells(i, lc.content);
        return lc;
      }
      for (std::size_t i = 0; rest && i < rest_cols.size(); ++i) {
        if (rest_cols[i] != col) continue;
        lc.content = rest->take(i);
        lc.cells = rest->take_cells(i, lc.content);
        return lc;
      }
      lc.content = block_decompress_parts(read_entry(base + col));
      lc.cells = split_cells(lc.content.cells(), rows);
      return lc;
    };
    auto query_cell = [&](std::string_view stored) -> std::optional<std::string_view> {
      if (form == CellForm::Raw) return stored;
      return json_query_cell(stored, scratch);
    };

    // The row count comes from meta: a block's cells confirm it before
    // anything is sized by it. Without predicates every row matches, so the
    // first projected column is needed anyway.
    load(!preds.empty() ? preds[0].col : (projection.empty() ? 0 : projection[0]));
    std::vector<char> match(static_cast<std::size_t>(rows), 1);
    if (header_rows) match[0] = 0;
    for (std::size_t k = 0; k < preds.size(); ++k) {
      const Pred& p = preds[k];
      const LoadedColumn& lc = load(p.col);
      if (k == 0 && first_pred_slot < ahead_cols.size()) {
        if (std::optional<std::vector<char>> done = current.blocks.take_inspected(first_pred_slot)) {
          match = std::move(*done);
          continue;
        }
      }
      int type = meta.coltypes[p.col];
      for (std::size_t r = 0; r < rows; ++r)
        if (match[r] && !cell_matches(p, query_cell(lc.cells[r]), type)) match[r] = 0;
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
      rest.emplace(read_and_decode(g, rest_cols, DecodedBlocks::limit_for(rest_cols.size()), {}));

    std::vector<const LoadedColumn*> out_cols;
    out_cols.reserve(projection.size());
    for (std::size_t col : projection) out_cols.push_back(&load(col));
    for (std::size_t r = 0; r < rows; ++r) {
      if (!match[r]) continue;
      Row row;
      row.reserve(projection.size());
      for (std::size_t k = 0; k < projection.size(); ++k) {
        std::optional<std::string_view> cell = query_cell(out_cols[k]->cells[r]);
        int type = meta.coltypes[projection[k]];
        if (type != T_TEXT && (!cell || !numeric_cell(*cell, type)))
          throw QELError("corrupt block (non-numeric cell in a numeric column)");
        row.push_back(cell ? Cell(std::string(*cell)) : Cell());
      }
      ++matched_rows;
      if (sink)
        sink(std::move(row));
      else
        result.rows.push_back(std::move(row));
    }
    for (std::size_t c = 0; c < meta.ncols && g == 0; ++c) prefetched.erase(base + c);
  }
  result.stats = Stats::object();
  result.stats["matched"] = matched_rows;
  result.stats["groups_scanned"] = scanned;
  result.stats["groups_skipped"] = skipped;
  result.stats["total_groups"] = meta.nrg;
  result.stats["bytes_read"] = bytes_read;
  result.stats["blocks_read"] = blocks_read;
  result.stats["total_block_bytes"] = meta.payload_len;
  return result;
}

}  // namespace qel
