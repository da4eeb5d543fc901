// The jsondoc codec: one whole JSON document, whitespace-exact. Structure and
// values go to separate streams (doc mode); a file the document parser does
// not accept is kept verbatim (raw mode). No line streaming, no state.
#pragma once

#include "codecs/jsondoc/doc_decoder.h"
#include "core/codec.h"

namespace qel {

class JSONDoc : public Codec {
 public:
  // Reads the whole file; max_lines is accepted and ignored.
  EncodeResult encode(const std::string& input_path, std::optional<std::int64_t> max_lines = std::nullopt) override;
  std::string decode(const StreamMap& streams) override;
  std::string class_name() const override { return "JSONDoc"; }
  StreamLimits stream_limits() const override { return doc_stream_limits(); }
};

}  // namespace qel
