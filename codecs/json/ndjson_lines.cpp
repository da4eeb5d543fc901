// Line splitting, line limits and re-joining for the NDJSON shredders.
#include "codecs/json/ndjson_lines.h"

namespace qel::ndjson {

// Splits on LF only, so a CR stays in its line; a final LF's empty last piece is dropped and
// recorded as trailing_nl: "a\nb\n" gives a, b and true, while "" gives one empty line.
SplitText split_lines(std::string_view text) {
  SplitText out;
  std::size_t start = 0;
  for (;;) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      out.lines.push_back(text.substr(start));
      break;
    }
    out.lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  if (!text.empty() && text.back() == '\n') {
    out.trailing_nl = true;
    out.lines.pop_back();
  }
  return out;
}

// A negative count acts as a slice end: with 5 lines, -2 keeps 3 and -9 keeps none.
void keep_first_lines(SplitText& split, std::int64_t max_lines) {
  auto n = static_cast<std::int64_t>(split.lines.size());
  std::int64_t keep = max_lines >= 0 ? std::min(max_lines, n) : std::max<std::int64_t>(0, n + max_lines);
  split.lines.resize(static_cast<std::size_t>(keep));
}

// Undoes split_lines, so joining a split text gives that text back.
std::string join_lines(const SplitText& split) {
  std::size_t total = split.trailing_nl ? 1 : 0;
  for (auto l : split.lines) total += l.size() + 1;
  std::string out;
  out.reserve(total);
  for (std::size_t i = 0; i < split.lines.size(); ++i) {
    if (i) out += '\n';
    out.append(split.lines[i]);
  }
  if (split.trailing_nl) out += '\n';
  return out;
}

}  // namespace qel::ndjson
