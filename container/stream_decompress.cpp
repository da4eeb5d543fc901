// decompress_stream: frame walking, raw and structured frames, the digest.
#include "container/stream_decompress.h"

#include "common/errors.h"
#include "container/backends.h"
#include "container/constants.h"
#include "container/output_target.h"
#include "container/sha256.h"
#include "container/stream_table.h"
#include "core/varint.h"

namespace qel {

void decompress_stream(std::string_view blob, const std::string& output_path,
                       const std::optional<std::string>& expected, std::ostream& out, const CodecFactory& codecs) {
  if (blob.size() < 5) throw IndexLookup("index out of range");
  const int id = static_cast<unsigned char>(blob[4]);
  std::optional<std::string> domain = domain_of_id(id);
  if (!domain) throw QELError("unknown codec id " + std::to_string(id));
  if (!expected) throw QELError("stream container has no closing digest (file cut short?); nothing written");
  std::size_t pos = decode_varint(blob, 5).second;  // lines per chunk: not needed to decode
  CodecPtr codec = codecs(*domain, CodecSettings{});
  Sha256 digest;

  OutputTarget target(output_path);
  while (pos < blob.size()) {
    auto [n, after] = decode_varint(blob, pos);
    pos = after;
    if (n == 0 || n > blob.size() - pos) throw QELError("frame length out of range");
    std::string_view frame = blob.substr(pos, n);
    pos += n;
    if (frame[0] == 1) {
      // Raw frames decode in pieces: a frame's declared size never decides
      // how much memory is held.
      if (frame.size() < 2) throw QELError("truncated raw frame");
      _backend_decompress_to(frame.substr(2), static_cast<unsigned char>(frame[1]), [&](std::string_view piece) {
        digest.update(piece);
        target.write(piece);
      });
    } else {
      std::string data = codec->decode(unpack(frame.substr(1)));
      digest.update(data);
      target.write(data);
    }
  }
  out << "[" << *domain << "/stream] decompressed -> " << output_path << "\n";
  if (digest.digest() != *expected) {
    // Not committed: the temporary file goes away and the user's file stays.
    throw QELError("INTEGRITY CHECK FAILED -- decoded stream does not match the embedded SHA-256; output discarded");
  }
  target.commit();
  out << "  integrity: SHA-256 verified (decode == original)\n";
}

}  // namespace qel
