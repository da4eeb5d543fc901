// The osm codec's stream. One stream, "osm", carries the parts
// (core/stream_blob.h):
//   meta      version 2, varint line count, trailing-newline byte
//   templates the template dictionary
//   tids      varint template id per line, 0 = verbatim
//   cols, dict, ids, nums, pads, quotes, text
//             the value columns (core/typed_columns.h)
//   verbatim  varint length + bytes per verbatim line
// Empty parts other than meta are left out. Every part travels in the one
// stream: a compressed stream of its own costs tens of bytes of back-end
// framing, more than the parts gain apart.
#pragma once

#include <cstdint>

namespace qel::osm {

inline constexpr std::uint8_t FORMAT_VERSION = 2;
inline constexpr const char* STREAM = "osm";

}  // namespace qel::osm
