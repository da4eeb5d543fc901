// Column numbers written as text (see column_text.h).
#include "codecs/queryable/column_text.h"

#include <algorithm>

#include "codecs/queryable/cell_values.h"
#include "common/ascii_text.h"
#include "common/errors.h"
#include "common/printed_forms.h"

namespace qel {

ColumnText read_column_text(const std::string& text) {
  // Counts leading dashes. When text is all dashes, find_first_not_of gives npos and min clamps it
  // to the size. "-12" has one dash, then digits.
  const std::size_t dashes = std::min(text.find_first_not_of('-'), text.size());
  if (!all_ascii_digits(std::string_view(text).substr(dashes))) return {ColumnText::name};
  // Two or more dashes before digits, as in "--2", cannot be an int64 literal.
  if (dashes > 1) throw InvalidValue("invalid literal for int() with base 10: " + repr_text(text));
  const auto value = parse_int64_cell(text);
  // Digits beyond int64, such as "99999999999999999999", are reported rather than parsed.
  if (!value) return {ColumnText::too_large};
  return {ColumnText::number, *value};
}

}  // namespace qel
