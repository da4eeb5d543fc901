// Byte-plane split of fixed-width binary items (pixel samples, float
// arrays): plane k holds byte k of every item, so slowly varying high bytes
// and sign/exponent bytes sit together and compress far better than
// interleaved. Bytes past the last whole item are kept apart as the tail.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

struct BytePlanes {
  std::vector<std::string> planes;  // `width` planes of equal length
  std::string tail;                 // size % width trailing bytes
};

BytePlanes split_byte_planes(std::string_view data, std::size_t width);

// The inverse; QELError when the planes differ in length.
std::string join_byte_planes(const std::vector<std::string_view>& planes, std::string_view tail);

}  // namespace qel
