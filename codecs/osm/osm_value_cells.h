// How two kinds of OSM attribute value are stored in their columns, each
// lossless for any bytes:
//  - A way's node ref that names a node listed earlier in the file becomes
//    'i' and that node's position among the distinct node ids so far, which
//    steps by little from ref to ref where the ids themselves jump.
//  - A timestamp written "YYYY-MM-DDTHH:MM:SSZ" becomes 't' and its seconds
//    since 1970, one number where the text holds six.
// Any other value is kept as written, with a backslash put before one that
// starts with the kind's letter or a backslash.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qel {

class NodePositions {
 public:
  // A node id as listed; a repeated id keeps its first position.
  void add(std::string_view id);
  // The cell stored for a ref.
  void encode_ref(std::string_view ref, std::string& cell) const;
  // The ref a stored cell stands for (a view into the cell or into this
  // object); QELError for a position past the ids listed so far.
  std::string_view decode_ref(std::string_view cell) const;

 private:
  std::unordered_map<std::string, std::size_t> positions_;
  std::vector<std::string> ids_;
};

void encode_timestamp(std::string_view value, std::string& cell);
// The timestamp a stored cell stands for (a view into the cell or into
// `scratch`); QELError for seconds that no four-digit year holds.
std::string_view decode_timestamp(std::string_view cell, std::string& scratch);

}  // namespace qel
