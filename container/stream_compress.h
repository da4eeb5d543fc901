// The bounded-memory encoder of the line-streamable domains: the input is cut
// into chunks of whole lines, each chunk is encoded, checked by decoding it
// again and written as one frame of the stream container while the next chunk
// is read; the container ends with the SHA-256 of the whole input.
#pragma once

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>

#include "container/codec_factory.h"
#include "container/constants.h"
#include "container/line_chunks.h"

namespace qel {

struct StreamCompressOptions {
  int preset = 9;                      // every structured and raw frame
  std::int64_t chunk_lines = 500000;   // lines per chunk; written into the header
  std::string delimiter = ",";         // encoder and checking decoder
  bool quote_aware = false;            // encoder only
  int backend = B_XZ;
  std::optional<std::string> label;    // shown in place of the input's name
  // The most bytes one raw frame may decode to: the stream decoder refuses
  // more (MAX_BACKEND_OUT), so a larger chunk never goes out raw. Lowered
  // by tests.
  std::uint64_t decode_ceiling = MAX_BACKEND_OUT;
};

// Writes the stream container and returns its size. A domain outside
// STREAMABLE or a negative chunk size is refused (InvalidValue) before the
// output is created. A chunk that fails its check is written as a raw frame,
// so the container still reproduces the input; the run then ends with
// "LOSSLESS ... False", the refusal line and ExitRequest{2}, the container
// left in place. Any error leaves no partial output (an output written where
// it stands, such as standard output, keeps the frames already written,
// without the closing digest that any reader requires). A regular file given
// by path is held from its first read (LineChunks): when the input's end
// finds it other than it was held (cut short, grown, rewritten, replaced or
// removed) or not read whole, it is an OSError naming the change
// (refuse_changed_input, held_input.h), raised before the closing digest is
// written and before any summary. Each chunk is checked as the decoder reads
// it (within its stream limits), and a chunk larger than the decode ceiling
// is never written raw: one that fails its check is a QELError instead, so
// no frame is written that the decoder would refuse.
std::uint64_t compress_stream(const std::string& domain, const StreamInput& input, const std::string& output_path,
                              const StreamCompressOptions& options = {}, std::ostream& out = std::cout,
                              const CodecFactory& codecs = registry_codecs());

}  // namespace qel
