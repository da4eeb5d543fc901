// The embed codec: stored numeric arrays (NumPy .npy files, or raw float32
// dumps) with the array data cut into byte planes, one per byte of an item,
// so that sign/exponent bytes of floats sit together. The item width comes
// from the .npy header's descr; any other file is taken as 4-byte items
// (streams in embed_layout.h). Loaded on first use: the module exports
// qel_module_make_codec.
#pragma once

#include "core/codec.h"

namespace qel {

class EmbedCodec : public Codec {
 public:
  EmbedCodec() = default;
  EncodeResult encode(const std::string& input_path, std::optional<std::int64_t> max_lines = std::nullopt) override;
  std::string decode(const StreamMap& streams) override;
  std::string class_name() const override { return "EmbedCodec"; }
  StreamLimits stream_limits() const override;

  EncodeResult encode_bytes(std::string data) const;
};

}  // namespace qel
