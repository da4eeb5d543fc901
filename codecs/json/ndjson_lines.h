// Splitting NDJSON text into lines the way both shredders see it: only LF
// splits (a CR stays on its line), a final LF is a flag rather than an empty
// last line, and a line limit keeps a prefix with the semantics of a slice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::ndjson {

struct SplitText {
  std::vector<std::string_view> lines;  // views into the split text
  bool trailing_nl = false;
};

// Empty text gives one empty line.
SplitText split_lines(std::string_view text);

// Keeps lines[:max_lines]: 0 keeps none, a negative count drops that many
// lines from the end, a count past the end keeps all.
void keep_first_lines(SplitText& split, std::int64_t max_lines);

// The lines joined with LF, plus a final LF when trailing_nl.
std::string join_lines(const SplitText& split);

}  // namespace qel::ndjson
