// Cutting a line into pieces for the log template engine (see line_pieces.h).
#include "codecs/log/line_pieces.h"

#include <algorithm>

#include "common/ascii_text.h"

namespace qel {
namespace {

constexpr std::size_t MAX_DIGITS = 18;
// A quoted text with this many spaces or more is one value (a user agent, a
// message), not a run of words that would each need a slot.
constexpr std::size_t QUOTED_PHRASE_SPACES = 3;

bool has_digit(std::string_view s) { return std::any_of(s.begin(), s.end(), is_ascii_digit); }

// Bytes the encoder itself writes into templates and keys: a line holding
// one is kept verbatim.
bool is_marker(char c) { return c >= '\x01' && c <= '\x04'; }

// Bytes that end a word; they stay in the template as they are.
bool is_separator(char c) {
  static constexpr std::string_view separators = " \t[](){}<>\"',;=:|";
  return separators.find(c) != std::string_view::npos;
}

bool month_at(std::string_view s, std::size_t i) {
  static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (i + 3 > s.size() || (i + 3 < s.size() && is_ascii_letter(s[i + 3]))) return false;
  for (auto m : months)
    if (s.substr(i, 3) == m) return true;
  return false;
}

// End of the date-and-time run starting at `start`: digits, month names,
// date/time punctuation, and spaces that lead to a digit or a zone offset.
std::size_t clock_run_end(std::string_view s, std::size_t start) {
  static constexpr std::string_view punctuation = "-:./,+TZ";
  std::size_t i = start;
  while (i < s.size()) {
    char c = s[i];
    if (is_ascii_digit(c) || punctuation.find(c) != std::string_view::npos) {
      ++i;
    } else if (month_at(s, i)) {
      i += 3;
    } else if (c == ' ') {
      std::size_t j = i;
      while (j < s.size() && s[j] == ' ') ++j;
      bool leads_on = j < s.size() && (is_ascii_digit(s[j]) || ((s[j] == '+' || s[j] == '-') && j + 1 < s.size() &&
                                                          is_ascii_digit(s[j + 1])));
      if (!leads_on) break;
      i = j;
    } else {
      break;
    }
  }
  return i;
}

// A time of day: one or two digits, then ":dd:dd" not followed by a digit.
bool has_time_of_day(std::string_view run) {
  for (std::size_t p = 1; p + 6 <= run.size(); ++p) {
    if (run[p] != ':' || !is_ascii_digit(run[p - 1])) continue;
    if (p >= 3 && is_ascii_digit(run[p - 2]) && is_ascii_digit(run[p - 3])) continue;  // three or more hour digits
    if (!is_ascii_digit(run[p + 1]) || !is_ascii_digit(run[p + 2]) || run[p + 3] != ':' ||
        !is_ascii_digit(run[p + 4]) || !is_ascii_digit(run[p + 5]))
      continue;
    if (p + 6 < run.size() && is_ascii_digit(run[p + 6])) continue;
    return true;
  }
  return false;
}

// The first date-and-time run of a line holding a time of day: its numbers
// go to the clock columns, whose typed coding stores them as differences
// from the line before, so clocks cost almost nothing. Empty when the line
// has none.
std::pair<std::size_t, std::size_t> clock_span(std::string_view line) {
  for (std::size_t start = 0; start < line.size(); ++start) {
    if (start > 0 && is_ascii_alnum(line[start - 1])) continue;
    if (!is_ascii_digit(line[start]) && !month_at(line, start)) continue;
    std::size_t end = clock_run_end(line, start);
    if (has_time_of_day(line.substr(start, end - start))) return {start, end};
    // No later start inside this run can hold a time of day the run lacks.
    start = std::max(start, end - 1);
  }
  return {0, 0};
}

bool match_pattern(std::string_view text, const WildcardPattern& p, PatternMatch& m) {
  m.spans.clear();
  std::size_t pos = text.find(p.parts[0]);
  if (pos == std::string_view::npos) return false;
  m.begin = pos;
  pos += p.parts[0].size();
  for (std::size_t k = 1; k < p.parts.size(); ++k) {
    const std::string& lit = p.parts[k];
    std::size_t end = lit.empty() && k + 1 == p.parts.size() ? text.size() : text.find(lit, pos);
    if (end == std::string_view::npos) return false;
    m.spans.emplace_back(pos, end - pos);
    pos = end + lit.size();
  }
  m.end = pos;
  return true;
}

// Words and separators of text without double quotes.
void cut_plain_words(std::string_view text, std::vector<LinePiece>& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    if (is_separator(text[i])) {
      while (j < text.size() && is_separator(text[j])) ++j;
      out.push_back({LinePiece::LITERAL, text.substr(i, j - i)});
    } else {
      while (j < text.size() && !is_separator(text[j])) ++j;
      out.push_back({LinePiece::WORD, text.substr(i, j - i)});
    }
    i = j;
  }
}

// Quotes pair up from the left; a quoted text is one word when it has no
// space or QUOTED_PHRASE_SPACES of them, else its words are cut as outside.
void cut_words(std::string_view text, std::vector<LinePiece>& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t open = text.find('"', i);
    cut_plain_words(text.substr(i, open == std::string_view::npos ? std::string_view::npos : open - i), out);
    if (open == std::string_view::npos) return;
    out.push_back({LinePiece::LITERAL, text.substr(open, 1)});
    std::size_t close = text.find('"', open + 1);
    if (close == std::string_view::npos) {
      cut_plain_words(text.substr(open + 1), out);
      return;
    }
    std::string_view inner = text.substr(open + 1, close - open - 1);
    std::size_t spaces = static_cast<std::size_t>(std::count(inner.begin(), inner.end(), ' '));
    if (!inner.empty() && (spaces == 0 || spaces >= QUOTED_PHRASE_SPACES)) {
      out.push_back({LinePiece::WORD, inner});
    } else {
      cut_plain_words(inner, out);
    }
    out.push_back({LinePiece::LITERAL, text.substr(close, 1)});
    i = close + 1;
  }
}

void cut_clock(std::string_view run, std::vector<LinePiece>& out) {
  std::size_t i = 0;
  while (i < run.size()) {
    std::size_t j = i;
    bool digits = is_ascii_digit(run[i]);
    while (j < run.size() && is_ascii_digit(run[j]) == digits) ++j;
    // Longer runs of digits stay literal: they would not fit the numbers.
    out.push_back({digits && j - i <= MAX_DIGITS ? LinePiece::CLOCK : LinePiece::LITERAL, run.substr(i, j - i)});
    i = j;
  }
}

// The pieces of text outside the clock: the first matching wildcard
// pattern's texts are values, the rest is cut into words.
void cut_text(std::string_view text, const std::vector<WildcardPattern>& patterns, PatternMatch& m,
              std::vector<LinePiece>& out) {
  for (const auto& p : patterns) {
    if (!match_pattern(text, p, m)) continue;
    cut_words(text.substr(0, m.begin), out);
    std::size_t at = m.begin;
    for (auto [start, len] : m.spans) {
      out.push_back({LinePiece::LITERAL, text.substr(at, start - at)});
      out.push_back({LinePiece::VALUE, text.substr(start, len)});
      at = start + len;
    }
    out.push_back({LinePiece::LITERAL, text.substr(at, m.end - at)});
    cut_words(text.substr(m.end), out);
    return;
  }
  cut_words(text, out);
}

}  // namespace

bool may_stay_in_template(std::string_view word) {
  if (!has_digit(word)) return true;
  std::size_t digits = static_cast<std::size_t>(std::count_if(word.begin(), word.end(), is_ascii_digit));
  return is_ascii_letter(word[0]) && digits <= 2 && word.size() <= 8;
}

LinePlan plan_line(std::string_view line, const std::vector<WildcardPattern>& patterns, PatternMatch& m) {
  LinePlan plan;
  if (std::any_of(line.begin(), line.end(), is_marker)) {
    plan.verbatim = true;
    return plan;
  }
  auto [begin, end] = clock_span(line);
  if (begin == end) {
    cut_text(line, patterns, m, plan.pieces);
    return plan;
  }
  cut_words(line.substr(0, begin), plan.pieces);
  cut_clock(line.substr(begin, end - begin), plan.pieces);
  cut_text(line.substr(end), patterns, m, plan.pieces);
  return plan;
}

}  // namespace qel
