// The jsondoc codec: whole JSON documents, whitespace-exact.
#pragma once

#include "core/codec.h"

namespace qel {

class JSONDoc : public Codec {
 public:
  EncodeResult encode(const std::string& input_path, std::optional<std::int64_t> max_lines = std::nullopt) override;
  std::string decode(const StreamMap& streams) override;
  std::string class_name() const override { return "JSONDoc"; }
};

}  // namespace qel
