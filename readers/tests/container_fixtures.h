// Small queryable containers for the readers' tests: made by the real codecs
// from text, or put together by hand when a test needs exact zone maps, a
// chosen stream table or a damaged one.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "container/compress.h"
#include "container/constants.h"
#include "container/stream_table.h"
#include "core/stream_map.h"
#include "core/varint.h"
#include "codecs/queryable/block_codec.h"
#include "codecs/queryable/queryable_format.h"
#include "tests/support/scratch_dir.h"

namespace qel::readers_testing {

// Compresses `text` with a queryable codec into dir/name, keeping the
// queryable form; returns the container's path.
inline std::string make_container(const testing_support::ScratchDir& dir, const std::string& domain,
                                  const std::string& text, std::int64_t row_group, const std::string& name) {
  const std::string src = dir.write(name + ".src", text);
  CompressOptions o;
  o.quiet = true;
  o.keep_queryable = true;
  o.row_group = row_group;
  compress(domain, src, dir.file(name), o);
  return dir.file(name);
}

// The streams of a one-column qcolumnar table with exactly these zones, one
// row group of two rows (cells `cells`) per zone pair.
inline StreamMap zoned_streams(int type, const std::vector<std::pair<ZoneValue, ZoneValue>>& zones,
                               const std::string& cells = "7\n8") {
  QueryMeta m;
  m.kind = KIND_QCOLUMNAR;
  m.n_struct = m.nlines = 2 * zones.size();
  m.ncols = 1;
  m.nrg = zones.size();
  m.rg = 2;
  m.coltypes = {type};
  m.delim = ",";
  std::string blocks;
  std::vector<IndexEntry> entries;
  for (const auto& [lo, hi] : zones) {
    const std::string b = block_compress(cells, "", BlockBackend::Zstd);
    entries.push_back({blocks.size(), b.size(), lo, hi});
    blocks += b;
  }
  m.payload_len = m.tail_off = blocks.size();
  StreamMap s;
  s.set("meta", encode_meta(m));
  s.set("index", encode_index(entries, m.coltypes));
  s.set("blocks", blocks);
  return s;
}

// `streams` with the meta's header flag set: the first row is the table's
// header, whose cells name the columns.
inline StreamMap with_header(StreamMap streams) {
  QueryMeta m = parse_meta(streams.get_or_empty("meta"));
  m.header = true;
  streams.set("meta", encode_meta(m));
  return streams;
}

// The same streams with meta saying the first row names nothing.
inline StreamMap unnamed(StreamMap streams) {
  QueryMeta m = parse_meta(streams.get_or_empty("meta"));
  m.unnamed = true;
  streams.set("meta", encode_meta(m));
  return streams;
}

// A whole-file container of codec `codec_id` holding `streams` ("blocks"
// stored, the others xz), without a trailer.
inline std::string container_bytes(const StreamMap& streams, int codec_id = KIND_QCOLUMNAR) {
  return MAGIC + std::string(1, static_cast<char>(codec_id)) + pack(streams, 9, B_XZ, {"blocks"}).body;
}

// One stream-table entry written by hand: name, back-end byte, the stated
// payload length and the payload bytes actually present.
inline std::string table_entry(const std::string& name, int backend, u128 stated_len, const std::string& payload) {
  return encode_varint(name.size()) + name + std::string(1, static_cast<char>(backend)) + encode_varint(stated_len) +
         payload;
}

}  // namespace qel::readers_testing
