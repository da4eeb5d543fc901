// The embed codec's streams:
//   meta    version 1, plane count byte
//   header  the .npy header (empty for a raw file)
//   plane0 .. planeN-1   the data's byte planes (core/byte_planes.h)
//   odd     data bytes past the last whole item
// Empty streams other than meta are left out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel::embed {

inline constexpr std::uint8_t FORMAT_VERSION = 1;
inline constexpr std::size_t MAX_PLANES = 16;

inline constexpr const char* META_STREAM = "meta";
inline constexpr const char* HEADER_STREAM = "header";

}  // namespace qel::embed
