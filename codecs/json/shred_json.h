// The older NDJSON shredder: the same compact-line test, path walk and tape
// as the json codec, without derivation rules, over strict UTF-8 text, in
// seven streams. Reached only through its benchmark program. Its key and
// column numbering carries on across encode calls on one object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "codecs/json/path_shredder.h"
#include "core/codec.h"

namespace qel {

class ShredJSON {
 public:
  ShredJSON();

  // Input that is not UTF-8 raises TextDecodingError before anything else.
  EncodeResult encode(const std::string& input_path, std::optional<std::int64_t> max_lines = std::nullopt);
  // TextDecodingError when the key vocabulary, a column or the verbatim
  // stream is not UTF-8; otherwise as the json codec's decoder.
  std::string decode(const StreamMap& streams);

 private:
  ndjson::PathShredder shredder_;
};

}  // namespace qel
