// Verify without writing: encode, pack with xz, decode with a fresh codec and
// compare (the streams read within the decoder's own limits, as decompress
// reads them), reporting the sizes and the first difference.
#pragma once

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>

#include "container/codec_factory.h"

namespace qel {

struct VerifyOptions {
  std::optional<std::string> template_csv;
  int preset = 9;  // xz level of the packed streams
  std::optional<std::int64_t> max_lines;
  std::string delimiter = ",";
  std::optional<bool> quote_aware;  // absent: qcolumnar decides from the input
};

// True when the decode gives back the input exactly; otherwise prints the
// first difference (when there is one within the shorter length) and throws
// ExitRequest{2}.
bool verify(const std::string& domain, const std::string& input_path, const VerifyOptions& options = {},
            std::ostream& out = std::cout, const CodecFactory& codecs = registry_codecs());

}  // namespace qel
