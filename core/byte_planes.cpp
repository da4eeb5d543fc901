// Byte-plane split and join (see byte_planes.h).
#include "core/byte_planes.h"

#include "common/errors.h"
#include "core/byte_reader.h"

namespace qel {

// For example, 10 bytes at width 4 give 2 items: plane 0 holds bytes 0 and 4, plane 3 holds bytes
// 3 and 7, and the tail holds bytes 8 and 9. Width 0 is taken as 1, giving one plane equal to the
// data and an empty tail.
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

// The width is the plane count and the item count is the first plane's length. With no planes,
// only the tail comes back.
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

// Two bytes, version then plane count, each narrowed to a single byte.
std::string byte_plane_meta(std::uint8_t version, std::size_t nplanes) {
  std::string meta;
  meta += static_cast<char>(version);
  meta += static_cast<char>(nplanes);
  return meta;
}

// Planes all share one length, so they are either all stored or all left out: all are left out
// only when the data is shorter than the width.
void put_byte_plane_streams(StreamMap& streams, BytePlanes planes) {
  for (std::size_t k = 0; k < planes.planes.size(); ++k)
    if (!planes.planes[k].empty()) streams.set("plane" + std::to_string(k), std::move(planes.planes[k]));
  if (!planes.tail.empty()) streams.set("odd", std::move(planes.tail));
}

// The version is checked before the count, and the count is capped by max_planes before any views
// are made. Absent plane or "odd" streams read as empty, and join then rejects an empty plane
// beside non-empty ones.
std::string join_byte_plane_streams(const StreamMap& streams, std::uint8_t version, std::size_t max_planes) {
  ByteReader meta(streams.get_or_empty("meta"), "meta");
  if (meta.byte() != version) meta.fail("unknown format version");
  std::size_t nplanes = meta.byte();
  if (nplanes > max_planes) meta.fail("too many byte planes");
  meta.expect_end();
  std::vector<std::string_view> planes;
  for (std::size_t k = 0; k < nplanes; ++k) planes.push_back(streams.get_or_empty("plane" + std::to_string(k)));
  return join_byte_planes(planes, streams.get_or_empty("odd"));
}

StreamLimits byte_plane_stream_limits(std::uint8_t version) {
  StreamLimits limits;
  // The check looks only at the version byte of the head, when there is one. The 2 matches the two
  // bytes byte_plane_meta writes.
  limits.cap("meta", StreamLimit{SMALL_STREAM_CEILING, [version](std::string_view head) -> std::uint64_t {
                                   ByteReader meta(head, "meta");
                                   if (!meta.at_end() && meta.byte() != version) meta.fail("unknown format version");
                                   return 2;
                                 }});
  return limits;
}

}  // namespace qel
