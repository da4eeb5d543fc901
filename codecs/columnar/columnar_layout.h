// The columnar codec's streams:
//   meta   version 2, varint line count, trailing-newline byte, delimiter
//          byte, quote-aware byte, varint column count
//   head   the first line
//   shape  varint field count of every later line
//   cols, dict, ids, nums, pads, quotes, text
//          the columns (core/typed_columns.h)
// Empty streams other than meta are left out.
#pragma once

#include <cstdint>

namespace qel::columnar {

inline constexpr std::uint8_t FORMAT_VERSION = 2;

inline constexpr const char* META_STREAM = "meta";
inline constexpr const char* HEAD_STREAM = "head";
inline constexpr const char* SHAPE_STREAM = "shape";

}  // namespace qel::columnar
