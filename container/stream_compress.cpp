// compress_stream: header, per-chunk encode/check/frame choice, closing
// digest and the summary lines.
#include "container/stream_compress.h"

#include <chrono>
#include <filesystem>

#include "common/errors.h"
#include "common/printed_forms.h"
#include "container/backends.h"
#include "container/output_target.h"
#include "container/sha256.h"
#include "container/stream_table.h"
#include "container/summary_text.h"
#include "core/varint.h"

namespace qel {
namespace {

std::string streamable_list() {
  std::string text = "[";
  for (const auto& name : STREAMABLE) {  // std::set: already sorted
    if (text.size() > 1) text += ", ";
    text += repr_text(name);
  }
  return text + "]";
}

}  // namespace

std::uint64_t compress_stream(const std::string& domain, const StreamInput& input, const std::string& output_path,
                              const StreamCompressOptions& o, std::ostream& out, const CodecFactory& codecs) {
  if (!STREAMABLE.count(domain))
    throw InvalidValue("domain '" + domain + "' does not support streaming (use " + streamable_list() + ")");
  if (o.chunk_lines < 0)
    throw InvalidValue("chunk size must not be negative (got " + std::to_string(o.chunk_lines) + ")");
  if (input.path) refuse_same_file(*input.path, output_path);

  CodecSettings enc_settings;
  enc_settings.delimiter = o.delimiter;
  enc_settings.quote_aware = o.quote_aware;
  CodecPtr encoder = codecs(domain, enc_settings);
  CodecPtr decoder = codecs(domain, decoder_settings(o.delimiter));
  const auto start = std::chrono::steady_clock::now();

  std::uint64_t input_bytes = 0, frames = 0, raw_frames = 0;
  bool all_verified = true;
  Sha256 digest;
  OutputTarget target(output_path);
  std::string header = MAGIC_STREAM;
  header += static_cast<char>(*codec_id_of(domain));
  append_varint(header, static_cast<std::uint64_t>(o.chunk_lines));
  target.write(header);

  LineChunks chunks(input, static_cast<std::uint64_t>(o.chunk_lines));
  std::string chunk;
  while (chunks.next(chunk)) {
    digest.update(chunk);
    auto [lines, trailing] = _chunk_to_lines(chunk);
    LinesResult encoded = encoder->encode_lines(lines, trailing);
    lines.clear();
    std::string body = pack(encoded.streams, o.preset, o.backend).body;
    encoded.streams = StreamMap();  // the packed table holds them now
    const bool verified = decoder->decode(unpack(body)) == chunk;
    if (!verified) all_verified = false;
    std::string raw = _backend_compress(chunk, o.backend, o.preset);
    std::string payload;
    // A chunk that failed its check goes out raw, exact by construction, so
    // the container never loses data even though the run is refused.
    if (!verified || raw.size() + 1 < body.size()) {
      payload.reserve(2 + raw.size());
      payload += '\x01';
      payload += static_cast<char>(static_cast<unsigned char>(o.backend));
      payload += raw;
      ++raw_frames;
    } else {
      payload.reserve(1 + body.size());
      payload += '\x00';
      payload += body;
    }
    std::string length;
    append_varint(length, payload.size());
    target.write(length);
    target.write(payload);
    input_bytes += chunk.size();
    ++frames;
  }
  target.write(digest.digest());
  target.write(INTEG_MAGIC);
  target.commit();
  const std::uint64_t size = target.bytes_written();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::string name = "stream";
  if (o.label && !o.label->empty())
    name = *o.label;
  else if (input.path)
    name = std::filesystem::path(*input.path).filename().string();
  out << "[" << domain << "/stream] " << name << "\n"
      << "  original : " << size_field(input_bytes) << " bytes   (" << frames << " frames x "
      << with_commas(o.chunk_lines) << " lines, " << raw_frames << " raw-fallback)\n"
      << "  QEL     : " << size_field(size) << " bytes  ("
      << ratio_text(size, input_bytes) << ")\n"
      << "  LOSSLESS (byte-for-byte): " << (all_verified ? "True" : "False") << "   (" << fixed(elapsed, 1)
      << "s, peak memory ~ one chunk)\n";
  if (!all_verified) {
    out << "  !! REFUSING TO TRUST THIS OUTPUT\n" << std::flush;
    throw ExitRequest{2};
  }
  return size;
}

}  // namespace qel
