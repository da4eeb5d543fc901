// Predicates judged on a block's model: once per enumeration value, numbers
// as integers, the other cells written out one by one.
#include "codecs/queryable/block_predicate.h"

#include "common/errors.h"
#include "core/typed_columns.h"
#include "codecs/queryable/json_tokens.h"
#include "codecs/queryable/table_decoder.h"

namespace qel {

namespace {

// How the cells of one shape are judged.
enum class ShapeKind : unsigned char {
  Constant,  // no numbers: every cell of the shape is the same text
  Number,    // one number and nothing around it: [-]digits[.digits]
  Other,     // written out and judged cell by cell
};

ShapeKind kind_of(const Shape& shape) {
  if (shape.fields() == 0) return ShapeKind::Constant;
  if (shape.fields() == 1 && shape.literals[0].empty() && shape.literals[1].empty()) return ShapeKind::Number;
  return ShapeKind::Other;
}

// A number that writes out as plain digits with at most 18 in all, so its
// value at its scale is the cell's value (wider or padded forms are written
// out instead, which also checks them).
bool plain_number(const ShapeNumber& n) {
  constexpr std::int64_t kLimit = 1000000000000000000;  // 10^18
  return n.width == 0 && n.scale <= 17 && n.value > -kLimit && n.value < kLimit;
}

void start_match(std::vector<char>& match, std::uint64_t rows, std::uint64_t header_rows) {
  if (!match.empty()) return;
  match.assign(static_cast<std::size_t>(rows), 1);
  for (std::uint64_t r = 0; r < header_rows && r < rows; ++r) match[static_cast<std::size_t>(r)] = 0;
}

}  // namespace

std::optional<std::string_view> query_cell(std::string_view stored, CellForm form, std::string& scratch) {
  if (form == CellForm::Raw) return stored;
  return json_query_cell(stored, scratch);
}

void match_cells(const ColumnPredicate& predicate, const std::vector<std::string_view>& cells, CellForm form,
                 std::uint64_t header_rows, std::vector<char>& match) {
  start_match(match, cells.size(), header_rows);
  std::string scratch;
  for (std::size_t r = 0; r < cells.size(); ++r)
    if (match[r] && !predicate.matches(query_cell(cells[r], form, scratch))) match[r] = 0;
}

void match_block(const ColumnPredicate& predicate, const BlockPayload& payload, CellForm form, std::uint64_t rows,
                 std::uint64_t header_rows, std::vector<char>& match) {
  if (!payload.modeled) {
    match_cells(predicate, split_cells(payload.data, rows), form, header_rows, match);
    return;
  }
  const StreamMap streams = modeled_streams(payload.data);
  TypedColumnsReader column(streams);
  if (column.columns() != 1) throw QELError("corrupt block (not one column of cells)");
  if (column.cells(0) != rows) throw QELError("corrupt block (cell count differs from the row count)");
  start_match(match, rows, header_rows);

  const std::size_t shapes = column.shape_count(0);
  std::vector<ShapeKind> kinds(shapes + 1, ShapeKind::Other);
  for (std::size_t s = 1; s <= shapes; ++s) kinds[s] = kind_of(column.shape(0, s));
  // Verdicts of constant shapes, per shape and quoting: -1 not judged yet.
  std::vector<signed char> verdicts(2 * (shapes + 1), -1);
  std::string scratch;
  auto judge = [&](const TypedColumnsReader::CellParts& parts) {
    return predicate.matches(query_cell(column.write(0, parts), form, scratch));
  };
  // An enumeration: its values judged once each, then only their codes read.
  std::vector<std::uint32_t> codes;
  if (column.take_enumeration(0, codes)) {
    for (std::size_t r = 0; r < codes.size(); ++r) {
      if (!match[r]) continue;
      signed char& v = verdicts[codes[r]];
      if (v < 0) {
        TypedColumnsReader::CellParts parts;
        parts.shape = codes[r] / 2;
        parts.quoted = codes[r] % 2 == 1;
        v = judge(parts) ? 1 : 0;
      }
      if (v == 0) match[r] = 0;
    }
    column.expect_consumed();
    return;
  }
  const bool numeric = predicate.numeric();
  for (std::size_t r = 0; r < rows; ++r) {
    const TypedColumnsReader::CellParts parts = column.next_parts(0);
    if (!match[r]) continue;
    bool ok = false;
    switch (parts.shape == 0 ? ShapeKind::Other : kinds[parts.shape]) {
      case ShapeKind::Constant: {
        signed char& v = verdicts[2 * parts.shape + (parts.quoted ? 1 : 0)];
        if (v < 0) v = judge(parts) ? 1 : 0;
        ok = v == 1;
        break;
      }
      case ShapeKind::Number:
        if (numeric && !parts.quoted && plain_number(parts.numbers[0]) &&
            (predicate.type() != T_INT || parts.numbers[0].scale == 0))
          ok = predicate.matches_scaled(parts.numbers[0].value, parts.numbers[0].scale);
        else
          ok = judge(parts);
        break;
      case ShapeKind::Other:
        ok = judge(parts);
        break;
    }
    if (!ok) match[r] = 0;
  }
  column.expect_consumed();
}

}  // namespace qel
