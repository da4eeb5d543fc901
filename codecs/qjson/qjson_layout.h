// The qjson codec's streams, the JSON table of json_table.h:
//   meta     counts, column types, the layout-block flag, the number of tail
//            lines that are rows, and where the tail region lies in "blocks"
//            (codecs/queryable/queryable_format.h)
//   index    per row group and column, the block's stored length and zone
//            bounds; with row layouts, one more block per group
//            (codecs/queryable/queryable_format.h)
//   blocks   the column blocks (codecs/queryable/block_codec.h), each
//            group's layout-number block after its columns, then the tail
//            region (codecs/queryable/tail_region.h)
//   fields   varint count, then per column its raw key token as varint
//            length and bytes (json_fields.h)
//   layouts  the row layouts, left out when every row is the compact
//            {"k1":v1,...} in column order (json_layouts.h)
#pragma once

namespace qel::qjson {

inline constexpr const char* FIELDS_STREAM = "fields";
inline constexpr const char* LAYOUTS_STREAM = "layouts";

}  // namespace qel::qjson
