// The dicom codec's streams:
//   meta    version 1, plane count byte
//   header  every byte before the pixel data value
//   plane0 .. planeN-1   the pixel value's byte planes (core/byte_planes.h)
//   odd     pixel bytes past the last whole sample
//   tail    every byte after the pixel data value
// Empty streams other than meta are left out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel::dicom {

inline constexpr std::uint8_t FORMAT_VERSION = 1;
inline constexpr std::size_t MAX_PLANES = 8;

inline constexpr const char* META_STREAM = "meta";
inline constexpr const char* HEADER_STREAM = "header";
inline constexpr const char* TAIL_STREAM = "tail";

}  // namespace qel::dicom
