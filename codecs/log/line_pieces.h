// How the template engine of the log-like line codecs cuts a line before
// it decides what stays in the line's template (template_lines.h gives the
// rules): the first date-and-time run holding a time of day, cut into its
// numbers; the texts the first matching wildcard pattern covers; and words
// and separators around them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "codecs/log/template_lines.h"

namespace qel {

// One piece of a line: literal template text, a clock number, a word whose
// fate the word counts decide, or a value that always leaves the template.
struct LinePiece {
  enum Kind : std::uint8_t { LITERAL, CLOCK, WORD, VALUE } kind;
  std::string_view text;
};

// A line cut into its pieces (views into the line); `verbatim` when it
// holds a byte the encoder writes into templates (0x01-0x04).
struct LinePlan {
  bool verbatim = false;
  std::vector<LinePiece> pieces;
};

// Where the first matching pattern's literal parts sit in a text: the
// matched region [begin, end) and the wildcard spans inside it. Reused from
// line to line.
struct PatternMatch {
  std::size_t begin = 0, end = 0;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
};

LinePlan plan_line(std::string_view line, const std::vector<WildcardPattern>& patterns, PatternMatch& m);

// A word with a digit is a number or holds one (an id, a version, an
// address) and leaves the template, unless it is a short name with a digit
// or two ("amd64", "ssh2", "utf8") that is frequent enough to stay.
bool may_stay_in_template(std::string_view word);

}  // namespace qel
