// One-shot xz compression of components.
#include "core/component.h"

#include "core/entropy_coding.h"

namespace qel::framework {

std::string compress_to_xz(std::string_view data, int preset) { return entropy::xz_encode(data, preset); }

const std::string& Component::compress(int preset) {
  compressed = compress_to_xz(raw, preset);
  return *compressed;
}

}  // namespace qel::framework
