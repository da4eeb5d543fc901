// Small text pieces shared by the encoders' summary lines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/printed_forms.h"

namespace qel {

// "12.34% of original", or "empty input" when nothing was read.
inline std::string ratio_text(std::uint64_t written, std::uint64_t original) {
  if (original == 0) return "empty input";
  return fixed(static_cast<double>(written) / static_cast<double>(original) * 100.0, 2) + "% of original";
}

// The input's name in a summary: the caller's label when it gives one (the
// name of what a scratch copy was made from), else the file name of `path`.
inline std::string shown_input_name(const std::optional<std::string>& label, const std::string& path) {
  return label && !label->empty() ? *label : std::filesystem::path(path).filename().string();
}

}  // namespace qel
