// The vcf codec: VCF text as nine fixed-column streams, POS as differences and
// the genotype matrix as sparse records against each chunk's most common
// genotype. Lossless for any bytes; line-streamable; holds no state.
#pragma once

#include "core/codec.h"

namespace qel {

class VCFCodec : public Codec {
 public:
  EncodeResult encode(const std::string& input_path, std::optional<std::int64_t> max_lines = std::nullopt) override;
  std::string decode(const StreamMap& streams) override;
  bool has_encode_lines() const override { return true; }
  LinesResult encode_lines(const std::vector<std::string>& lines, bool trailing_nl) override;
  std::string class_name() const override { return "VCFCodec"; }
  StreamLimits stream_limits() const override;
};

}  // namespace qel
