// Writes structured rows into row groups of per-column blocks: holds one
// group of cells at a time, compresses each column's cells when the group is
// full, and settles column types, zone bounds, the header flag and bloom
// filters when the table ends. Blocks go group-major, column-minor. A full
// group's blocks are coded on the shared task pool while the next group is
// read; they land in the blocks in group order whatever the thread count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "codecs/queryable/block_codec.h"
#include "common/task_window.h"
#include "core/codec.h"
#include "codecs/queryable/block_coding_budget.h"
#include "codecs/queryable/queryable_format.h"
#include "codecs/queryable/zone_stats.h"

namespace qel {

class RowGroupWriter {
 public:
  struct Options {
    std::size_t ncols = 0;
    std::uint64_t rg = 1;
    BlockBackend backend = BlockBackend::Auto;
    bool bloom = false;
    // qcolumnar: what the first row is (Detect: a header by the header rule).
    TableHeader header = TableHeader::None;
    bool quote_maps = false;     // qcolumnar with quote-aware parsing
  };
  struct Result {
    std::string blocks;
    std::vector<IndexEntry> index;
    std::vector<int> coltypes;
    std::string bloom;  // empty unless asked for
    bool header = false;  // the first row (row 0, or the one outside the groups) is a header
    std::uint64_t n_struct = 0, nrg = 0;
  };

  explicit RowGroupWriter(const Options& options);

  // `stored`: the cells as they go into the blocks. `query`: the cells as a
  // query sees them (absent for a JSON null); nullptr means the same as
  // stored. `quoted`: per cell, whether it was written in quotes.
  void add_row(const std::vector<std::string_view>& stored,
               const std::vector<std::optional<std::string_view>>* query = nullptr,
               const std::vector<bool>* quoted = nullptr);
  // A row kept outside the groups (a record left to the tail, which queries
  // still answer): its cells, as a query sees them, weigh in the column types
  // but in no zone.
  void add_row_outside_groups(const std::vector<std::optional<std::string_view>>& query);
  // The table's first row, kept outside the groups: a row as above, or, as
  // Options::header says, the header (Result::header). Before any other row.
  void add_first_row_outside_groups(const std::vector<std::optional<std::string_view>>& query);
  Result finish();

 private:
  void flush_group();
  // Weighs a cell of the first row for the header rule: a number (or an
  // absent cell) rules a header out, unless the writer said what the first
  // row is.
  void note_header_cell(std::optional<std::string_view> cell);

  Options opt_;
  std::vector<std::string> cells_;                   // per column: cells joined by "\n"
  std::vector<std::string> quote_bits_;              // per column: bitmap of quoted cells
  std::vector<bool> any_quoted_;
  std::vector<ZoneStats> group_stats_;               // current group
  std::vector<std::unordered_set<std::uint64_t>> group_hashes_;
  std::uint64_t rows_in_group_ = 0;

  struct GroupRecord {
    std::vector<std::uint64_t> clens;
    std::vector<ZoneStats> stats;
    std::vector<std::string> blooms;
  };
  std::vector<GroupRecord> groups_;
  std::string blocks_;
  // Declared after everything its deliveries write to, so that codings still
  // running are waited for before those go away.
  TaskWindow codings_;
  std::uint64_t n_struct_ = 0;
  std::vector<ZoneStats> header_stats_;   // the first row on its own, when it may be or is a header
  std::vector<ZoneStats> outside_stats_;  // rows kept outside the groups
  std::uint64_t outside_rows_ = 0;        // the first one included
  bool header_candidate_ = false;         // no cell of the first row rules out a header
  bool header_filled_ = false;            // some cell of the first row holds text
  bool first_row_outside_ = false;
};

}  // namespace qel
