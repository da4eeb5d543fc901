// Number forms and exact mixed comparisons for queryable cells.
#include "codecs/queryable/cell_values.h"

#include <charconv>
#include <cmath>
#include <string>

#include "common/ascii_text.h"

namespace qel {

std::optional<std::int64_t> parse_int64_cell(std::string_view cell) {
  std::size_t pos = 0;
  bool negative = false;
  if (pos < cell.size() && (cell[pos] == '+' || cell[pos] == '-')) negative = cell[pos++] == '-';
  if (pos >= cell.size()) return std::nullopt;
  std::uint64_t magnitude = 0;
  // The magnitude may go one further for negatives, since |INT64_MIN| is INT64_MAX + 1.
  const std::uint64_t limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
  for (; pos < cell.size(); ++pos) {
    char c = cell[pos];
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checks magnitude * 10 + digit <= limit without overflowing. At magnitude 922337203685477580,
    // the positive bound (limit - 7) / 10 is 922337203685477580, so digit 7 passes. With digit 8
    // the bound is 922337203685477579, so the cell is refused.
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  // INT64_MIN is returned directly because its magnitude does not fit in int64_t and cannot be
  // negated there.
  if (negative) return magnitude == 9223372036854775808ULL ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

namespace {

}  // namespace

std::optional<double> parse_decimal_cell(std::string_view cell) {
  std::size_t pos = 0;
  bool negative = false;
  if (pos < cell.size() && (cell[pos] == '+' || cell[pos] == '-')) negative = cell[pos++] == '-';
  std::string_view rest = cell.substr(pos);
  if (ascii_iequals(rest, "inf") || ascii_iequals(rest, "infinity"))
    return negative ? -HUGE_VAL : HUGE_VAL;
  if (ascii_iequals(rest, "nan")) return std::nan("");
  std::size_t p = 0, int_digits = 0, frac_digits = 0;
  while (p < rest.size() && is_ascii_digit(rest[p])) ++p, ++int_digits;
  if (p < rest.size() && rest[p] == '.') {
    ++p;
    while (p < rest.size() && is_ascii_digit(rest[p])) ++p, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (p < rest.size() && (rest[p] == 'e' || rest[p] == 'E')) {
    ++p;
    if (p < rest.size() && (rest[p] == '+' || rest[p] == '-')) ++p;
    std::size_t exp_digits = 0;
    while (p < rest.size() && is_ascii_digit(rest[p])) ++p, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (p != rest.size()) return std::nullopt;
  double value = 0.0;
  // from_chars does not take a leading '+', which is why the sign was stripped earlier and is
  // applied at the end.
  auto res = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone on overflow/underflow: fall back to strtod's answer.
    value = std::strtod(std::string(rest).c_str(), nullptr);
  } else if (res.ec != std::errc() || res.ptr != rest.data() + rest.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

bool plain_int_text(std::string_view cell) {
  std::string_view digits = !cell.empty() && cell[0] == '-' ? cell.substr(1) : cell;
  // Refuses "-0" because the digits are shorter than the cell and start with 0. Also refuses
  // "007". A lone "0" passes.
  if (digits.empty() || (digits[0] == '0' && (digits.size() > 1 || digits.size() < cell.size()))) return false;
  for (char c : digits)
    if (!is_ascii_digit(c)) return false;
  return true;
}

bool plain_decimal_text(std::string_view cell) {
  std::string_view rest = !cell.empty() && cell[0] == '-' ? cell.substr(1) : cell;
  // Refuses a lone "-", a "-+" prefix and a leading "+".
  if (rest.empty() || rest[0] == '+') return false;
  // "0.5" passes, while "007.5" and "-01" are refused.
  if (rest.size() > 1 && rest[0] == '0' && is_ascii_digit(rest[1])) return false;
  // Digits alone that overflow the integers are identifiers, not doubles.
  bool digits_only = true;
  for (char c : rest) digits_only = digits_only && is_ascii_digit(c);
  // "1.5" passes because it holds a non-digit. "12345678901234567890" is digits alone and beyond
  // int64, so it is refused.
  return !digits_only || parse_int64_cell(cell).has_value();
}

}  // namespace qel
