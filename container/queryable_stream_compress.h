// Queryable streaming compress: a whole-file queryable container made with
// the codec's bounded-memory encode_streaming instead of its whole-input
// encode. Never considers the raw container and always prints its summary;
// the verification gate compares a fresh decode with the input file re-read
// from disk before anything is written (an input that can be read only once,
// such as a pipe, is first kept in a scratch file: see ReplayableInput).
#pragma once

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>

#include "container/codec_factory.h"
#include "container/constants.h"

namespace qel {

struct QueryableStreamOptions {
  int preset = 9;                          // back-end level for every stream
  std::string delimiter = ",";             // encoder and the gate's decoder
  std::optional<bool> quote_aware;         // absent: the codec decides from the input
  TableHeader header = TableHeader::Detect;  // qcolumnar: what the first record is
  int backend = B_XZ;                      // every stream not stored by the codec
  std::optional<std::int64_t> row_group;   // handed to the codec and to encode_streaming
  std::optional<std::string> label;        // shown in place of the input's name
};

// Returns the size of the container written, trailer included. A codec
// without encode_streaming raises MissingAttribute before anything is
// written. A regular input is held from before the encode (held_input.h):
// when the gate's read finds it other than it was held (cut short, grown,
// rewritten, replaced or removed) or not its size, it is an OSError naming
// the change, nothing written. A reconstruction mismatch prints the refusal
// line and throws ExitRequest{2} with nothing written. The gate reads the
// streams within the decoder's own limits: an encoding it would refuse is a
// QELError, nothing written.
std::uint64_t compress_queryable_streaming(const std::string& domain, const std::string& input_path,
                                           const std::string& output_path, const QueryableStreamOptions& options = {},
                                           std::ostream& out = std::cout,
                                           const CodecFactory& codecs = registry_codecs());

}  // namespace qel
