// Template engine of the log-like line codecs (see template_lines.h).
#include "modules/log_codec/template_lines.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "core/byte_reader.h"
#include "core/templated_lines.h"
#include "core/varint.h"

namespace qel {
namespace {

constexpr char FIXED = '\x02';  // a clock number zero-padded to the width byte that follows
constexpr char SLOT = '\x03';   // the next value of this slot's column
constexpr char BODY = '\x04';   // end of the clock part of a template
constexpr std::size_t MAX_DIGITS = 18;
constexpr std::uint64_t NUMBER_LIMIT = 1000000000000000000ULL;  // 10^18
constexpr std::uint8_t FORMAT_VERSION = 2;
// Values of a long line past this many stay together, in line order.
constexpr std::size_t SLOTS_PER_TEMPLATE = 16;
constexpr std::size_t CONTEXT_BYTES = 8;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool has_digit(std::string_view s) { return std::any_of(s.begin(), s.end(), is_digit); }

bool is_marker(char c) { return c >= '\x01' && c <= '\x04'; }

// Bytes that end a word; they stay in the template as they are.
bool is_separator(char c) {
  static constexpr std::string_view separators = " \t[](){}<>\"',;=:|";
  return separators.find(c) != std::string_view::npos;
}

// End of the leading timestamp-like part: an optional month name, then
// digits and date/time punctuation.
std::size_t timestamp_end(std::string_view text) {
  static constexpr std::string_view months[] = {"Jan ", "Feb ", "Mar ", "Apr ", "May ", "Jun ",
                                                "Jul ", "Aug ", "Sep ", "Oct ", "Nov ", "Dec "};
  static constexpr std::string_view punctuation = " -:./,+TZ[]";
  std::size_t i = 0;
  for (auto m : months)
    if (text.substr(0, 4) == m) i = 4;
  bool clock = false;
  while (i < text.size() && (is_digit(text[i]) || punctuation.find(text[i]) != std::string_view::npos)) {
    clock |= text[i] == ':';
    ++i;
  }
  // Without a time of day it is more likely an address or a count, which
  // differences would not shrink.
  return clock ? i : 0;
}

// End of the clock part of a line: its leading timestamp, or one that
// follows a first word without digits ("Start-Date: 2024-...").
std::size_t clock_part_end(std::string_view line) {
  if (std::size_t end = timestamp_end(line)) return end;
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos || space == 0 || has_digit(line.substr(0, space))) return 0;
  std::size_t end = timestamp_end(line.substr(space + 1));
  return end ? space + 1 + end : 0;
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

// One piece of a line's body: literal template text, a word whose fate the
// word counts decide, or a value that always leaves the template.
struct Piece {
  enum Kind : std::uint8_t { LITERAL, WORD, VALUE } kind;
  std::string_view text;
};

void cut_words(std::string_view text, std::vector<Piece>& out) {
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

// The column of a value: chosen by the template text just before it (up to
// CONTEXT_BYTES of the body), so that the addresses after "from " or the
// users after "user " share a column whatever the line's template. Values of
// a long line past SLOTS_PER_TEMPLATE stay together in one column of their
// template. Columns are numbered by first use, in line order, so encoder and
// decoder agree; past the cap all share the last one.
class ColumnNumbering {
 public:
  std::size_t of(std::uint64_t tid, std::size_t slot, std::string_view body_before) {
    std::string key;
    if (slot >= SLOTS_PER_TEMPLATE) {
      key = '\x01' + std::to_string(tid);  // no template text holds 0x01
    } else {
      key = body_before.substr(body_before.size() - std::min(body_before.size(), CONTEXT_BYTES));
    }
    auto [it, added] = columns_.try_emplace(std::move(key), count_);
    if (added && count_ + 1 < TEMPLATE_COLUMNS_MAX) ++count_;
    return it->second;
  }

 private:
  std::unordered_map<std::string, std::size_t> columns_;
  std::size_t count_ = 0;
};

struct LinePlan {
  bool verbatim = false;
  std::size_t body_start = 0;
  std::vector<Piece> pieces;
};

LinePlan plan_line(std::string_view line, const std::vector<WildcardPattern>& patterns, PatternMatch& m) {
  LinePlan plan;
  if (std::any_of(line.begin(), line.end(), is_marker)) {
    plan.verbatim = true;
    return plan;
  }
  plan.body_start = clock_part_end(line);
  std::string_view body = line.substr(plan.body_start);
  for (const auto& p : patterns) {
    if (!match_pattern(body, p, m)) continue;
    cut_words(body.substr(0, m.begin), plan.pieces);
    std::size_t at = m.begin;
    for (auto [start, len] : m.spans) {
      plan.pieces.push_back({Piece::LITERAL, body.substr(at, start - at)});
      plan.pieces.push_back({Piece::VALUE, body.substr(start, len)});
      at = start + len;
    }
    plan.pieces.push_back({Piece::LITERAL, body.substr(at, m.end - at)});
    cut_words(body.substr(m.end), plan.pieces);
    return plan;
  }
  cut_words(body, plan.pieces);
  return plan;
}

}  // namespace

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
  const std::uint64_t keep_at = std::max<std::uint64_t>(2, lines.size() / 10);

  TemplatedLinesWriter frame;
  std::string ts;
  std::vector<std::string> columns;
  std::vector<std::int64_t> previous_ts;
  std::unordered_map<std::string, std::uint64_t> template_ids;  // as the frame numbers them
  ColumnNumbering numbering;
  std::vector<std::string_view> values;
  std::vector<std::size_t> contexts;  // where each value's slot sits in the template
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string& line = lines[n];
    const LinePlan& plan = plans[n];
    if (plan.verbatim) {
      frame.add_verbatim_line(line);
      continue;
    }
    std::string tmpl;
    std::size_t slot = 0;
    for (std::size_t i = 0; i < plan.body_start;) {
      if (!is_digit(line[i])) {
        tmpl += line[i++];
        continue;
      }
      std::size_t j = i;
      while (j < plan.body_start && is_digit(line[j])) ++j;
      std::size_t width = j - i;
      if (width > MAX_DIGITS) {
        tmpl.append(line, i, width);
        i = j;
        continue;
      }
      std::int64_t value = 0;
      for (std::size_t k = i; k < j; ++k) value = value * 10 + (line[k] - '0');
      tmpl += FIXED;
      tmpl += static_cast<char>(width);
      if (slot >= previous_ts.size()) previous_ts.resize(slot + 1, 0);
      append_signed_varint(ts, value - previous_ts[slot]);
      previous_ts[slot++] = value;
      i = j;
    }
    tmpl += BODY;
    const std::size_t body_at = tmpl.size();
    values.clear();
    contexts.clear();
    for (const Piece& p : plan.pieces) {
      if (p.kind == Piece::LITERAL || (p.kind == Piece::WORD && counts[p.text] >= keep_at && !has_digit(p.text))) {
        tmpl += p.text;
        continue;
      }
      contexts.push_back(tmpl.size());
      tmpl += SLOT;
      values.push_back(p.text);
    }
    const std::uint64_t tid = template_ids.try_emplace(tmpl, template_ids.size() + 1).first->second;
    for (std::size_t k = 0; k < values.size(); ++k) {
      std::size_t column = numbering.of(tid, k, std::string_view(tmpl).substr(body_at, contexts[k] - body_at));
      if (column >= columns.size()) columns.resize(column + 1);
      columns[column] += values[k];
      columns[column] += '\n';
    }
    frame.add_template_line(tmpl);
  }

  // One stream for the clock differences and the columns: every stream
  // costs its own compressed frame.
  std::string fields;
  if (!ts.empty() || !columns.empty()) {
    append_varint(fields, columns.size());
    for (const std::string& c : columns) append_varint(fields, c.size());
    for (const std::string& c : columns) fields += c;
    fields += ts;
  }

  LinesResult out;
  frame.put_leading_streams(out.streams, FORMAT_VERSION, lines.size(), trailing_nl);
  if (!fields.empty()) out.streams.set("fields", std::move(fields));
  frame.put_verbatim_stream(out.streams);
  out.stats["lines"] = lines.size();
  out.stats["structured"] = lines.size() - frame.verbatim_lines();
  out.stats["verbatim"] = frame.verbatim_lines();
  out.stats["templates"] = frame.templates();
  out.stats["columns"] = columns.size();
  return out;
}

std::string decode_template_lines(const StreamMap& streams, std::uint64_t output_limit) {
  TemplatedLinesReader frame(streams, FORMAT_VERSION, output_limit);
  // The clock differences, then the column table: count, byte length of
  // each column, then the columns.
  ByteReader fields(streams.get_or_empty("fields"), "fields");
  ByteReader ts(std::string_view(), "fields");
  std::vector<std::string_view> columns;  // what remains of each
  if (!fields.at_end()) {
    std::uint64_t count = fields.varint();
    if (count > TEMPLATE_COLUMNS_MAX) fields.fail("bad column count");
    std::vector<std::uint64_t> sizes;
    for (std::uint64_t c = 0; c < count; ++c) sizes.push_back(fields.varint());
    for (std::uint64_t size : sizes) columns.push_back(fields.bytes(size));
    ts = ByteReader(fields.bytes(fields.remaining()), "fields");
  }

  std::vector<std::int64_t> previous_ts;
  ColumnNumbering numbering;
  char digits[24];
  std::string out = frame.decode([&](std::string& out, std::uint64_t tid, std::string_view tmpl) {
    std::size_t i = 0, slot = 0;
    for (; i < tmpl.size() && tmpl[i] != BODY; ++i) {
      char c = tmpl[i];
      if (c != FIXED) {
        out += c;
        continue;
      }
      std::size_t width = i + 1 < tmpl.size() ? static_cast<unsigned char>(tmpl[++i]) : 0;
      if (width == 0 || width > MAX_DIGITS) throw QELError("corrupt 'templates' stream: bad number marker");
      if (slot >= previous_ts.size()) previous_ts.resize(slot + 1, 0);
      std::int64_t v;
      if (__builtin_add_overflow(previous_ts[slot], ts.signed_varint(), &v) || v < 0 ||
          static_cast<std::uint64_t>(v) >= NUMBER_LIMIT)
        ts.fail("timestamp value out of range");
      previous_ts[slot++] = v;
      int len = std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(v));
      if (static_cast<std::size_t>(len) > width) ts.fail("value wider than its field");
      out.append(width - static_cast<std::size_t>(len), '0');
      out.append(digits, static_cast<std::size_t>(len));
    }
    if (i == tmpl.size()) throw QELError("corrupt 'templates' stream: template without a body mark");
    std::size_t slot_in_body = 0;
    const std::size_t body_at = ++i;
    for (; i < tmpl.size(); ++i) {
      if (tmpl[i] != SLOT) {
        out += tmpl[i];
        continue;
      }
      std::size_t column = numbering.of(tid, slot_in_body++, tmpl.substr(body_at, i - body_at));
      if (column >= columns.size()) throw QELError("corrupt 'fields' stream: missing column");
      std::string_view& values = columns[column];
      std::size_t nl = values.find('\n');
      if (nl == std::string_view::npos) throw QELError("corrupt 'fields' stream: unexpected end of a column");
      out += values.substr(0, nl);
      values.remove_prefix(nl + 1);
    }
  });
  ts.expect_end();
  for (std::string_view c : columns)
    if (!c.empty()) throw QELError("corrupt 'fields' stream: unexpected trailing bytes");
  return out;
}

}  // namespace qel
