// Row group assembly, type inference and zone maps.
#include "codecs/queryable/row_group_writer.h"

#include <memory>

#include "common/errors.h"
#include "codecs/queryable/bloom_filter.h"

namespace qel {

RowGroupWriter::RowGroupWriter(const Options& options) : opt_(options) {
  if (opt_.rg == 0) throw InvalidValue("row_group must be a positive integer");
  cells_.resize(opt_.ncols);
  quote_bits_.resize(opt_.ncols);
  any_quoted_.assign(opt_.ncols, false);
  group_stats_.resize(opt_.ncols);
  if (opt_.bloom) group_hashes_.resize(opt_.ncols);
}

void RowGroupWriter::add_row(const std::vector<std::string_view>& stored,
                             const std::vector<std::optional<std::string_view>>* query,
                             const std::vector<bool>* quoted) {
  if (stored.size() != opt_.ncols) throw AssertionFailure("row width differs from the table's column count");
  // The first row is kept apart while it may be the header.
  const bool first_row = n_struct_ == 0 && !first_row_outside_ && opt_.header != TableHeader::None;
  if (first_row) {
    header_stats_.resize(opt_.ncols);
    header_candidate_ = true;
  }
  for (std::size_t c = 0; c < opt_.ncols; ++c) {
    std::string& col = cells_[c];
    if (rows_in_group_ != 0) col += '\n';
    col.append(stored[c]);
    if (opt_.quote_maps) {
      std::string& bits = quote_bits_[c];
      if (rows_in_group_ % 8 == 0) bits += '\0';
      if (quoted && (*quoted)[c]) {
        bits.back() = static_cast<char>(bits.back() | (1 << (rows_in_group_ % 8)));
        any_quoted_[c] = true;
      }
    }
    std::optional<std::string_view> q = query ? (*query)[c] : std::optional<std::string_view>(stored[c]);
    if (first_row) {
      header_stats_[c].add(q);
      note_header_cell(q);
    } else {
      group_stats_[c].add(q);
    }
    const bool named_header = first_row && opt_.header == TableHeader::FirstRecord;
    if (opt_.bloom && q && !named_header) group_hashes_[c].insert(bloom_hash(*q));
  }
  ++rows_in_group_;
  ++n_struct_;
  if (rows_in_group_ == opt_.rg) flush_group();
}

void RowGroupWriter::add_row_outside_groups(const std::vector<std::optional<std::string_view>>& query) {
  if (query.size() != opt_.ncols) throw AssertionFailure("row width differs from the table's column count");
  if (outside_stats_.empty()) outside_stats_.resize(opt_.ncols);
  for (std::size_t c = 0; c < opt_.ncols; ++c) outside_stats_[c].add(query[c]);
  ++outside_rows_;
}

void RowGroupWriter::add_first_row_outside_groups(const std::vector<std::optional<std::string_view>>& query) {
  if (n_struct_ != 0 || outside_rows_ != 0) throw AssertionFailure("the first row comes after another");
  if (opt_.header == TableHeader::None) return add_row_outside_groups(query);
  if (query.size() != opt_.ncols) throw AssertionFailure("row width differs from the table's column count");
  first_row_outside_ = true;
  header_stats_.resize(opt_.ncols);
  header_candidate_ = true;
  for (std::size_t c = 0; c < opt_.ncols; ++c) {
    header_stats_[c].add(query[c]);
    note_header_cell(query[c]);
  }
  ++outside_rows_;
}

void RowGroupWriter::note_header_cell(std::optional<std::string_view> cell) {
  if (cell && !cell->empty()) header_filled_ = true;
  if (opt_.header == TableHeader::Detect && (!cell || is_number_cell(*cell))) header_candidate_ = false;
}

void RowGroupWriter::flush_group() {
  if (rows_in_group_ == 0) return;
  // What one group's codings own: its cells, taken over from the writer.
  struct GroupCoding {
    std::vector<std::string> cells, maps, blocks;
  };
  auto coding = std::make_shared<GroupCoding>();
  coding->cells.swap(cells_);
  cells_.resize(opt_.ncols);
  coding->maps.resize(opt_.ncols);
  coding->blocks.resize(opt_.ncols);
  std::uint64_t bytes = 0;
  GroupRecord rec;
  rec.clens.reserve(opt_.ncols);
  for (std::size_t c = 0; c < opt_.ncols; ++c) {
    if (opt_.quote_maps && any_quoted_[c]) coding->maps[c] = std::move(quote_bits_[c]);
    check_block_size(coding->cells[c], coding->maps[c]);
    bytes += coding->cells[c].size() + coding->maps[c].size();
    quote_bits_[c].clear();
    any_quoted_[c] = false;
    if (opt_.bloom) {
      rec.blooms.push_back(build_bloom(group_hashes_[c]));
      group_hashes_[c].clear();
    }
  }
  rec.stats = std::move(group_stats_);
  group_stats_.assign(opt_.ncols, ZoneStats{});
  groups_.push_back(std::move(rec));
  rows_in_group_ = 0;

  const BlockBackend backend = opt_.backend;
  const std::size_t group = groups_.size() - 1;
  auto code = [coding, backend] {
    TaskPool::shared().run_indexed(coding->cells.size(), [&](std::size_t c) {
      std::string& cells = coding->cells[c];
      const std::string& map = coding->maps[c];
      const BlockCodingGrant grant(block_compress_memory(cells.size() + map.size(), backend));
      coding->blocks[c] = block_compress(cells, map, backend);
      std::string().swap(cells);
    });
  };
  auto deliver = [this, coding, group] {
    GroupRecord& record = groups_[group];
    for (std::string& block : coding->blocks) {
      record.clens.push_back(block.size());
      blocks_ += block;
      std::string().swap(block);
    }
  };
  codings_.start(bytes, std::move(code), std::move(deliver));
}

RowGroupWriter::Result RowGroupWriter::finish() {
  flush_group();
  codings_.drain();
  Result res;
  std::vector<ZoneStats> whole(opt_.ncols);
  for (const auto& g : groups_)
    for (std::size_t c = 0; c < opt_.ncols; ++c) whole[c].merge(g.stats[c]);

  // Rows outside the groups weigh in the column types.
  for (std::size_t c = 0; c < outside_stats_.size(); ++c) whole[c].merge(outside_stats_[c]);

  // A header named by the writer is one whatever follows it. A first row
  // that holds text and no number is the header too, as CSV readers take
  // it, also with empty cells (the unnamed index column a data frame or a
  // statistics package writes first): when some column holds numbers in
  // every later row it cannot be data, and when every column is text
  // nothing tells, and names are what such a line holds. A first row of
  // empty cells alone names nothing. A header alone leaves no rows.
  res.header = header_candidate_ && (opt_.header != TableHeader::Detect || header_filled_);
  if (!header_stats_.empty() && !res.header) {
    for (std::size_t c = 0; c < opt_.ncols; ++c) {
      if (!first_row_outside_) groups_[0].stats[c].merge(header_stats_[c]);
      whole[c].merge(header_stats_[c]);
    }
  }
  res.coltypes.reserve(opt_.ncols);
  for (std::size_t c = 0; c < opt_.ncols; ++c) res.coltypes.push_back(whole[c].column_type());

  std::vector<std::string> blooms;
  std::uint64_t off = 0;
  for (const auto& g : groups_) {
    for (std::size_t c = 0; c < opt_.ncols; ++c) {
      int type = res.coltypes[c];
      IndexEntry e;
      e.off = off;
      e.clen = g.clens[c];
      e.zmin = g.stats[c].zone_min(type);
      e.zmax = g.stats[c].zone_max(type);
      off += e.clen;
      res.index.push_back(std::move(e));
      if (opt_.bloom) blooms.push_back(type == T_TEXT ? g.blooms[c] : std::string());
    }
  }
  if (opt_.bloom) res.bloom = encode_bloom_stream(blooms);
  res.blocks = std::move(blocks_);
  res.n_struct = n_struct_;
  res.nrg = groups_.size();
  return res;
}

}  // namespace qel
