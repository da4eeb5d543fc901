// decompress_stream: frame walking, raw and structured frames, the digest.
#include "container/stream_decompress.h"

#include <exception>

#include "common/errors.h"
#include "common/progress.h"
#include "container/backends.h"
#include "container/constants.h"
#include "container/digesting_writer.h"
#include "container/output_target.h"
#include "container/sha256.h"
#include "container/stream_table.h"
#include "container/summary_lines.h"
#include "core/varint.h"

namespace qel {

void decompress_stream(std::string_view blob, const std::string& output_path,
                       const std::optional<std::string>& expected, std::ostream& out, const CodecFactory& codecs) {
  decompress_stream(blob, OutputPlace{output_path}, expected, out, codecs);
}

void decompress_stream(std::string_view blob, const OutputPlace& output, const std::optional<std::string>& expected,
                       std::ostream& out, const CodecFactory& codecs) {
  if (blob.size() < 5) throw IndexLookup("index out of range");
  const int id = static_cast<unsigned char>(blob[4]);
  std::optional<std::string> domain = domain_of_id(id);
  if (!domain) throw QELError("unknown codec id " + std::to_string(id));
  if (!expected) throw QELError("stream container has no closing digest (file cut short?); nothing written");
  std::size_t pos = decode_varint(blob, 5).second;  // lines per chunk: not needed to decode

  // One frame is decoded at a time, on this thread, its streams side by side
  // on the pool, while the frame before is hashed and written: a frame's
  // decode is what a serial run holds at its peak, and frames decoded side
  // by side would hold it once per thread.
  CodecPtr codec = codecs(*domain, CodecSettings{});
  const StreamLimits limits = codec->stream_limits();

  OutputTarget target(output);
  DigestingWriter writer(&target);
  // The frames are read off in turn; a damaged frame header is raised only
  // once every frame before it is decoded and out, as in a serial walk.
  std::exception_ptr header_error;
  while (pos < blob.size()) {
    std::string_view frame;
    try {
      auto [n, after] = decode_varint(blob, pos);
      pos = after;
      if (n == 0 || n > blob.size() - pos) throw QELError("frame length out of range");
      frame = blob.substr(pos, n);
      pos += n;
      if (frame[0] == 1 && frame.size() < 2) throw QELError("truncated raw frame");
    } catch (...) {
      header_error = std::current_exception();
      break;
    }
    try {
      if (frame[0] == 1) {
        // Raw frames decode in pieces: a frame's declared size never decides
        // how much memory is held.
        _backend_decompress_to(frame.substr(2), static_cast<unsigned char>(frame[1]),
                               [&](std::string_view piece) { writer.add(piece); });
      } else {
        writer.add(codec->decode(unpack(frame.substr(1), 0, limits)));
      }
    } catch (...) {
      writer.fail_with(std::current_exception());
    }
    progress_advance(frame.size());
  }
  if (header_error) writer.fail_with(header_error);
  const std::string digest = writer.finish();
  progress_clear();
  SummaryLines summary(out);
  summary.after([&] {
    summary.lines() << "[" << *domain << "/stream] decompressed -> " << shown_output_name(output.path) << "\n";
    if (digest != *expected) {
      // Not committed: the temporary file goes away and the user's file stays.
      throw QELError("INTEGRITY CHECK FAILED -- decoded stream does not match the embedded SHA-256; output discarded");
    }
    summary.checked();
    target.commit();
    summary.lines() << "  integrity: SHA-256 verified (decode == original)\n";
  });
}

}  // namespace qel
