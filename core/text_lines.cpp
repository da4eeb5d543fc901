// Splitting input text into lines and joining them again (see text_lines.h).
#include "core/text_lines.h"

namespace qel {

TextLines split_text_lines(std::string_view text, std::optional<std::int64_t> max_lines) {
  TextLines out;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.lines.emplace_back(text.substr(start));
      break;
    }
    out.lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  out.trailing_nl = !text.empty() && text.back() == '\n';
  if (out.trailing_nl) out.lines.pop_back();
  if (max_lines) {
    std::int64_t n = static_cast<std::int64_t>(out.lines.size());
    std::int64_t keep = *max_lines >= 0 ? std::min(*max_lines, n) : std::max<std::int64_t>(0, n + *max_lines);
    out.lines.resize(static_cast<std::size_t>(keep));
  }
  return out;
}

std::string join_text_lines(const std::vector<std::string>& lines, bool trailing_nl) {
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

}  // namespace qel
