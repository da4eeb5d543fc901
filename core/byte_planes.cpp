// Byte-plane split and join (see byte_planes.h).
#include "core/byte_planes.h"

#include "common/errors.h"

namespace qel {

BytePlanes split_byte_planes(std::string_view data, std::size_t width) {
  if (width == 0) width = 1;
  BytePlanes out;
  std::size_t items = data.size() / width;
  out.planes.assign(width, std::string(items, '\0'));
  for (std::size_t i = 0; i < items; ++i)
    for (std::size_t k = 0; k < width; ++k) out.planes[k][i] = data[i * width + k];
  out.tail = std::string(data.substr(items * width));
  return out;
}

std::string join_byte_planes(const std::vector<std::string_view>& planes, std::string_view tail) {
  std::size_t width = planes.size();
  std::size_t items = width ? planes[0].size() : 0;
  for (const auto& p : planes)
    if (p.size() != items) throw QELError("corrupt byte planes: planes differ in length");
  std::string out(items * width, '\0');
  for (std::size_t k = 0; k < width; ++k)
    for (std::size_t i = 0; i < items; ++i) out[i * width + k] = planes[k][i];
  out.append(tail);
  return out;
}

}  // namespace qel
