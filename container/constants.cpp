/*
 * Linear scans over CODEC_ID in either direction; the first matching pair decides, and a value not
 * in the table gives nullopt.
 */
#include "container/constants.h"

namespace qel {

std::optional<int> codec_id_of(std::string_view domain) {
  for (const auto& [name, id] : CODEC_ID)
    if (name == domain) return id;
  return std::nullopt;
}

std::optional<std::string> domain_of_id(int id) {
  for (const auto& [name, codec_id] : CODEC_ID)
    if (codec_id == id) return name;
  return std::nullopt;
}

}  // namespace qel
