// Template engine of the log-like line codecs (see template_lines.h).
#include "codecs/log/template_lines.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <unordered_map>

#include "common/zstd_library.h"
#include "core/byte_reader.h"
#include "core/entropy_coding.h"
#include "core/stream_blob.h"
#include "core/templated_lines.h"
#include "core/typed_columns.h"
#include "core/varint.h"

namespace qel {
namespace {

constexpr char CLOCK = '\x02';  // the next number of this clock slot's column
constexpr char SLOT = '\x03';   // the next value of this slot's column
constexpr std::size_t MAX_DIGITS = 18;
constexpr std::uint8_t FORMAT_VERSION = 3;
// Values of a long line past this many stay together, in line order.
constexpr std::size_t SLOTS_PER_TEMPLATE = 16;
constexpr std::size_t CONTEXT_BYTES = 32;
// A template used by fewer lines than this costs more in the dictionary and
// its columns than the line costs kept whole beside its neighbours.
constexpr std::uint64_t TEMPLATE_USES_MIN = 4;
// When at least one line in this many is of a rare shape, the chunk is also
// tried with every line taking its shared header.
constexpr std::size_t RARE_SHARE_FOR_HEADERS = 8;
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

// A word with a digit is a number or holds one (an id, a version, an
// address) and leaves the template, unless it is a short name with a digit
// or two ("amd64", "ssh2", "utf8") that is frequent enough to stay.
bool may_stay_in_template(std::string_view word) {
  if (!has_digit(word)) return true;
  std::size_t digits = static_cast<std::size_t>(std::count_if(word.begin(), word.end(), is_digit));
  return is_letter(word[0]) && digits <= 2 && word.size() <= 8;
}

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
// go to the clock columns, whose typed coding stores them as differences
// from the line before, so clocks cost almost nothing. Empty when the line
// has none.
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

// Words and separators of text without double quotes.
void cut_plain_words(std::string_view text, std::vector<Piece>& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    if (is_separator(text[i])) {
      while (j < text.size() && is_separator(text[j])) ++j;
      out.push_back({Piece::LITERAL, text.substr(i, j - i)});
    } else {
      while (j < text.size() && !is_separator(text[j])) ++j;
      out.push_back({Piece::WORD, text.substr(i, j - i)});
    }
    i = j;
  }
}

// Quotes pair up from the left; a quoted text is one word when it has no
// space or QUOTED_PHRASE_SPACES of them, else its words are cut as outside.
void cut_words(std::string_view text, std::vector<Piece>& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t open = text.find('"', i);
    cut_plain_words(text.substr(i, open == std::string_view::npos ? std::string_view::npos : open - i), out);
    if (open == std::string_view::npos) return;
    out.push_back({Piece::LITERAL, text.substr(open, 1)});
    std::size_t close = text.find('"', open + 1);
    if (close == std::string_view::npos) {
      cut_plain_words(text.substr(open + 1), out);
      return;
    }
    std::string_view inner = text.substr(open + 1, close - open - 1);
    std::size_t spaces = static_cast<std::size_t>(std::count(inner.begin(), inner.end(), ' '));
    if (!inner.empty() && (spaces == 0 || spaces >= QUOTED_PHRASE_SPACES)) {
      out.push_back({Piece::WORD, inner});
    } else {
      cut_plain_words(inner, out);
    }
    out.push_back({Piece::LITERAL, text.substr(close, 1)});
    i = close + 1;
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

// The column of a value: chosen by the template text just before it, so
// that the addresses after "from " or the users after "user " share a column
// whatever the line's template. How much of that text counts is the
// chunk's choice: CONTEXT_BYTES keeps like values apart, and none at all puts
// a line's values side by side in one column, which serves logs that name
// the same things on lines of many shapes (a package on each of its install
// steps). Values of a long line past SLOTS_PER_TEMPLATE stay together in one
// column of their template. Columns are numbered by first use, in line
// order, so encoder and decoder agree; past the cap all share the last one.
class ColumnNumbering {
 public:
  explicit ColumnNumbering(std::size_t context_bytes) : context_bytes_(context_bytes) {}

  std::size_t of(std::uint64_t tid, std::size_t slot, std::string_view tmpl_before) {
    std::string key;
    if (slot >= SLOTS_PER_TEMPLATE) {
      key = '\x01' + std::to_string(tid);  // no template text holds 0x01
    } else {
      key = tmpl_before.substr(tmpl_before.size() - std::min(tmpl_before.size(), context_bytes_));
    }
    auto [it, added] = columns_.try_emplace(std::move(key), count_);
    if (added && count_ + 1 < TEMPLATE_COLUMNS_MAX) ++count_;
    return it->second;
  }

 private:
  std::size_t context_bytes_;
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

constexpr const char* CLOCK_PREFIX = "c";
constexpr const char* VALUE_PREFIX = "v";
constexpr const char* TEXT_COLUMNS = "values";
// How many template bytes before a value pick its column, when not
// CONTEXT_BYTES: one byte.
constexpr const char* CONTEXT_PART = "context";
// The zstd level of the quick trials between the forms of the values.
constexpr int TRIAL_LEVEL = 3;
// The xz preset of the same trials in an installation without libzstd.
constexpr int TRIAL_XZ_PRESET = 0;
// The size a quick trial codes `data` to: the fast coder ranks the forms of
// the values close enough to how the back-end would.
std::size_t trial_size(const std::string& data) {
  if (!zstd_available()) return entropy::xz_encode(data, TRIAL_XZ_PRESET).size();
  try {
    return entropy::zstd_encode(data, TRIAL_LEVEL).size();
  } catch (const InvalidValue&) {
    return data.size();
  }
}

// The frame keeps each verbatim line as varint length + bytes; the stream
// holds them as text, a newline after each, which the back-end codes better
// (the lines themselves hold no newline).
const char* const VERBATIM = "verbatim";

std::string verbatim_as_text(std::string_view frame) {
  ByteReader r(frame, VERBATIM);
  std::string text;
  text.reserve(frame.size());
  while (!r.at_end()) {
    text += r.length_prefixed();
    text += '\n';
  }
  return text;
}

std::string verbatim_as_frame(std::string_view text) {
  if (!text.empty() && text.back() != '\n') throw QELError("corrupt 'verbatim' part: unterminated line");
  std::string frame;
  frame.reserve(text.size() + text.size() / 8);
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    append_varint(frame, nl);
    frame.append(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  return frame;
}

// Varint column count, varint byte length of each column, then the columns
// (each value followed by a newline).
std::string join_text_columns(const std::vector<std::string>& columns) {
  std::string out;
  append_varint(out, columns.size());
  for (const std::string& c : columns) append_varint(out, c.size());
  for (const std::string& c : columns) out += c;
  return out;
}

// The values of each column as the text columns hold them.
class TextColumnsReader {
 public:
  explicit TextColumnsReader(std::string_view bytes) {
    if (bytes.empty()) return;
    ByteReader r(bytes, TEXT_COLUMNS);
    std::uint64_t count = r.count(1);
    if (count > TEMPLATE_COLUMNS_MAX) r.fail("too many columns");
    std::vector<std::uint64_t> sizes;
    for (std::uint64_t i = 0; i < count; ++i) sizes.push_back(r.varint());
    for (std::uint64_t size : sizes) columns_.push_back(r.bytes(size));
    r.expect_end();
  }
  std::string_view next(std::size_t column) {
    if (column >= columns_.size()) throw QELError("corrupt 'values' stream: missing column");
    std::string_view& rest = columns_[column];
    std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) throw QELError("corrupt 'values' stream: unexpected end of a column");
    std::string_view v = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    return v;
  }
  void expect_consumed() const {
    for (std::string_view c : columns_)
      if (!c.empty()) throw QELError("corrupt 'values' stream: values left over");
  }

 private:
  std::vector<std::string_view> columns_;
};

}  // namespace

StreamMap template_parts(const StreamMap& streams) {
  StreamMap parts = split_stream_blob(streams.get_or_empty(TEMPLATE_LINES_STREAM), TEMPLATE_LINES_STREAM);
  if (parts.contains(VERBATIM)) parts.set(VERBATIM, verbatim_as_frame(parts.get_or_empty(VERBATIM)));
  return parts;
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
    std::size_t first_value = 0, value_end = 0, first_clock = 0, clock_end = 0;
  };
  std::vector<std::string_view> values;
  std::vector<std::size_t> contexts;  // where each value's slot sits in its template
  std::vector<std::string_view> clocks;
  auto shape = [&](const std::string& line, const LinePlan& plan, bool header_only) {
    Shaped s;
    s.first_value = values.size();
    s.first_clock = clocks.size();
    auto add_value = [&](std::string_view v) {
      contexts.push_back(s.tmpl.size());
      s.tmpl += SLOT;
      values.push_back(v);
    };
    bool past_clock = false;
    for (const Piece& p : plan.pieces) {
      if (p.kind == Piece::LITERAL ||
          (p.kind == Piece::WORD && counts[p.text] >= keep_at && may_stay_in_template(p.text))) {
        s.tmpl += p.text;
        if (header_only && past_clock && p.kind == Piece::LITERAL && p.text.find(": ") != std::string_view::npos) {
          add_value(std::string_view(line).substr(static_cast<std::size_t>(p.text.data() + p.text.size() - line.data())));
          s.value_end = values.size();
          s.clock_end = clocks.size();
          return s;
        }
      } else if (p.kind == Piece::CLOCK) {
        s.tmpl += CLOCK;
        clocks.push_back(p.text);
      } else {
        add_value(p.text);
      }
      if (p.kind != Piece::LITERAL) past_clock = past_clock || p.kind != Piece::CLOCK;
    }
    // A header needs its end: a line without one stays whole.
    if (header_only) s.tmpl.clear();
    s.value_end = values.size();
    s.clock_end = clocks.size();
    return s;
  };
  std::vector<Shaped> shaped(lines.size());
  std::unordered_map<std::string_view, std::uint64_t> uses;
  for (std::size_t n = 0; n < lines.size(); ++n)
    if (!plans[n].verbatim) shaped[n] = shape(lines[n], plans[n], false);
  for (std::size_t n = 0; n < lines.size(); ++n)
    if (!plans[n].verbatim) ++uses[shaped[n].tmpl];
  // The chunk coded with the template `choose` gives each line (nullptr:
  // the line stays whole).
  auto emit = [&](const auto& choose) {
    TemplatedLinesWriter frame;
    TypedColumnsWriter clock_columns;
    std::unordered_map<std::string_view, std::uint64_t> template_ids;  // as the frame numbers them
    struct Slot {
      std::uint64_t tid;
      std::size_t slot;
      std::string_view tmpl_before;
      std::string_view value;
    };
    std::vector<Slot> slots;  // every value of the templated lines, in order
    for (std::size_t n = 0; n < lines.size(); ++n) {
      const Shaped* chosen = plans[n].verbatim ? nullptr : choose(n);
      if (chosen == nullptr) {
        frame.add_verbatim_line(lines[n]);
        continue;
      }
      const Shaped& s = *chosen;
      for (std::size_t k = s.first_clock; k < s.clock_end; ++k) clock_columns.add(k - s.first_clock, clocks[k]);
      const std::uint64_t tid = template_ids.try_emplace(s.tmpl, template_ids.size() + 1).first->second;
      for (std::size_t k = s.first_value; k < s.value_end; ++k)
        slots.push_back({tid, k - s.first_value, std::string_view(s.tmpl).substr(0, contexts[k]), values[k]});
      frame.add_template_line(s.tmpl);
    }

    StreamMap parts;
    frame.put_leading_streams(parts, FORMAT_VERSION, lines.size(), trailing_nl);
    frame.put_verbatim_stream(parts);
    if (!clock_columns.empty()) clock_columns.finish(parts, CLOCK_PREFIX);
    // How many template bytes pick a value's column is decided on the plain
    // texts; then the typed columns, which see each column's values on their
    // own, against the plain texts side by side, in which the back-end sees
    // the values that repeat across columns (a package named on lines of
    // several shapes). Quick trials decide both.
    std::size_t value_column_count = 0;
    if (!slots.empty()) {
      std::size_t best_context = CONTEXT_BYTES, best_size = SIZE_MAX;
      std::vector<std::size_t> best_columns;
      std::string best_text;
      for (std::size_t context_bytes : {CONTEXT_BYTES, std::size_t{0}}) {
        ColumnNumbering numbering(context_bytes);
        std::vector<std::size_t> columns;
        std::vector<std::string> text_columns;
        columns.reserve(slots.size());
        for (const Slot& v : slots) {
          std::size_t column = numbering.of(v.tid, v.slot, v.tmpl_before);
          columns.push_back(column);
          if (column >= text_columns.size()) text_columns.resize(column + 1);
          text_columns[column] += v.value;
          text_columns[column] += '\n';
        }
        std::string text = join_text_columns(text_columns);
        std::size_t size = trial_size(text);
        if (size < best_size) {
          best_size = size;
          best_context = context_bytes;
          best_columns = std::move(columns);
          best_text = std::move(text);
          value_column_count = text_columns.size();
        }
      }
      TypedColumnsWriter typed_columns;
      for (std::size_t k = 0; k < slots.size(); ++k) typed_columns.add(best_columns[k], slots[k].value);
      StreamMap typed;
      typed_columns.finish(typed, VALUE_PREFIX);
      if (trial_size(join_stream_blob(typed)) < best_size) {
        for (auto& [name, bytes] : typed) parts.set(name, std::move(bytes));
      } else {
        parts.set(TEXT_COLUMNS, std::move(best_text));
      }
      if (best_context != CONTEXT_BYTES) parts.set(CONTEXT_PART, std::string(1, static_cast<char>(best_context)));
    }

    if (parts.contains(VERBATIM)) parts.set(VERBATIM, verbatim_as_text(parts.get_or_empty(VERBATIM)));
    LinesResult out;
    out.streams.set(TEMPLATE_LINES_STREAM, join_stream_blob(parts));
    out.stats["lines"] = lines.size();
    out.stats["structured"] = lines.size() - frame.verbatim_lines();
    out.stats["verbatim"] = frame.verbatim_lines();
    out.stats["templates"] = frame.templates();
    out.stats["columns"] = value_column_count;
    return out;
  };
  // A line may share its header with others even when its shape is rare:
  // the text up to the first ": " past its clock and a word ("Jun  5
  // 01:31:41 host kernel: ", "... sshd[812]: "), the rest of the line one
  // value. Syslog lines of one program then keep clock, host and pid in
  // their columns, and the messages of each program sit together.
  std::vector<Shaped> headers(lines.size());
  std::unordered_map<std::string_view, std::uint64_t> header_uses, rare_header_uses;
  std::size_t rare_lines = 0;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    if (plans[n].verbatim) continue;
    headers[n] = shape(lines[n], plans[n], true);
    const bool rare = uses[shaped[n].tmpl] < TEMPLATE_USES_MIN;
    rare_lines += rare;
    if (headers[n].tmpl.empty()) continue;
    ++header_uses[headers[n].tmpl];
    if (rare) ++rare_header_uses[headers[n].tmpl];
  }
  // Lines of rare shape take their header, the others their template; where
  // rare shapes are common (a boot log, where most messages are one of a
  // kind), every line taking its header is tried too: many templates of a
  // few lines each cost more in ids than their words save.
  auto encode_as = [&](bool headers_first) {
    return emit([&](std::size_t n) -> const Shaped* {
      const bool shared = uses[shaped[n].tmpl] >= TEMPLATE_USES_MIN;
      const bool header = !headers[n].tmpl.empty() &&
                          (headers_first ? header_uses : rare_header_uses)[headers[n].tmpl] >= TEMPLATE_USES_MIN;
      if (header && (headers_first || !shared)) return &headers[n];
      return shared ? &shaped[n] : nullptr;
    });
  };
  LinesResult out = encode_as(false);
  if (rare_lines * RARE_SHARE_FOR_HEADERS >= lines.size() && !header_uses.empty()) {
    LinesResult alt = encode_as(true);
    if (trial_size(alt.streams.get_or_empty(TEMPLATE_LINES_STREAM)) <
        trial_size(out.streams.get_or_empty(TEMPLATE_LINES_STREAM)))
      out = std::move(alt);
  }
  return out;
}

std::string decode_template_lines(const StreamMap& streams, std::uint64_t output_limit) {
  const StreamMap parts = template_parts(streams);
  TemplatedLinesReader frame(parts, FORMAT_VERSION, output_limit);
  TypedColumnsReader clock_columns(parts, CLOCK_PREFIX), value_columns(parts, VALUE_PREFIX);
  std::size_t context_bytes = CONTEXT_BYTES;
  if (parts.contains(CONTEXT_PART)) {
    ByteReader r(parts.get_or_empty(CONTEXT_PART), CONTEXT_PART);
    context_bytes = r.byte();
    r.expect_end();
  }
  ColumnNumbering numbering(context_bytes);
  // A template's slots keep their columns, so each is numbered once: the
  // first line of a template, in line order, as the encoder numbered them.
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> columns_of_template;
  const bool as_text = parts.contains(TEXT_COLUMNS);
  if (as_text && value_columns.columns()) throw QELError("corrupt 'lines' stream: values in two forms");
  TextColumnsReader text_columns(parts.get_or_empty(TEXT_COLUMNS));
  std::string out = frame.decode([&](std::string& out, std::uint64_t tid, std::string_view tmpl) {
    std::vector<std::size_t>& columns = columns_of_template[tid];
    std::size_t clock = 0, slot = 0;
    for (std::size_t i = 0; i < tmpl.size(); ++i) {
      std::size_t literal_end = i;
      while (literal_end < tmpl.size() && tmpl[literal_end] != SLOT && tmpl[literal_end] != CLOCK) ++literal_end;
      out.append(tmpl.data() + i, literal_end - i);
      i = literal_end;
      if (i == tmpl.size()) break;
      if (tmpl[i] == SLOT) {
        if (slot == columns.size()) columns.push_back(numbering.of(tid, slot, tmpl.substr(0, i)));
        const std::size_t column = columns[slot++];
        out += as_text ? text_columns.next(column) : value_columns.next(column);
      } else {
        out += clock_columns.next(clock++);
      }
      // A column of one repeated cell takes no bytes per cell: the output
      // is bounded as the cells are added.
      if (out.size() > output_limit)
        throw QELError("decoded lines exceed the output limit of " + std::to_string(output_limit) + " bytes");
    }
  });
  clock_columns.expect_consumed();
  value_columns.expect_consumed();
  text_columns.expect_consumed();
  return out;
}

}  // namespace qel
