// The json codec: NDJSON lines shredded by path, with derivation rules.
#pragma once

#include "core/codec.h"

namespace qel {

class ShredDeriveJSON : public Codec {
 public:
  EncodeResult encode(const std::string& input_path, std::optional<std::int64_t> max_lines = std::nullopt) override;
  std::string decode(const StreamMap& streams) override;
  bool has_encode_lines() const override { return true; }
  LinesResult encode_lines(const std::vector<std::string>& lines, bool trailing_nl) override;
  std::string class_name() const override { return "ShredDeriveJSON"; }
};

}  // namespace qel
