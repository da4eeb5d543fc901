// The osm codec: OSM XML (and other one-element-per-line XML) with the
// attribute values lifted into typed columns.
//
// Every name="value" or name='value' of a line is cut out; what remains is
// the line's template (indentation, element, attribute names, quotes,
// closing), numbered by first use. Each value goes to the column of its
// element and attribute name (node id, node lat, nd ref, ...), which the
// decoder reads off the template itself. A tag's value goes to a column of
// its own per tag key (the values of "highway" apart from those of "name"),
// and a relation member's ref and role per member type, up to a bounded
// number of such keyed columns; past it, or for a key longer than 64 bytes,
// the value shares the element's plain column. A way's node refs and the
// timestamps are stored in forms of their own (osm_value_cells.h: positions
// among the node ids listed so far, seconds since 1970). The columns are stored by
// core/typed_columns.h: ids and coordinates as numbers in binary (as
// differences where that is smaller, decimals at their scale), timestamps by
// their shape and numbers, user names, changesets, tag keys and values of a
// repeating kind as dictionaries. Lines holding the marker byte 0x01 are
// kept verbatim. The stream and its parts are in osm_layout.h.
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
