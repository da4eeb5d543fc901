// How a queryable cell reads as a number: the integer and decimal forms that
// decide a column's type, and exact comparisons between 64-bit integers and
// doubles (no rounding of the integer through a double).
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

// A number as a predicate bound: either an exact integer or a double.
struct Number {
  bool is_int = true;
  std::int64_t i = 0;
  double d = 0.0;
  static Number of_int(std::int64_t v) { return {true, v, 0.0}; }
  static Number of_double(double v) { return {false, 0, v}; }
};

// -1, 0 or 1; nullopt when either side is not-a-number.
std::optional<int> compare_numbers(const Number& a, const Number& b);

}  // namespace qel
