// How a queryable cell reads as a number: the integer and decimal forms that
// decide a column's type and its zone bounds (exact comparisons live in
// exact_number.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qel {

// [+-]?digits within the signed 64-bit range; nothing else (no blanks).
std::optional<std::int64_t> parse_int64_cell(std::string_view cell);

// [+-]? then digits with an optional fraction, or a fraction alone, then an
// optional exponent; or inf, infinity, nan in any letter case. No blanks.
std::optional<double> parse_decimal_cell(std::string_view cell);

// Whether a cell that parses as a number may type its column numeric: the
// number must read back as the same text apart from float rounding, so no
// "+" sign and no leading zero before another digit ("+4420", "007", "01234"
// are identifiers and stay text), for integers no "-0", and for decimals no
// run of digits alone beyond the 64-bit integers (long ids, not doubles).
bool plain_int_text(std::string_view cell);
bool plain_decimal_text(std::string_view cell);

}  // namespace qel
