// Parsing of the gateway's Range header.
#include "lakehouse/byte_range.h"

#include <algorithm>
#include <charconv>

namespace qel {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A base-10 integer with blanks around it and an optional sign.
std::int64_t read_number(const std::string& text) {
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && is_blank(text[first])) ++first;
  while (last > first && is_blank(text[last - 1])) --last;
  std::string digits = text.substr(first, last - first);
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.erase(0, 1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw InvalidValue("invalid number in Range: '" + text + "'");
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size())
    throw InvalidValue("number out of range in Range: '" + text + "'");
  return negative ? -value : value;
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
