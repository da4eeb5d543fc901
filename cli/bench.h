// `qel bench`: the verified size one codec makes of one file, beside what
// gzip, bzip2, xz, zstd and brotli make of the same bytes.
#pragma once

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>

namespace qel::cli {

// Prints the comparison table; raises AssertionFailure "QEL not lossless --
// aborting bench" (printing nothing) when the codec's encoding does not decode
// back to the input.
void bench(const std::string& domain, const std::string& input_path,
           const std::optional<std::string>& template_csv = std::nullopt, int preset = 9,
           std::optional<std::int64_t> max_lines = std::nullopt, const std::string& delimiter = ",",
           std::optional<bool> quote_aware = std::nullopt, std::ostream& out = std::cout);

}  // namespace qel::cli
