// The reader of the stream container: frame by frame, one decoded chunk in
// memory at a time, with a running SHA-256 checked against the closing digest.
#pragma once

#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "container/codec_factory.h"
#include "container/output_target.h"

namespace qel {

// `blob` is the stream container without its closing 36 bytes and `expected`
// the digest split off from them. A container without a closing digest is
// refused: every stream container this system writes ends with one, so its
// absence means the file was cut short. Any failure leaves no output behind
// (a direct target such as /dev/stdout keeps what reached it).
void decompress_stream(std::string_view blob, const std::string& output_path,
                       const std::optional<std::string>& expected, std::ostream& out = std::cout,
                       const CodecFactory& codecs = registry_codecs());
// The same written to `output`: a path, or a descriptor of the caller's.
void decompress_stream(std::string_view blob, const OutputPlace& output, const std::optional<std::string>& expected,
                       std::ostream& out = std::cout, const CodecFactory& codecs = registry_codecs());

}  // namespace qel
