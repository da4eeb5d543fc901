// The qcolumnar codec's streams:
//   meta    counts, column types, line-ending mode, final newline, header
//           flag, quote handling, the delimiter and where the tail region
//           lies in "blocks"; version 2 when the tail holds rows or the first
//           record (their count, and whether the first record is there), when
//           a tail record holds another than one record of another width, or
//           when the first record is data over columns all text (the flag
//           that it names nothing); version 3 when the table carries on one
//           begun in another container, whose column names it holds
//           (codecs/queryable/queryable_format.h)
//   index   per row group and column, the block's stored length and zone
//           bounds (codecs/queryable/queryable_format.h)
//   blocks  the column blocks, group-major and column-minor
//           (codecs/queryable/block_codec.h), then the tail region: the
//           records that are not structured rows, with their positions
//           (codecs/queryable/tail_region.h)
//   bloom   with --bloom only: one byte (hash count), then per index entry
//           a varint byte length and the filter bits
//           (codecs/queryable/bloom_filter.h)
#pragma once

namespace qel::qcolumnar {

inline constexpr const char* BLOOM_STREAM = "bloom";

}  // namespace qel::qcolumnar
