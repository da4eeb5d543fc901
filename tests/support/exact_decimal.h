// Numbers compared by their exact decimal value, written for tests apart
// from the engine's own reading: a text becomes whole digits and a scale,
// and two numbers are brought to one scale and compared as whole numbers.
#pragma once

#include <algorithm>
#include <optional>
#include <regex>
#include <string>

namespace qel::testing_support {

// value = digits / 10^scale, or an infinity, or not-a-number.
struct Decimal {
  bool nan = false;
  int infinity = 0;  // -1, 0, +1
  bool negative = false;
  std::string digits = "0";
  long scale = 0;
};

// [+-]digits[.digits][e[+-]digits], .digits, inf, infinity, nan (any letter
// case), with blanks and tabs around it; nullopt for anything else.
inline std::optional<Decimal> decimal_of(std::string s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.erase(0, 1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  static const std::regex form("([+-]?)([0-9]*)(?:\\.([0-9]*))?(?:[eE]([+-]?[0-9]+))?");
  static const std::regex words("([+-]?)(inf|infinity|nan)", std::regex::icase);
  std::smatch m;
  Decimal d;
  if (std::regex_match(s, m, words)) {
    if (m[2].length() == 3 && (m[2].str()[0] == 'n' || m[2].str()[0] == 'N'))
      d.nan = true;
    else
      d.infinity = m[1] == "-" ? -1 : 1;
    return d;
  }
  if (!std::regex_match(s, m, form) || (m[2].length() == 0 && m[3].length() == 0)) return std::nullopt;
  d.negative = m[1] == "-";
  d.digits = m[2].str() + m[3].str();
  d.scale = static_cast<long>(m[3].length()) - (m[4].matched ? std::stol(m[4].str()) : 0);
  if (d.scale < 0) d.digits += std::string(static_cast<std::size_t>(-d.scale), '0'), d.scale = 0;
  return d;
}

// -1, 0, 1; nullopt with not-a-number.
inline std::optional<int> compare(const Decimal& a, const Decimal& b) {
  if (a.nan || b.nan) return std::nullopt;
  if (a.infinity || b.infinity) return a.infinity == b.infinity ? 0 : (a.infinity < b.infinity ? -1 : 1);
  const long scale = std::max(a.scale, b.scale);
  auto whole = [&](const Decimal& d) {
    std::string w = d.digits + std::string(static_cast<std::size_t>(scale - d.scale), '0');
    w.erase(0, std::min(w.find_first_not_of('0'), w.size()));
    return w;
  };
  const std::string x = whole(a), y = whole(b);
  const int sx = x.empty() ? 0 : (a.negative ? -1 : 1), sy = y.empty() ? 0 : (b.negative ? -1 : 1);
  if (sx != sy) return sx < sy ? -1 : 1;
  const int magnitude = x.size() != y.size() ? (x.size() < y.size() ? -1 : 1) : (x < y ? -1 : (x == y ? 0 : 1));
  return sx < 0 ? -magnitude : magnitude;
}

}  // namespace qel::testing_support
