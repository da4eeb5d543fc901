// The line model of the line codecs: input bytes read as text with one
// character per byte, cut at every newline (which is not kept), the empty
// piece after a final newline dropped and remembered as a flag. Joining the
// lines with newlines and adding the flag's newline gives the bytes back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

struct TextLines {
  std::vector<std::string> lines;
  bool trailing_nl = false;  // the text ended with a newline
};

// The same lines as views into the split text, for readers that keep the
// text and would only copy each line.
struct TextLineViews {
  std::vector<std::string_view> lines;
  bool trailing_nl = false;
};

// Splits `text` (empty text gives one empty line); with `max_lines`, keeps
// only the first that many lines (a negative limit drops that many from the
// end, like a slice; 0 keeps none). The flag still says whether the whole
// text ended with a newline.
TextLines split_text_lines(std::string_view text, std::optional<std::int64_t> max_lines = std::nullopt);
TextLineViews split_text_line_views(std::string_view text, std::optional<std::int64_t> max_lines = std::nullopt);

// The lines joined with newlines, plus one when `trailing_nl`.
std::string join_text_lines(const std::vector<std::string>& lines, bool trailing_nl);
std::string join_text_lines(const std::vector<std::string_view>& lines, bool trailing_nl);

}  // namespace qel
