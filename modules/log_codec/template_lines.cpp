// Template engine of the log-like line codecs (see template_lines.h).
#include "modules/log_codec/template_lines.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/byte_reader.h"
#include "core/templated_lines.h"
#include "core/varint.h"

namespace qel {
namespace {

constexpr char NUM = '\x01';    // a number printed as is
constexpr char FIXED = '\x02';  // a number zero-padded to the width byte that follows
constexpr char WORD = '\x03';   // the next text of the words stream
constexpr std::size_t MAX_DIGITS = 18;
constexpr std::uint64_t NUMBER_LIMIT = 1000000000000000000ULL;  // 10^18
constexpr std::uint8_t FORMAT_VERSION = 1;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_marker(char c) { return c == NUM || c == FIXED || c == WORD; }

// End of the timestamp-like prefix. Digits and the number markers count as
// part of it, so the encoder (on text with digits) and the decoder (on the
// template) find the same end.
std::size_t timestamp_end(std::string_view text) {
  static constexpr std::string_view months[] = {"Jan ", "Feb ", "Mar ", "Apr ", "May ", "Jun ",
                                                "Jul ", "Aug ", "Sep ", "Oct ", "Nov ", "Dec "};
  static constexpr std::string_view punctuation = " -:./,+TZ[]";
  std::size_t i = 0;
  for (auto m : months)
    if (text.substr(0, 4) == m) i = 4;
  while (i < text.size()) {
    char c = text[i];
    if (c == FIXED) {
      i += 2;
    } else if (c == NUM || is_digit(c) || punctuation.find(c) != std::string_view::npos) {
      ++i;
    } else {
      break;
    }
  }
  return i;
}

// The spans of `line` that the first matching pattern's wildcards cover.
bool match_pattern(std::string_view line, const WildcardPattern& p,
                   std::vector<std::pair<std::size_t, std::size_t>>& spans) {
  spans.clear();
  std::size_t pos = line.find(p.parts[0]);
  if (pos == std::string_view::npos) return false;
  pos += p.parts[0].size();
  for (std::size_t k = 1; k < p.parts.size(); ++k) {
    const std::string& lit = p.parts[k];
    std::size_t end = lit.empty() && k + 1 == p.parts.size() ? line.size() : line.find(lit, pos);
    if (end == std::string_view::npos) return false;
    spans.emplace_back(pos, end - pos);
    pos = end + lit.size();
  }
  return true;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

}  // namespace

LinesResult encode_template_lines(const std::vector<std::string>& lines, bool trailing_nl,
                                  const std::vector<WildcardPattern>& patterns) {
  TemplatedLinesWriter frame;
  std::string ts, nums, words;
  std::vector<std::int64_t> previous_ts;
  std::vector<std::pair<std::size_t, std::size_t>> spans;

  for (const std::string& line : lines) {
    bool plain = true;
    for (char c : line)
      if (is_marker(c)) plain = false;
    if (!plain) {
      frame.add_verbatim_line(line);
      continue;
    }
    // Wildcard texts become words, unless they are plain numbers.
    std::string pre;
    const std::string* text = &line;
    for (const auto& p : patterns) {
      if (!match_pattern(line, p, spans)) continue;
      std::size_t at = 0;
      for (auto [start, len] : spans) {
        std::string_view value(line.data() + start, len);
        pre.append(line, at, start - at);
        if (all_digits(value)) {
          pre += value;
        } else {
          pre += WORD;
          words += value;
          words += '\n';
        }
        at = start + len;
      }
      pre.append(line, at, std::string::npos);
      text = &pre;
      break;
    }
    std::size_t ts_end = timestamp_end(*text);
    std::string tmpl;
    std::size_t slot = 0;
    for (std::size_t i = 0; i < text->size();) {
      if (!is_digit((*text)[i])) {
        tmpl += (*text)[i++];
        continue;
      }
      std::size_t j = i;
      while (j < text->size() && is_digit((*text)[j])) ++j;
      std::size_t width = j - i;
      if (width > MAX_DIGITS) {
        tmpl.append(*text, i, width);
        i = j;
        continue;
      }
      std::int64_t value = 0;
      for (std::size_t k = i; k < j; ++k) value = value * 10 + ((*text)[k] - '0');
      if (i < ts_end) {
        tmpl += FIXED;
        tmpl += static_cast<char>(width);
        if (slot >= previous_ts.size()) previous_ts.resize(slot + 1, 0);
        append_signed_varint(ts, value - previous_ts[slot]);
        previous_ts[slot++] = value;
      } else {
        if ((*text)[i] == '0' && width > 1) {
          tmpl += FIXED;
          tmpl += static_cast<char>(width);
        } else {
          tmpl += NUM;
        }
        append_varint(nums, static_cast<std::uint64_t>(value));
      }
      i = j;
    }
    frame.add_template_line(tmpl);
  }

  LinesResult out;
  frame.put_leading_streams(out.streams, FORMAT_VERSION, lines.size(), trailing_nl);
  auto put = [&](const char* name, std::string bytes) {
    if (!bytes.empty()) out.streams.set(name, std::move(bytes));
  };
  put("ts", std::move(ts));
  put("nums", std::move(nums));
  put("words", std::move(words));
  frame.put_verbatim_stream(out.streams);
  out.stats["lines"] = lines.size();
  out.stats["structured"] = lines.size() - frame.verbatim_lines();
  out.stats["verbatim"] = frame.verbatim_lines();
  out.stats["templates"] = frame.templates();
  return out;
}

std::string decode_template_lines(const StreamMap& streams, std::uint64_t output_limit) {
  TemplatedLinesReader frame(streams, FORMAT_VERSION, output_limit);
  ByteReader ts(streams.get_or_empty("ts"), "ts");
  ByteReader nums(streams.get_or_empty("nums"), "nums");
  std::string_view words = streams.get_or_empty("words");
  std::size_t word_pos = 0;
  std::vector<std::int64_t> previous_ts;
  char digits[24];

  std::string out = frame.decode([&](std::string& out, std::uint64_t, std::string_view tmpl) {
    std::size_t ts_end = timestamp_end(tmpl);
    std::size_t slot = 0;
    for (std::size_t i = 0; i < tmpl.size(); ++i) {
      char c = tmpl[i];
      if (c == WORD) {
        const void* nl = word_pos < words.size()
                             ? std::memchr(words.data() + word_pos, '\n', words.size() - word_pos)
                             : nullptr;
        if (!nl) throw QELError("corrupt 'words' stream: unexpected end");
        std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - words.data());
        out.append(words, word_pos, end - word_pos);
        word_pos = end + 1;
        continue;
      }
      if (c != NUM && c != FIXED) {
        out += c;
        continue;
      }
      const std::size_t marker_at = i;
      std::size_t width = 0;
      if (c == FIXED) {
        width = i + 1 < tmpl.size() ? static_cast<unsigned char>(tmpl[++i]) : 0;
        if (width == 0 || width > MAX_DIGITS) throw QELError("corrupt 'templates' stream: bad number marker");
      }
      std::uint64_t value;
      if (marker_at < ts_end) {
        if (slot >= previous_ts.size()) previous_ts.resize(slot + 1, 0);
        std::int64_t v;
        if (__builtin_add_overflow(previous_ts[slot], ts.signed_varint(), &v) || v < 0)
          ts.fail("timestamp value out of range");
        previous_ts[slot++] = v;
        value = static_cast<std::uint64_t>(v);
      } else {
        value = nums.varint();
      }
      if (value >= NUMBER_LIMIT) throw QELError("corrupt number streams: value out of range");
      int len = std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(value));
      if (width) {
        if (static_cast<std::size_t>(len) > width) throw QELError("corrupt number streams: value wider than its field");
        out.append(width - static_cast<std::size_t>(len), '0');
      }
      out.append(digits, static_cast<std::size_t>(len));
    }
  });
  ts.expect_end();
  nums.expect_end();
  if (word_pos != words.size()) throw QELError("corrupt 'words' stream: unexpected trailing bytes");
  return out;
}

}  // namespace qel
