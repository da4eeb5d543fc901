// Fuzz target for the vcf decoder. The input is cut into the codec's thirteen
// streams, each prefixed by a one-byte length (0xFF: the stream is absent).
// Any input must end in decoded bytes or a qel error, never a crash, and
// streams that decode must decode to the same bytes as a container keeps them
// (without the bytes past the decoder's reads); the output ceiling is kept
// small so hostile counts cannot allocate gigabytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "codecs/vcf/vcf_decoder.h"
#include "codecs/vcf/vcf_layout.h"
#include "common/errors.h"
#include "core/fuzz/kept_streams.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* const kNames[] = {"meta", "flags", "chrom", "pos", "id", "ref", "alt",
                                       "qual", "filter", "info", "format", "gt", "verbatim"};
  qel::StreamMap streams;
  std::size_t at = 0;
  for (const char* name : kNames) {
    if (at >= size) break;
    std::size_t length = data[at++];
    if (length == 0xFF) continue;
    if (length > size - at) length = size - at;
    streams.set(name, std::string(reinterpret_cast<const char*>(data + at), length));
    at += length;
  }
  std::string decoded;
  try {
    decoded = qel::vcf::decode_chunk(streams, 1 << 24);
  } catch (const qel::Error&) {
    return 0;
  }
  const qel::StreamMap kept = qel::fuzzing::kept_for_decoder(streams, qel::vcf::vcf_stream_limits());
  if (qel::vcf::decode_chunk(kept, 1 << 24) != decoded) std::abort();
  return 0;
}
