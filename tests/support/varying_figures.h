// Test support: printed text with the figures that depend on how fast the
// machine is and how busy it is (elapsed times, durations, rates) masked, so
// that what a run prints can be compared with an expected text or with
// another run's, wherever such a figure stands and whatever follows it.
#pragma once

#include <regex>
#include <string>

namespace qel::testing_support {

// `text` with the number of every time ("0.1s", "8 s", "1.5 min", "2.0 days")
// and every rate ("4.1 MB/s", "0.0 MB/s/core", "1,234 rows/s") replaced by
// "#", the unit kept: "(0.1s, peak memory ~ one chunk)" reads
// "(#s, peak memory ~ one chunk)". Sizes, counts and ratios stay as printed.
inline std::string without_varying_figures(const std::string& text) {
  static const std::regex figure(
      R"((^|[^\w.,-])\d[\d,]*(?:\.\d+)?(\s?(?:ms|s|min|h|days?)\b|\s?[kMGT]?B/s(?:/core)?\b|\s(?:rows|lines)/s\b))");
  return std::regex_replace(text, figure, "$1#$2");
}

}  // namespace qel::testing_support
