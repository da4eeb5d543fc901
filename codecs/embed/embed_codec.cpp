// The embed codec (see embed_codec.h).
#include "codecs/embed/embed_codec.h"

#include <string_view>

#include "codecs/embed/embed_layout.h"
#include "common/file_io.h"
#include "core/byte_planes.h"

namespace qel {
namespace {

using embed::FORMAT_VERSION;
using embed::MAX_PLANES;
// The item width assumed for any input that is not a .npy file.
constexpr std::size_t RAW_ITEM_BYTES = 4;

// Length of the .npy header (magic to the end of its dictionary) and the
// item size its descr names; false when `d` is not a .npy file.
bool parse_npy(std::string_view d, std::size_t& header_len, std::size_t& item_bytes) {
  // A .npy file needs the six-byte magic and at least the version bytes and a two-byte length.
  if (d.size() < 10 || d.substr(0, 6) != "\x93NUMPY") return false;
  unsigned major = static_cast<unsigned char>(d[6]);
  std::size_t dict_len = 0, dict_at = 0;
  // Version 1 stores the dictionary length in two bytes at offset 8, with the dictionary at 10.
  // Versions 2 and 3 store it in four bytes, with the dictionary at 12.
  if (major == 1) {
    dict_len = static_cast<unsigned char>(d[8]) | static_cast<std::size_t>(static_cast<unsigned char>(d[9])) << 8;
    dict_at = 10;
  } else if ((major == 2 || major == 3) && d.size() >= 12) {
    dict_len = 0;
    for (int k = 3; k >= 0; --k) dict_len = dict_len << 8 | static_cast<unsigned char>(d[8 + k]);
    dict_at = 12;
  } else {
    return false;
  }
  // A length running past the end of the data means the file is treated as not .npy.
  if (dict_len > d.size() - dict_at) return false;
  std::string_view dict = d.substr(dict_at, dict_len);
  // The header covers the magic, version, length field and the whole dictionary, padding included.
  header_len = dict_at + dict_len;
  // A .npy file whose descr is missing or unreadable still counts as .npy, with one-byte items.
  item_bytes = 1;
  std::size_t key = dict.find("'descr':");
  if (key == std::string_view::npos) return true;
  std::size_t q = dict.find('\'', key + 8);
  if (q == std::string_view::npos) return true;
  std::size_t end = dict.find('\'', q + 1);
  if (end == std::string_view::npos) return true;
  std::string_view descr = dict.substr(q + 1, end - q - 1);  // e.g. <f4, |u1, >i8
  // Digits are read from the third character on, past the byte-order and kind characters. The read
  // stops after the value reaches 100.
  std::size_t digits = 0, i = 2;
  for (; i < descr.size() && descr[i] >= '0' && descr[i] <= '9' && digits < 100; ++i)
    digits = digits * 10 + static_cast<std::size_t>(descr[i] - '0');
  // The whole descr must be consumed, so "<f8" gives 8, while "<M8[ns]" stops at '[' and keeps 1.
  // A width above MAX_PLANES (16), as in "<U20", also keeps 1.
  if (descr.size() >= 3 && i == descr.size() && digits >= 1 && digits <= MAX_PLANES) item_bytes = digits;
  return true;
}

}  // namespace

EncodeResult EmbedCodec::encode(const std::string& input_path, std::optional<std::int64_t>) {
  return encode_bytes(read_file(input_path));
}

EncodeResult EmbedCodec::encode_bytes(std::string data) const {
  std::string_view d(data);
  std::size_t header_len = 0, item_bytes = RAW_ITEM_BYTES;
  bool npy = parse_npy(d, header_len, item_bytes);
  // Resets to the raw defaults so that a failed parse leaves no header and uses 4-byte items.
  if (!npy) {
    header_len = 0;
    item_bytes = RAW_ITEM_BYTES;
  }
  // Everything after the header is planed. Bytes past the last whole item go to the odd stream
  // described in embed_layout.h.
  BytePlanes planes = split_byte_planes(d.substr(header_len), item_bytes);

  EncodeResult out;
  out.streams.set(embed::META_STREAM, byte_plane_meta(FORMAT_VERSION, item_bytes));
  // Raw files get no header stream, which makes `decode` see an empty header.
  if (header_len) out.streams.set(embed::HEADER_STREAM, std::string(d.substr(0, header_len)));
  put_byte_plane_streams(out.streams, std::move(planes));
  out.stats["bytes"] = data.size();
  out.stats["npy"] = npy;
  out.stats["item_bytes"] = item_bytes;
  out.original = std::move(data);
  return out;
}

StreamLimits EmbedCodec::stream_limits() const { return byte_plane_stream_limits(FORMAT_VERSION); }

// The header is put back in front of the rejoined item bytes, undoing `encode_bytes`.
std::string EmbedCodec::decode(const StreamMap& streams) {
  std::string data = join_byte_plane_streams(streams, FORMAT_VERSION, MAX_PLANES);
  std::string out(streams.get_or_empty(embed::HEADER_STREAM));
  out += data;
  return out;
}

}  // namespace qel
