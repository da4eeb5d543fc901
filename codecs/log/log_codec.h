// The log codec: any text log, one template per line shape, with the
// leading timestamp and the numbers split out (see template_lines.h; the
// stream and its parts are in template_lines_layout.h).
#pragma once

#include "core/codec.h"

namespace qel {

class LogCodec : public Codec {
 public:
  LogCodec() = default;
  EncodeResult encode(const std::string& input_path, std::optional<std::int64_t> max_lines = std::nullopt) override;
  std::string decode(const StreamMap& streams) override;
  bool has_encode_lines() const override { return true; }
  LinesResult encode_lines(const std::vector<std::string>& lines, bool trailing_nl) override;
  std::string class_name() const override { return "LogCodec"; }
};

}  // namespace qel
