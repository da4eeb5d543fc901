// Rebuilds the input of a queryable table from its streams alone: structured
// rows group by group, tail records put back at their record numbers, line
// ends and the final newline as meta records them. The codec supplies how a
// row's cells become its bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec.h"
#include "core/stream_map.h"
#include "codecs/queryable/queryable_format.h"

namespace qel {

struct RowCells {
  std::vector<std::string_view> cells;  // one per column
  std::vector<bool> quoted;             // per column; empty without quote maps
  std::string_view layout;              // the row's layout number; empty without layout blocks
};

using RowWriter = std::function<void(std::string& out, const RowCells& row)>;

// The stream, or KeyLookup naming it when absent.
const std::string& require_stream(const StreamMap& streams, const std::string& name);

// Splits a block's cells text into exactly `rows` cells, or raises QELError.
std::vector<std::string_view> split_cells(std::string_view text, std::uint64_t rows);

// QELError once the output (or one row group's decoded blocks on top of it)
// would pass `output_limit`.
std::string decode_table(const StreamMap& streams, int kind, const RowWriter& write_row,
                         std::uint64_t output_limit = DECODE_OUTPUT_MAX);

}  // namespace qel
