// Splitting input text into lines and joining them again (see text_lines.h).
#include "core/text_lines.h"

#include <algorithm>

namespace qel {
namespace {

// Reserves one newline per line plus one for the flag, an upper bound on what the joined text
// needs, so appending never reallocates.
template <class Line>
std::string join(const std::vector<Line>& lines, bool trailing_nl) {
  std::size_t total = lines.size() + (trailing_nl ? 1 : 0);
  for (const auto& line : lines) total += line.size();
  std::string out;
  out.reserve(total);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  if (trailing_nl) out += '\n';
  return out;
}

}  // namespace

// Each newline ends a line, and whatever follows the last one is always pushed as a line of its
// own, so "" gives one empty line and "a\n" gives "a" and "" before that empty piece is dropped.
TextLineViews split_text_line_views(std::string_view text, std::optional<std::int64_t> max_lines) {
  TextLineViews out;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.lines.push_back(text.substr(start));
      break;
    }
    out.lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  // The flag comes from the whole text, before any limit trims lines.
  out.trailing_nl = !text.empty() && text.back() == '\n';
  if (out.trailing_nl) out.lines.pop_back();
  if (max_lines) {
    std::int64_t n = static_cast<std::int64_t>(out.lines.size());
    // A negative limit drops that many from the end, clamped at zero: with 3 lines, -1 keeps 2 and
    // -5 keeps none.
    std::int64_t keep = *max_lines >= 0 ? std::min(*max_lines, n) : std::max<std::int64_t>(0, n + *max_lines);
    out.lines.resize(static_cast<std::size_t>(keep));
  }
  return out;
}

TextLines split_text_lines(std::string_view text, std::optional<std::int64_t> max_lines) {
  TextLineViews views = split_text_line_views(text, max_lines);
  // Each view is copied into its own string, so the result no longer depends on `text`.
  return TextLines{std::vector<std::string>(views.lines.begin(), views.lines.end()), views.trailing_nl};
}

std::string join_text_lines(const std::vector<std::string>& lines, bool trailing_nl) {
  return join(lines, trailing_nl);
}

std::string join_text_lines(const std::vector<std::string_view>& lines, bool trailing_nl) {
  return join(lines, trailing_nl);
}

}  // namespace qel
