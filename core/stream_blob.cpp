// Named streams in one byte string (see stream_blob.h).
#include "core/stream_blob.h"

#include "core/byte_reader.h"
#include "core/varint.h"

namespace qel {

// An empty map yields just the varint 0. Entries are written in the map's order.
std::string join_stream_blob(const StreamMap& streams) {
  std::string out;
  append_varint(out, streams.size());
  for (const auto& [name, bytes] : streams) {
    append_varint(out, name.size());
    out += name;
    append_varint(out, bytes.size());
    out += bytes;
  }
  return out;
}

StreamMap split_stream_blob(std::string_view blob, const std::string& what) {
  ByteReader r(blob, what);
  std::uint64_t n = r.count(2);
  StreamMap out;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::string name(r.length_prefixed());
    // A repeated name is refused instead of silently replacing the earlier stream.
    if (out.contains(name)) r.fail("stream '" + name + "' given twice");
    out.set(name, std::string(r.length_prefixed()));
  }
  // Any bytes left after the last stream make the blob invalid.
  r.expect_end();
  return out;
}

}  // namespace qel
