// The osm codec: OSM XML (and other one-element-per-line XML) with the
// attribute values lifted into columns.
//
// Every name="value" of a line is cut out; what remains is the line's
// template (indentation, element, attribute names, closing), numbered by
// first use. Each value goes to the column of its element and attribute name
// (node id, tag k, nd ref, ...), which the decoder reads off the template
// itself: plain integers as differences from the column's previous value,
// other values as text. Lines holding the marker bytes 0x01 or 0x02 are kept
// verbatim. Streams:
//   meta      version 1, varint line count, trailing-newline byte
//   templates the template dictionary
//   tids      varint template id per line, 0 = verbatim
//   text      text value columns (core/column_cells.h)
//   ints      integer value columns (core/column_cells.h)
//   verbatim  varint length + bytes per verbatim line
// Empty streams other than meta are left out.
#pragma once

#include "core/codec.h"

namespace qel {

class ColumnarOSM : public Codec {
 public:
  ColumnarOSM() = default;
  EncodeResult encode(const std::string& input_path, std::optional<std::int64_t> max_lines = std::nullopt) override;
  std::string decode(const StreamMap& streams) override;
  // decode, refusing with QELError once the output would pass `output_limit`.
  std::string decode_within(const StreamMap& streams, std::uint64_t output_limit) const;
  std::string class_name() const override { return "ColumnarOSM"; }

  // One call's lines (the whole input of encode).
  LinesResult encode_text_lines(const std::vector<std::string>& lines, bool trailing_nl) const;
};

}  // namespace qel
