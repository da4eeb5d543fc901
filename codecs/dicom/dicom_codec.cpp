// The dicom codec (see dicom_codec.h).
#include "codecs/dicom/dicom_codec.h"

#include <string_view>

#include "codecs/dicom/dicom_layout.h"
#include "common/file_io.h"
#include "core/byte_planes.h"

namespace qel {
namespace {

using dicom::FORMAT_VERSION;
using dicom::MAX_PLANES;

// Assembles four bytes from `at` as a little-endian unsigned value, so bytes 02 00 00 00 give 2.
// The caller must already have checked that `at + 4` does not pass the end of `d`.
std::uint32_t le32(std::string_view d, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(d[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 3])) << 24;
}

// Locates the Pixel Data value inside the file. `start` and `length` bound the value's bytes, and
// `sample_bytes` is the width the planes are cut by. It defaults to 1 and is always overwritten by
// `find_pixels` when a span is found.
struct PixelSpan {
  std::size_t start = 0;
  std::size_t length = 0;
  std::size_t sample_bytes = 1;
};

// Bytes per pixel sample from Bits Allocated (0028,0100), explicit or
// implicit little endian; 0 when absent or unusual.
std::size_t sample_bytes(std::string_view d) {
  static const std::string tag("\x28\x00\x00\x01", 4);
  for (std::size_t at = d.find(tag); at != std::string_view::npos; at = d.find(tag, at + 1)) {
    std::size_t value_at = 0;
    // Explicit VR puts "US" and a two-byte length of 2 after the tag. Implicit VR puts a four-byte
    // length of 2 there instead. Both layouts put the value at `at + 8`, and `at + 10 <= d.size()`
    // guarantees both value bytes exist.
    if (at + 10 <= d.size() && d.substr(at + 4, 4) == std::string_view("US\x02\x00", 4)) value_at = at + 8;
    else if (at + 10 <= d.size() && le32(d, at + 4) == 2) value_at = at + 8;
    if (!value_at) continue;
    unsigned bits = static_cast<unsigned char>(d[value_at]) | static_cast<unsigned char>(d[value_at + 1]) << 8;
    // Only 8, 16 or 32 bits count, so 16 gives 2 bytes per sample. Any other value makes the loop
    // try the next match of the tag.
    if (bits == 8 || bits == 16 || bits == 32) return bits / 8;
  }
  return 0;
}

// The Pixel Data (7FE0,0010) value of defined length, searched from the end.
bool find_pixels(std::string_view d, PixelSpan& span) {
  static const std::string tag("\xE0\x7F\x10\x00", 4);
  // Without the 128-byte preamble and the "DICM" marker, nothing counts as DICOM, and
  // `encode_bytes` keeps the whole file in the header stream.
  if (d.size() < 132 || d.substr(128, 4) != "DICM") return false;
  // The search runs backwards so the last acceptable Pixel Data tag wins. It stops below offset
  // 132 so the preamble and marker are never taken as the tag.
  for (std::size_t at = d.rfind(tag); at != std::string_view::npos && at >= 132; at = d.rfind(tag, at - 1)) {
    std::size_t start = 0;
    std::uint32_t length = 0;
    std::string_view vr = at + 12 <= d.size() ? d.substr(at + 4, 4) : std::string_view();
    // The two zero bytes after OW or OB are part of the compare, so only the explicit form with a
    // reserved field and a four-byte length at `at + 8` takes this branch. Anything else is read
    // as implicit VR.
    if (vr == std::string_view("OW\0\0", 4) || vr == std::string_view("OB\0\0", 4)) {
      length = le32(d, at + 8);
      start = at + 12;
    } else if (at + 8 <= d.size()) {
      length = le32(d, at + 4);
      start = at + 8;
    } else {
      continue;
    }
    // An undefined length (0xFFFFFFFF), an empty value or a length past the end of the data
    // rejects this match, and the next earlier tag is tried.
    if (length == 0xFFFFFFFFu || length == 0 || length > d.size() - start) continue;
    span.start = start;
    span.length = length;
    // Bits Allocated is looked up only in the bytes before the chosen tag.
    span.sample_bytes = sample_bytes(d.substr(0, at));
    // With no usable Bits Allocated, an even length such as 800 is cut as 2-byte samples and an
    // odd one as single bytes.
    if (!span.sample_bytes) span.sample_bytes = length % 2 == 0 ? 2 : 1;
    return true;
  }
  return false;
}

}  // namespace

EncodeResult DICOMCodec::encode(const std::string& input_path, std::optional<std::int64_t>) {
  return encode_bytes(read_file(input_path));
}

EncodeResult DICOMCodec::encode_bytes(std::string data) const {
  std::string_view d(data);
  PixelSpan span;
  bool has_pixels = find_pixels(d, span);
  EncodeResult out;
  // Meta is always written. Its plane count is 0 when no pixel data was found.
  out.streams.set(dicom::META_STREAM, byte_plane_meta(FORMAT_VERSION, has_pixels ? span.sample_bytes : 0));
  // Empty pieces are left out, so a file ending right at the pixel value has no tail stream.
  auto put = [&](const std::string& name, std::string bytes) {
    if (!bytes.empty()) out.streams.set(name, std::move(bytes));
  };
  if (has_pixels) {
    put(dicom::HEADER_STREAM, std::string(d.substr(0, span.start)));
    put_byte_plane_streams(out.streams, split_byte_planes(d.substr(span.start, span.length), span.sample_bytes));
    put(dicom::TAIL_STREAM, std::string(d.substr(span.start + span.length)));
  } else {
    // A file that is not DICOM, or has no acceptable pixel value, goes whole into the header.
    put(dicom::HEADER_STREAM, data);
  }
  out.stats["bytes"] = data.size();
  out.stats["pixel_bytes"] = has_pixels ? span.length : 0;
  out.stats["sample_bytes"] = has_pixels ? span.sample_bytes : 0;
  out.original = std::move(data);
  return out;
}

StreamLimits DICOMCodec::stream_limits() const { return byte_plane_stream_limits(FORMAT_VERSION); }

std::string DICOMCodec::decode(const StreamMap& streams) {
  // Rebuilds in the order `encode_bytes` cut the file: header, then the joined pixel planes, then
  // the tail. Absent streams contribute nothing.
  std::string pixels = join_byte_plane_streams(streams, FORMAT_VERSION, MAX_PLANES);
  std::string out(streams.get_or_empty(dicom::HEADER_STREAM));
  out += pixels;
  out += streams.get_or_empty(dicom::TAIL_STREAM);
  return out;
}

}  // namespace qel
