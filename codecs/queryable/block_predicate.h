// A predicate over the cells of one column block, read from the block's
// model rather than from its cells written out: an enumeration value (a
// shape without numbers) is judged once for all its cells, and a number
// cell of a numeric column is compared as the integer it is stored as.
// Only cells of other shapes, and text cells, are written out to be judged.
// The answer is the one ColumnPredicate::matches gives on every cell.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/queryable/block_codec.h"
#include "codecs/queryable/column_predicate.h"

namespace qel {

// How stored cells read: as they are (qcolumnar) or as JSON value tokens.
enum class CellForm { Raw, JsonToken };

// A stored cell as a query sees it; `scratch` holds unescaped JSON text.
std::optional<std::string_view> query_cell(std::string_view stored, CellForm form, std::string& scratch);

// Clears match[r] for every row r whose cell does not match, the block
// holding `rows` cells (QELError otherwise, before anything is sized by
// `rows`). An empty `match` is first set to one per row, except zero for the
// first `header_rows` (a header row, about which no predicate is asked).
void match_block(const ColumnPredicate& predicate, const BlockPayload& payload, CellForm form, std::uint64_t rows,
                 std::uint64_t header_rows, std::vector<char>& match);

// The same over cells already written out (`cells`, one per row).
void match_cells(const ColumnPredicate& predicate, const std::vector<std::string_view>& cells, CellForm form,
                 std::uint64_t header_rows, std::vector<char>& match);

}  // namespace qel
