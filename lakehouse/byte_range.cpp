// Parsing of the gateway's Range header.
#include "lakehouse/byte_range.h"

#include <algorithm>
#include <limits>

#include "common/ascii_text.h"

namespace qel {
namespace {

// A base-10 integer of any length, with blanks around it and an optional
// sign. A value beyond 64 bits is held at the nearest 64-bit bound: every
// use compares it with the entity's size, which fits 64 bits, so the bound
// answers exactly as the true value would (an end past the entity is
// clamped, a start beyond it is not satisfiable, a longer suffix is the
// whole entity).
std::int64_t read_number(const std::string& text) {
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && is_ascii_space(text[first])) ++first;
  while (last > first && is_ascii_space(text[last - 1])) --last;
  bool negative = false;
  if (first < last && (text[first] == '+' || text[first] == '-')) negative = text[first++] == '-';
  if (!all_ascii_digits(std::string_view(text).substr(first, last - first)))
    throw InvalidValue("invalid number in Range: '" + text + "'");
  constexpr std::int64_t kBound = std::numeric_limits<std::int64_t>::max();
  std::int64_t magnitude = 0;
  for (std::size_t i = first; i < last; ++i) {
    const int digit = text[i] - '0';
    if (magnitude > (kBound - digit) / 10) {
      magnitude = kBound;
      break;
    }
    magnitude = magnitude * 10 + digit;
  }
  return negative ? -magnitude : magnitude;
}

}  // namespace

std::optional<std::pair<std::int64_t, std::int64_t>> parse_byte_range(const std::optional<std::string>& rng,
                                                                      std::int64_t total) {
  static const std::string prefix = "bytes=";
  if (!rng || rng->compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  const std::string spec = rng->substr(prefix.size());
  const std::size_t dash = spec.find('-');
  const std::string first = dash == std::string::npos ? spec : spec.substr(0, dash);
  const std::string second = dash == std::string::npos ? std::string() : spec.substr(dash + 1);
  std::int64_t start = 0;
  std::int64_t end = 0;
  if (first.empty()) {
    const std::int64_t suffix = read_number(second);
    if (suffix <= 0) throw InvalidValue("suffix length must be positive");
    start = std::max<std::int64_t>(0, total - suffix);
    end = total - 1;
  } else {
    start = read_number(first);
    end = second.empty() ? total - 1 : read_number(second);
  }
  end = std::min(end, total - 1);
  if (start < 0 || start > end || start >= total) throw RangeNotSatisfiable();
  return std::make_pair(start, end);
}

}  // namespace qel
