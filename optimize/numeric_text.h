// Comma-separated numeric text as a column: every field a real number
// (blanks around it allowed), "#" starts a comment to the end of the line,
// blank lines are skipped, every line holds the same number of fields. The
// numbers are truncated toward zero (value_conversion.h) and taken line
// after line, field after field. Also the column written back as text: one
// decimal per line, each ending with a line feed.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "optimize/difference_transforms.h"

namespace qel::optimize {

// InvalidValue naming the line and field of anything that is not a number,
// or of a line whose field count differs from the first.
Column parse_numeric_text(std::string_view text);

// A real number as Python's float() reads one: blanks around it, an optional
// sign, digits with point and exponent, or inf / infinity / nan. nullopt
// for anything else.
std::optional<double> parse_real(std::string_view text);

std::string column_as_text(std::span<const std::int64_t> column);

}  // namespace qel::optimize
