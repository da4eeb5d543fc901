// Exact decimal numbers for predicate bounds and decimal cells.
#include "codecs/queryable/exact_number.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "codecs/queryable/cell_values.h"
#include "common/ascii_text.h"

namespace qel {

namespace {

// Keeps `v * 10 + 9` below the int64 maximum while it accumulates, and keeps point_ arithmetic in
// range for absurd exponents.
constexpr std::int64_t kExponentLimit = 1000000000000000;  // 10^15

// The exponent's digits as a number, saturated at kExponentLimit.
std::int64_t exponent_value(std::string_view digits) {
  // The digits were already accepted by parse_decimal_cell. "00012" gives 12, and a longer string
  // saturates at 10^15.
  std::int64_t v = 0;
  for (char c : digits) {
    v = v * 10 + (c - '0');
    if (v > kExponentLimit) return kExponentLimit;
  }
  return v;
}

}  // namespace

// Stores the significant digits, with no leading or trailing zeros, and point_ such that the value
// is 0.digits × 10^point_. For example, "-012.340e2" gives all = "012340" with int_digits 3, first
// 1 and last 4. That makes digits "1234" and point 3 - 1 + 2 = 4, which is 1234, negative.
std::optional<ExactNumber> ExactNumber::parse(std::string_view text) {
  // The grammar and the nearest double are those of a decimal cell.
  const std::optional<double> nearest = parse_decimal_cell(text);
  if (!nearest) return std::nullopt;
  ExactNumber n;
  n.nearest_ = *nearest;
  std::size_t p = 0;
  if (p < text.size() && (text[p] == '+' || text[p] == '-')) n.negative_ = text[p++] == '-';
  // After the sign, a letter with a NaN nearest value marks NaN. A letter otherwise marks an
  // infinity, since the grammar has already accepted the text.
  if (std::isnan(*nearest) && p < text.size() && !is_ascii_digit(text[p]) && text[p] != '.') {
    n.kind_ = Kind::NaN;
    return n;
  }
  if (p < text.size() && !is_ascii_digit(text[p]) && text[p] != '.') {
    n.kind_ = Kind::Infinite;  // inf or infinity
    return n;
  }
  std::string all;
  std::int64_t int_digits = 0;
  while (p < text.size() && is_ascii_digit(text[p])) all += text[p++], ++int_digits;
  if (p < text.size() && text[p] == '.') {
    ++p;
    while (p < text.size() && is_ascii_digit(text[p])) all += text[p++];
  }
  std::int64_t exponent = 0;
  if (p < text.size() && (text[p] == 'e' || text[p] == 'E')) {
    ++p;
    bool negative_exponent = false;
    if (p < text.size() && (text[p] == '+' || text[p] == '-')) negative_exponent = text[p++] == '-';
    exponent = exponent_value(text.substr(p));
    if (negative_exponent) exponent = -exponent;
  }
  std::size_t first = all.find_first_not_of('0');
  // Zero keeps empty digits and may carry a negative sign, but sign() reports 0 for it, so -0
  // compares equal to 0.
  if (first == std::string::npos) return n;  // zero
  std::size_t last = all.find_last_not_of('0');
  n.digits_ = all.substr(first, last + 1 - first);
  n.point_ = int_digits - static_cast<std::int64_t>(first) + exponent;
  return n;
}

// point_ is the count of decimal digits, and trailing zeros are trimmed. 1200 gives digits "12"
// and point 4.
ExactNumber ExactNumber::of_uint(std::uint64_t value) {
  ExactNumber n;
  n.nearest_ = static_cast<double>(value);
  if (value == 0) return n;
  std::string text = std::to_string(value);
  n.point_ = static_cast<std::int64_t>(text.size());
  text.erase(text.find_last_not_of('0') + 1);
  n.digits_ = std::move(text);
  return n;
}

ExactNumber ExactNumber::of_int(std::int64_t value) {
  // Negating through unsigned arithmetic gives INT64_MIN a magnitude of 2^63 without signed
  // overflow.
  const std::uint64_t magnitude =
      value < 0 ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value);
  ExactNumber n = of_uint(magnitude);
  n.negative_ = value < 0;
  n.nearest_ = static_cast<double>(value);
  return n;
}

ExactNumber ExactNumber::of_double(double value) {
  ExactNumber n;
  n.nearest_ = value;
  // signbit keeps the sign of -0.0 and of signed infinities.
  n.negative_ = std::signbit(value);
  if (std::isnan(value)) {
    n.kind_ = Kind::NaN;
  } else if (std::isinf(value)) {
    n.kind_ = Kind::Infinite;
  } else if (value != 0.0) {
    // A double has at most 767 significant digits, all of which a
    // precision this large prints exactly.
    char text[1100];
    // Writes the double's exact decimal expansion and reads it back through parse, so the digits
    // are exact, not rounded.
    auto res = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific, 800);
    n = *parse(std::string_view(text, static_cast<std::size_t>(res.ptr - text)));
    n.nearest_ = value;
  }
  return n;
}

int ExactNumber::sign() const {
  // Only a finite zero reports 0. NaN reports ±1, but compare rules NaN out before using the sign.
  if (kind_ == Kind::Finite && digits_.empty()) return 0;
  return negative_ ? -1 : 1;
}

std::optional<int> ExactNumber::compare(const ExactNumber& other) const {
  if (is_nan() || other.is_nan()) return std::nullopt;
  const int a = sign(), b = other.sign();
  if (a != b) return a < b ? -1 : 1;
  if (a == 0) return 0;
  // Same sign: compare the magnitudes, then turn the answer for negatives.
  int magnitude = 0;
  // Two infinities of the same sign compare equal.
  if (kind_ == Kind::Infinite || other.kind_ == Kind::Infinite) {
    magnitude = (kind_ == Kind::Infinite) - (other.kind_ == Kind::Infinite);
  } else if (point_ != other.point_) {
    magnitude = point_ < other.point_ ? -1 : 1;
  } else {
    // At an equal point_, the digit strings are aligned, so comparing them as text orders the
    // values. "12" < "125" matches 12 < 12.5.
    const int c = digits_.compare(other.digits_);
    magnitude = c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return a < 0 ? -magnitude : magnitude;
}

std::optional<std::uint64_t> ExactNumber::scaled_magnitude(int scale, bool round_up) const {
  if (digits_.empty()) return 0;
  const std::int64_t whole = point_ + scale;  // digits before the decimal point
  // Twenty digits still fit the 128-bit accumulator. Whether the result fits 64 bits is checked
  // below.
  if (whole > 20) return std::nullopt;        // at least 10^20
  unsigned __int128 m = 0;
  for (std::int64_t k = 0; k < whole; ++k)
    m = m * 10 + static_cast<unsigned>(k < static_cast<std::int64_t>(digits_.size()) ? digits_[static_cast<std::size_t>(k)] - '0' : 0);
  const bool fraction = static_cast<std::int64_t>(digits_.size()) > (whole < 0 ? 0 : whole);
  if (round_up && fraction) m += 1;
  if (m > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return static_cast<std::uint64_t>(m);
}

std::optional<std::int64_t> ExactNumber::scaled_ceil(int scale) const {
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (is_nan()) return std::nullopt;
  // +inf has no int64 at or above it, and -inf takes the least int64.
  if (kind_ == Kind::Infinite) return negative_ ? std::optional<std::int64_t>(INT64_MIN) : std::nullopt;
  if (!negative_ || digits_.empty()) {
    auto m = scaled_magnitude(scale, true);
    if (!m || *m > kMax) return std::nullopt;
    return static_cast<std::int64_t>(*m);
  }
  // For a negative value, the magnitude is truncated and then negated. -12.34 at scale 1 gives 123
  // and then -123, the ceiling of -123.4.
  auto m = scaled_magnitude(scale, false);  // ceil(-x) = -floor(x)
  // A value below INT64_MIN lies under every int64, so the least one serves as its ceiling.
  if (!m || *m > kMax + 1) return INT64_MIN;
  // Negates through unsigned arithmetic, so a magnitude of 2^63 becomes INT64_MIN.
  return static_cast<std::int64_t>(~*m + 1);
}

std::optional<std::int64_t> ExactNumber::scaled_floor(int scale) const {
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (is_nan()) return std::nullopt;
  // -inf has no int64 at or below it, and +inf takes the greatest int64.
  if (kind_ == Kind::Infinite) return negative_ ? std::nullopt : std::optional<std::int64_t>(INT64_MAX);
  if (!negative_ || digits_.empty()) {
    auto m = scaled_magnitude(scale, false);
    // A value above INT64_MAX lies above every int64, so the greatest one serves as its floor.
    if (!m || *m > kMax) return INT64_MAX;
    return static_cast<std::int64_t>(*m);
  }
  auto m = scaled_magnitude(scale, true);  // floor(-x) = -ceil(x)
  // A magnitude beyond 2^63 means no int64 lies at or below the value.
  if (!m || *m > kMax + 1) return std::nullopt;
  return static_cast<std::int64_t>(~*m + 1);
}

}  // namespace qel
