// The stream writer of the jsondoc codec: turns a file's bytes into doc-mode
// streams (meta, skeleton, colids, value_index, values) when the document
// parser accepts it, or raw-mode streams (meta, raw) otherwise.
#pragma once

#include <string_view>

#include "core/codec.h"

namespace qel {

struct DocEncoding {
  StreamMap streams;
  Stats stats = Stats::object();  // "mode", "cols", "values"
};

inline constexpr char kDocMode = '\x01';
inline constexpr char kRawMode = '\x00';

DocEncoding _encode_bytes(std::string_view raw);

}  // namespace qel
