// Serialising stream mappings into the benchmark blob and back.
#include "codecs/json/bench_blob.h"

#include "common/errors.h"
#include "common/utf8.h"
#include "core/component.h"
#include "core/entropy_coding.h"
#include "core/varint.h"

namespace qel::ndjson {

namespace {

// UTF-8 text -> latin-1 bytes; InvalidValue for a character above U+00FF.
std::string to_latin1(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size()) {
      out += static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F));
    } else {
      throw InvalidValue("'latin-1' codec can't encode the stream name '" + text + "'");
    }
  }
  return out;
}

std::string from_latin1(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) append_utf8(out, c);
  return out;
}

std::string_view slice(std::string_view s, std::size_t& pos, std::uint64_t len) {
  std::string_view out = pos < s.size() ? s.substr(pos, static_cast<std::size_t>(std::min<std::uint64_t>(len, s.size() - pos))) : std::string_view{};
  pos = len > s.size() - std::min(pos, s.size()) ? s.size() + 1 : pos + static_cast<std::size_t>(len);
  return out;
}

// Decodes one stream at the start of `data`; `used` gets the bytes consumed.
// XZError when liblzma refuses the data; `truncated` is set first when the
// data ends before the stream does. OutOfMemory when the decoder cannot have
// its memory: the machine's lack, never a fault of the data.
std::string decode_one(std::string_view data, std::size_t& used, bool& truncated) {
  std::string out;
  const entropy::Decoded d = entropy::xz_decode(data, entropy::XzFraming{}, entropy::DecodeLimits{},
                                                [&out](std::string_view piece) { out.append(piece); });
  if (d.end == entropy::Decoded::out_of_memory) throw OutOfMemory("not enough memory to decode an xz stream");
  if (d.end == entropy::Decoded::cut_short) truncated = true;
  if (!d.ok()) throw XZError(d.why);
  used = data.size() - d.unread;
  return out;
}

}  // namespace

std::string lzma_decompress_all(std::string_view data) {
  std::string out;
  bool first = true;
  for (;;) {
    std::size_t used = 0;
    bool truncated = false;
    try {
      out += decode_one(data, used, truncated);
    } catch (const XZError&) {
      // Leftover bytes that liblzma refuses at once are no stream and are
      // ignored; bytes that could begin one must also end it.
      if (first || truncated) throw;
      break;
    }
    first = false;
    data.remove_prefix(used);
    if (data.empty()) break;
  }
  return out;
}

SerializedBlob serialize(const StreamMap& streams, int preset, NameEncoding names) {
  SerializedBlob r;
  append_varint(r.blob, streams.size());
  for (const auto& [name, bytes] : streams) {
    std::string payload = framework::compress_to_xz(bytes, preset);
    r.sizes.push_back({name, bytes.size(), payload.size()});
    std::string encoded = names == NameEncoding::Latin1 ? to_latin1(name) : name;
    append_varint(r.blob, encoded.size());
    r.blob += encoded;
    append_varint(r.blob, payload.size());
    r.blob += payload;
  }
  return r;
}

StreamMap deserialize(std::string_view blob, NameEncoding names) {
  StreamMap out;
  auto [count, p0] = decode_varint(blob, 0);
  std::size_t pos = p0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (pos > blob.size()) throw IndexLookup("varint runs past the end of its data");
    auto [name_len, p1] = decode_varint(blob, pos);
    pos = p1;
    std::string_view raw_name = slice(blob, pos, name_len);
    std::string name;
    if (names == NameEncoding::Latin1) {
      name = from_latin1(raw_name);
    } else {
      check_utf8(raw_name);
      name = raw_name;
    }
    if (pos > blob.size()) throw IndexLookup("varint runs past the end of its data");
    auto [payload_len, p2] = decode_varint(blob, pos);
    pos = p2;
    std::string_view payload = slice(blob, pos, payload_len);
    out.set(name, lzma_decompress_all(payload));
  }
  return out;
}

}  // namespace qel::ndjson
