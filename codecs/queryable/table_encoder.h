// The end of every queryable encoder: once the records are read, settle the
// meta from the row groups and the tail region, and lay out the streams in
// their fixed order: "meta", "index", the codec's small streams, "blocks".
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/codec.h"
#include "codecs/queryable/queryable_format.h"
#include "codecs/queryable/record_source.h"
#include "codecs/queryable/row_group_writer.h"
#include "codecs/queryable/tail_region.h"

namespace qel {

// How many records an encoder took and whether the last one was terminated.
struct RecordCount {
  std::uint64_t records = 0;
  bool last_terminated = false;
  void add(const RecordSource::Record& record) {
    last_terminated = record.terminated;
    ++records;
  }
};

// `meta` comes with what the codec alone knows (kind, ncols, rg, delim,
// quote mode); the rest is filled in here. Stats: lines, structured, tail,
// columns, row_groups, row_group, (header,) coltypes.
EncodeResult finish_table(QueryMeta meta, RowGroupWriter::Result table, TailWriter& tail, const RecordSource& source,
                          const RecordCount& count, std::vector<std::pair<std::string, std::string>> small_streams);

}  // namespace qel
