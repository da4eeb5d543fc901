// The columnar codec: delimited tables stored column by column.
//
// The first line (usually a header) is kept as it is. Every later line is cut
// at the delimiter (with quote awareness, a delimiter inside a double-quoted
// field does not cut) and its fields are stored in the column of their
// position, so ragged rows simply have fewer or more cells. A field is kept
// with its quotes, so joining the fields with the delimiter always gives the
// line back. The columns are modeled by what they hold (core/typed_columns.h:
// numbers, dates, decimals and enumerations by their shapes, the rest as
// text). The streams are in columnar_layout.h.
#pragma once

#include "core/codec.h"

namespace qel {

class ColumnarDelimited : public Codec {
 public:
  // `delimiter` must be exactly one byte: InvalidValue otherwise.
  explicit ColumnarDelimited(const std::string& delimiter = ",", bool quote_aware = false);
  EncodeResult encode(const std::string& input_path, std::optional<std::int64_t> max_lines = std::nullopt) override;
  std::string decode(const StreamMap& streams) override;
  bool has_encode_lines() const override { return true; }
  LinesResult encode_lines(const std::vector<std::string>& lines, bool trailing_nl) override;
  std::string class_name() const override { return "ColumnarDelimited"; }
  // "meta" by its version and fixed fields, "shape" by the line count in "meta".
  StreamLimits stream_limits() const override;

  char delimiter() const { return delimiter_; }
  bool quote_aware() const { return quote_aware_; }

 private:
  char delimiter_;
  bool quote_aware_;
};

// What decode does, stopping with QELError once the output would pass
// `output_limit` bytes (decode uses the back-ends' ceiling).
std::string decode_columnar(const StreamMap& streams, std::uint64_t output_limit);

// The fields of `line`: cut at every `delimiter`, except, when
// `quote_aware`, inside a double-quoted field. Joining them with the
// delimiter gives `line` back.
std::vector<std::string_view> split_fields(std::string_view line, char delimiter, bool quote_aware);

}  // namespace qel
