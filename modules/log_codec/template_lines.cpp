// Template engine of the log-like line codecs (see template_lines.h).
#include "modules/log_codec/template_lines.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <unordered_map>

#include "core/byte_reader.h"
#include "core/component.h"
#include "core/templated_lines.h"
#include "core/varint.h"
#include "modules/log_codec/value_columns.h"

namespace qel {
namespace {

constexpr char FIXED = '\x02';  // a clock number zero-padded to the width byte that follows
constexpr char SLOT = '\x03';   // the next value of this slot's column
constexpr std::size_t MAX_DIGITS = 18;
constexpr std::uint64_t NUMBER_LIMIT = 1000000000000000000ULL;  // 10^18
constexpr std::uint8_t FORMAT_VERSION = 3;
// Values of a long line past this many stay together, in line order.
constexpr std::size_t SLOTS_PER_TEMPLATE = 16;
constexpr std::size_t CONTEXT_BYTES = 8;
// A template used by fewer lines than this costs more in the dictionary and
// its columns than the line costs kept whole beside its neighbours.
constexpr std::uint64_t TEMPLATE_USES_MIN = 3;
// A word stays in the templates when at least this share of the lines
// (one in KEEP_WORD_SHARE) holds it, and at least twice.
constexpr std::uint64_t KEEP_WORD_SHARE = 30;
// A quoted text with this many spaces or more is one value (a user agent, a
// message), not a run of words that would each need a slot.
constexpr std::size_t QUOTED_PHRASE_SPACES = 3;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_digit(c) || is_letter(c); }

bool has_digit(std::string_view s) { return std::any_of(s.begin(), s.end(), is_digit); }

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
  if (i + 3 > s.size() || (i + 3 < s.size() && is_letter(s[i + 3]))) return false;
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
    if (is_digit(c) || punctuation.find(c) != std::string_view::npos) {
      ++i;
    } else if (month_at(s, i)) {
      i += 3;
    } else if (c == ' ') {
      std::size_t j = i;
      while (j < s.size() && s[j] == ' ') ++j;
      bool leads_on = j < s.size() && (is_digit(s[j]) || ((s[j] == '+' || s[j] == '-') && j + 1 < s.size() &&
                                                          is_digit(s[j + 1])));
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
    if (run[p] != ':' || !is_digit(run[p - 1])) continue;
    if (p >= 3 && is_digit(run[p - 2]) && is_digit(run[p - 3])) continue;  // three or more hour digits
    if (!is_digit(run[p + 1]) || !is_digit(run[p + 2]) || run[p + 3] != ':' || !is_digit(run[p + 4]) ||
        !is_digit(run[p + 5]))
      continue;
    if (p + 6 < run.size() && is_digit(run[p + 6])) continue;
    return true;
  }
  return false;
}

// The first date-and-time run of a line holding a time of day: its numbers
// are coded as differences from the line before, so clocks cost almost
// nothing. Empty when the line has none.
std::pair<std::size_t, std::size_t> clock_span(std::string_view line) {
  for (std::size_t start = 0; start < line.size(); ++start) {
    if (start > 0 && is_alnum(line[start - 1])) continue;
    if (!is_digit(line[start]) && !month_at(line, start)) continue;
    std::size_t end = clock_run_end(line, start);
    if (has_time_of_day(line.substr(start, end - start))) return {start, end};
    // No later start inside this run can hold a time of day the run lacks.
    start = std::max(start, end - 1);
  }
  return {0, 0};
}

// Where the first matching pattern's literal parts sit in `text`: the
// matched region [begin, end) and the wildcard spans inside it.
struct PatternMatch {
  std::size_t begin = 0, end = 0;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
};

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

// One piece of a line: literal template text, a clock number, a word whose
// fate the word counts decide, or a value that always leaves the template.
struct Piece {
  enum Kind : std::uint8_t { LITERAL, CLOCK, WORD, VALUE } kind;
  std::string_view text;
};

void cut_words(std::string_view text, std::vector<Piece>& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '"') {
      std::size_t close = text.find('"', i + 1);
      if (close != std::string_view::npos && close > i + 1) {
        std::string_view inner = text.substr(i + 1, close - i - 1);
        std::size_t spaces = static_cast<std::size_t>(std::count(inner.begin(), inner.end(), ' '));
        if (spaces == 0 || spaces >= QUOTED_PHRASE_SPACES) {
          out.push_back({Piece::LITERAL, text.substr(i, 1)});
          out.push_back({Piece::WORD, inner});
          out.push_back({Piece::LITERAL, text.substr(close, 1)});
          i = close + 1;
          continue;
        }
      }
      out.push_back({Piece::LITERAL, text.substr(i, 1)});
      ++i;
      continue;
    }
    std::size_t j = i;
    if (is_separator(text[i])) {
      while (j < text.size() && is_separator(text[j]) && text[j] != '"') ++j;
      out.push_back({Piece::LITERAL, text.substr(i, j - i)});
    } else {
      while (j < text.size() && !is_separator(text[j])) ++j;
      out.push_back({Piece::WORD, text.substr(i, j - i)});
    }
    i = j;
  }
}

void cut_clock(std::string_view run, std::vector<Piece>& out) {
  std::size_t i = 0;
  while (i < run.size()) {
    std::size_t j = i;
    bool digits = is_digit(run[i]);
    while (j < run.size() && is_digit(run[j]) == digits) ++j;
    // Longer runs of digits stay literal: they would not fit the numbers.
    out.push_back({digits && j - i <= MAX_DIGITS ? Piece::CLOCK : Piece::LITERAL, run.substr(i, j - i)});
    i = j;
  }
}

// The pieces of text outside the clock: the first matching wildcard
// pattern's texts are values, the rest is cut into words.
void cut_text(std::string_view text, const std::vector<WildcardPattern>& patterns, PatternMatch& m,
              std::vector<Piece>& out) {
  for (const auto& p : patterns) {
    if (!match_pattern(text, p, m)) continue;
    cut_words(text.substr(0, m.begin), out);
    std::size_t at = m.begin;
    for (auto [start, len] : m.spans) {
      out.push_back({Piece::LITERAL, text.substr(at, start - at)});
      out.push_back({Piece::VALUE, text.substr(start, len)});
      at = start + len;
    }
    out.push_back({Piece::LITERAL, text.substr(at, m.end - at)});
    cut_words(text.substr(m.end), out);
    return;
  }
  cut_words(text, out);
}

// The column of a value: chosen by the template text just before it (up to
// CONTEXT_BYTES), so that the addresses after "from " or the users after
// "user " share a column whatever the line's template. Values of a long line
// past SLOTS_PER_TEMPLATE stay together in one column of their template.
// Columns are numbered by first use, in line order, so encoder and decoder
// agree; past the cap all share the last one.
class ColumnNumbering {
 public:
  std::size_t of(std::uint64_t tid, std::size_t slot, std::string_view tmpl_before) {
    std::string key;
    if (slot >= SLOTS_PER_TEMPLATE) {
      key = '\x01' + std::to_string(tid);  // no template text holds 0x01
    } else {
      key = tmpl_before.substr(tmpl_before.size() - std::min(tmpl_before.size(), CONTEXT_BYTES));
    }
    auto [it, added] = columns_.try_emplace(std::move(key), count_);
    if (added && count_ + 1 < TEMPLATE_COLUMNS_MAX) ++count_;
    return it->second;
  }

 private:
  std::unordered_map<std::string, std::size_t> columns_;
  std::size_t count_ = 0;
};

// A line cut into its pieces; `verbatim` when it holds a marker byte.
struct LinePlan {
  bool verbatim = false;
  std::vector<Piece> pieces;
};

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

constexpr const char* FRAME_NAMES[] = {"meta", "templates", "tids", "verbatim"};

}  // namespace

std::string join_parts(const std::vector<std::string>& parts) {
  std::string out;
  append_varint(out, parts.size());
  for (const std::string& p : parts) append_varint(out, p.size());
  for (const std::string& p : parts) out += p;
  return out;
}

std::vector<std::string_view> split_parts(std::string_view bytes, const char* what, std::uint64_t max_count) {
  ByteReader r(bytes, what);
  std::uint64_t count = r.count(1);
  if (count > max_count) r.fail("too many parts");
  std::vector<std::uint64_t> sizes;
  for (std::uint64_t i = 0; i < count; ++i) sizes.push_back(r.varint());
  std::vector<std::string_view> parts;
  for (std::uint64_t size : sizes) parts.push_back(r.bytes(size));
  r.expect_end();
  return parts;
}

std::vector<std::string_view> template_sections(const StreamMap& streams) {
  std::vector<std::string_view> sections =
      split_parts(streams.get_or_empty(TEMPLATE_LINES_STREAM), TEMPLATE_LINES_STREAM, SECTION_COUNT);
  if (sections.size() != SECTION_COUNT) throw QELError("corrupt 'lines' stream: wrong section count");
  return sections;
}

LinesResult encode_template_lines(const std::vector<std::string>& lines, bool trailing_nl,
                                  const std::vector<WildcardPattern>& patterns) {
  // First pass: cut every line and count its words, so that a word frequent
  // enough to be part of the line's shape stays in the template and the rest
  // (names, versions, addresses) go to their columns.
  std::vector<LinePlan> plans;
  plans.reserve(lines.size());
  std::unordered_map<std::string_view, std::uint64_t> counts;
  PatternMatch match;
  for (const std::string& line : lines) {
    plans.push_back(plan_line(line, patterns, match));
    for (const Piece& p : plans.back().pieces)
      if (p.kind == Piece::WORD) ++counts[p.text];
  }
  const std::uint64_t keep_at = std::max<std::uint64_t>(2, lines.size() / KEEP_WORD_SHARE);

  // Second pass: each line's template, values and clock numbers; the
  // templates are counted so that lines of rare shapes stay whole.
  struct Shaped {
    std::string tmpl;
    std::size_t first_value = 0, first_clock = 0;
  };
  std::vector<Shaped> shaped(lines.size());
  std::vector<std::string_view> values;
  std::vector<std::size_t> contexts;  // where each value's slot sits in its template
  std::vector<std::int64_t> clocks;
  std::unordered_map<std::string_view, std::uint64_t> uses;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    Shaped& s = shaped[n];
    s.first_value = values.size();
    s.first_clock = clocks.size();
    if (plans[n].verbatim) continue;
    for (const Piece& p : plans[n].pieces) {
      if (p.kind == Piece::LITERAL ||
          (p.kind == Piece::WORD && counts[p.text] >= keep_at && !has_digit(p.text))) {
        s.tmpl += p.text;
      } else if (p.kind == Piece::CLOCK) {
        std::int64_t value = 0;
        for (char c : p.text) value = value * 10 + (c - '0');
        s.tmpl += FIXED;
        s.tmpl += static_cast<char>(p.text.size());
        clocks.push_back(value);
      } else {
        contexts.push_back(s.tmpl.size());
        s.tmpl += SLOT;
        values.push_back(p.text);
      }
    }
  }
  for (std::size_t n = 0; n < lines.size(); ++n)
    if (!plans[n].verbatim) ++uses[shaped[n].tmpl];

  TemplatedLinesWriter frame;
  std::vector<std::string> clock_slots;
  std::vector<std::int64_t> previous_clock;
  std::unordered_map<std::string_view, std::uint64_t> template_ids;  // as the frame numbers them
  ColumnNumbering numbering;
  std::vector<std::vector<std::string_view>> columns;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const Shaped& s = shaped[n];
    if (plans[n].verbatim || uses[s.tmpl] < TEMPLATE_USES_MIN) {
      frame.add_verbatim_line(lines[n]);
      continue;
    }
    const std::size_t value_end = n + 1 < lines.size() ? shaped[n + 1].first_value : values.size();
    const std::size_t clock_end = n + 1 < lines.size() ? shaped[n + 1].first_clock : clocks.size();
    for (std::size_t k = s.first_clock; k < clock_end; ++k) {
      std::size_t slot = k - s.first_clock;
      if (slot >= clock_slots.size()) {
        clock_slots.resize(slot + 1);
        previous_clock.resize(slot + 1, 0);
      }
      append_signed_varint(clock_slots[slot], clocks[k] - previous_clock[slot]);
      previous_clock[slot] = clocks[k];
    }
    const std::uint64_t tid = template_ids.try_emplace(s.tmpl, template_ids.size() + 1).first->second;
    for (std::size_t k = s.first_value; k < value_end; ++k) {
      std::size_t column =
          numbering.of(tid, k - s.first_value, std::string_view(s.tmpl).substr(0, contexts[k]));
      if (column >= columns.size()) columns.resize(column + 1);
      columns[column].push_back(values[k]);
    }
    frame.add_template_line(s.tmpl);
  }

  StreamMap frame_streams;
  frame.put_leading_streams(frame_streams, FORMAT_VERSION, lines.size(), trailing_nl);
  frame.put_verbatim_stream(frame_streams);
  std::vector<std::string> sections(SECTION_COUNT);
  for (std::size_t i = 0; i < 4; ++i) sections[i] = frame_streams.get_or_empty(FRAME_NAMES[i]);
  if (!clock_slots.empty()) sections[CLOCKS] = join_parts(clock_slots);
  std::vector<std::string> coded;
  coded.reserve(columns.size());
  for (const auto& column : columns) coded.push_back(encode_value_column(column));
  if (!coded.empty()) sections[COLUMNS] = join_parts(coded);
  // Each column's form was tried on its own; values often repeat across
  // columns too (a package named on several lines of different shapes),
  // which only the plain texts side by side let the back-end see. A quick
  // trial of the whole section decides.
  if (!coded.empty()) {
    std::vector<std::string> plain;
    for (const auto& column : columns) plain.push_back(text_form(column));
    std::string all_text = join_parts(plain);
    if (framework::compress_stream(all_text, TRIAL_PRESET).size() <
        framework::compress_stream(sections[COLUMNS], TRIAL_PRESET).size())
      sections[COLUMNS] = std::move(all_text);
  }

  // One stream: each stream costs a compressed frame of its own, and the
  // back-end's window spans the sections anyway.
  LinesResult out;
  out.streams.set(TEMPLATE_LINES_STREAM, join_parts(sections));
  out.stats["lines"] = lines.size();
  out.stats["structured"] = lines.size() - frame.verbatim_lines();
  out.stats["verbatim"] = frame.verbatim_lines();
  out.stats["templates"] = frame.templates();
  out.stats["columns"] = columns.size();
  return out;
}

std::string decode_template_lines(const StreamMap& streams, std::uint64_t output_limit) {
  std::vector<std::string_view> sections = template_sections(streams);
  StreamMap frame_streams;
  for (std::size_t i = 0; i < 4; ++i) frame_streams.set(FRAME_NAMES[i], std::string(sections[i]));
  TemplatedLinesReader frame(frame_streams, FORMAT_VERSION, output_limit);

  std::vector<ByteReader> clock_slots;
  if (!sections[CLOCKS].empty())
    for (std::string_view part : split_parts(sections[CLOCKS], "clocks", sections[CLOCKS].size()))
      clock_slots.emplace_back(part, "clocks");
  std::vector<ValueColumnReader> columns;
  if (!sections[COLUMNS].empty())
    for (std::string_view part : split_parts(sections[COLUMNS], "columns", TEMPLATE_COLUMNS_MAX))
      columns.emplace_back(part);

  std::vector<std::int64_t> previous_clock(clock_slots.size(), 0);
  ColumnNumbering numbering;
  char digits[24];
  std::string out = frame.decode([&](std::string& out, std::uint64_t tid, std::string_view tmpl) {
    std::size_t clock = 0, slot = 0;
    for (std::size_t i = 0; i < tmpl.size(); ++i) {
      char c = tmpl[i];
      if (c == SLOT) {
        std::size_t column = numbering.of(tid, slot++, tmpl.substr(0, i));
        if (column >= columns.size()) throw QELError("corrupt 'columns' section: missing column");
        columns[column].next(out);
        // A short index may name a long dictionary value again and again.
        if (out.size() > output_limit)
          throw QELError("decoded lines exceed the output limit of " + std::to_string(output_limit) + " bytes");
      } else if (c == FIXED) {
        std::size_t width = i + 1 < tmpl.size() ? static_cast<unsigned char>(tmpl[++i]) : 0;
        if (width == 0 || width > MAX_DIGITS) throw QELError("corrupt 'templates' section: bad number marker");
        if (clock >= clock_slots.size()) throw QELError("corrupt 'clocks' section: missing clock slot");
        std::int64_t v;
        if (__builtin_add_overflow(previous_clock[clock], clock_slots[clock].signed_varint(), &v) || v < 0 ||
            static_cast<std::uint64_t>(v) >= NUMBER_LIMIT)
          clock_slots[clock].fail("clock value out of range");
        previous_clock[clock] = v;
        int len = std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(v));
        if (static_cast<std::size_t>(len) > width) clock_slots[clock].fail("value wider than its field");
        out.append(width - static_cast<std::size_t>(len), '0');
        out.append(digits, static_cast<std::size_t>(len));
        ++clock;
      } else {
        out += c;
      }
    }
  });
  for (const ByteReader& r : clock_slots) r.expect_end();
  for (const ValueColumnReader& c : columns) c.expect_end();
  return out;
}

}  // namespace qel
