// Byte-plane split of fixed-width binary items (pixel samples, float
// arrays): plane k holds byte k of every item, so slowly varying high bytes
// and sign/exponent bytes sit together and compress far better than
// interleaved. Bytes past the last whole item are kept apart as the tail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/stream_limits.h"
#include "core/stream_map.h"

namespace qel {

struct BytePlanes {
  std::vector<std::string> planes;  // `width` planes of equal length
  std::string tail;                 // size % width trailing bytes
};

BytePlanes split_byte_planes(std::string_view data, std::size_t width);

// The inverse; QELError when the planes differ in length.
std::string join_byte_planes(const std::vector<std::string_view>& planes, std::string_view tail);

// The streams of the byte-plane codecs: "meta" holds a version byte and the
// plane count; the planes go to "plane0" .. "planeN-1" and the tail to
// "odd", empty ones left out.
std::string byte_plane_meta(std::uint8_t version, std::size_t nplanes);
void put_byte_plane_streams(StreamMap& streams, BytePlanes planes);
// Checks "meta" (QELError for another version or more than `max_planes`)
// and joins the planes and "odd" again.
std::string join_byte_plane_streams(const StreamMap& streams, std::uint8_t version, std::size_t max_planes);
// "meta" is its version byte and plane count, the version checked first.
StreamLimits byte_plane_stream_limits(std::uint8_t version);

}  // namespace qel
