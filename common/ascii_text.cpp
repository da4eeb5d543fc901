// ASCII classes, case and trimming (see ascii_text.h).
#include "common/ascii_text.h"

namespace qel {
namespace {

// Maps only A-Z; every other byte, 0x80 and above included, passes unchanged, so results never
// depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// When every byte is a blank, find gives npos and the result is the empty view at the text's end:
// "  " gives "".
std::string_view trim_front(std::string_view text, std::string_view blanks) {
  const std::size_t first = text.find_first_not_of(blanks);
  return text.substr(first == std::string_view::npos ? text.size() : first);
}

// last + 1 keeps the final non-blank byte; npos (empty or all blanks) gives an empty view.
std::string_view trim_back(std::string_view text, std::string_view blanks) {
  const std::size_t last = text.find_last_not_of(blanks);
  return text.substr(0, last == std::string_view::npos ? 0 : last + 1);
}

std::string_view trim(std::string_view text, std::string_view blanks) {
  return trim_back(trim_front(text, blanks), blanks);
}

bool all_ascii_digits(std::string_view text) {
  // Empty text is refused, so "" never passes as a number.
  if (text.empty()) return false;
  for (char c : text)
    if (!is_ascii_digit(c)) return false;
  return true;
}

std::string ascii_lower(std::string s) {
  for (auto& c : s) c = lower(c);
  return s;
}

std::string ascii_upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Sizes are compared first, so the loop never reads past the end of b.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace qel
