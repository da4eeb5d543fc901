// The json codec: NDJSON lines shredded by path into a token tape, a key
// vocabulary and per-path value columns, with leaves that a built-in rule
// rebuilds from other leaves stored as rule references. Lines whose compact
// JSON form is not exactly themselves are kept verbatim, so any bytes
// round-trip.
#pragma once

#include <string_view>
#include <vector>

#include "codecs/json/path_shredder.h"
#include "codecs/json/shred_layout.h"
#include "core/codec.h"

namespace qel {

class ShredDeriveJSON : public Codec {
 public:
  ShredDeriveJSON();

  EncodeResult encode(const std::string& input_path, std::optional<std::int64_t> max_lines = std::nullopt) override;
  std::string decode(const StreamMap& streams) override;
  bool has_encode_lines() const override { return true; }
  LinesResult encode_lines(const std::vector<std::string>& lines, bool trailing_nl) override;
  std::string class_name() const override { return "ShredDeriveJSON"; }
  StreamLimits stream_limits() const override { return ndjson::shred_stream_limits(/*derived_tokens=*/true); }

  // encode_lines over views of the caller's text (one byte a character).
  LinesResult encode_line_views(const std::vector<std::string_view>& lines, bool trailing_nl);

 private:
  ndjson::PathShredder shredder_;
};

}  // namespace qel
