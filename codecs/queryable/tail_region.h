// The tail region at the end of "blocks": the records that are not structured
// rows (wrong field count, non-object lines, cells holding a line feed, line
// ends other than the table's), each
// with its record number, so decode can put them back in place. Written in
// compressed chunks of about 1 MiB so the encoder never holds more raw tail
// than that. Layout: repeated [varint chunk length][block]; a chunk's cells
// text is repeated [varint gap][varint length][bytes], where record number =
// previous record number + 1 + gap (the first counts from 0).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "codecs/queryable/block_codec.h"
#include "common/task_window.h"
#include "codecs/queryable/block_coding_budget.h"

namespace qel {

class TailWriter {
 public:
  explicit TailWriter(BlockBackend backend) : backend_(backend) {}
  void add(std::uint64_t record, std::string_view raw);
  std::string finish();  // the region's bytes
  std::uint64_t count() const { return count_; }

 private:
  void flush();
  BlockBackend backend_;
  std::string pending_, region_;
  std::uint64_t next_ = 0, count_ = 0;
  TaskWindow codings_;  // chunks coded on the pool, appended in order
};

// Walks a tail region in order; every malformation raises QELError.
class TailCursor {
 public:
  // `read(off, len)` gives `len` bytes at `off` within the region.
  using ReadRegion = std::function<std::string(std::uint64_t off, std::uint64_t len)>;

  explicit TailCursor(std::string_view region) : region_(region), region_len_(region.size()) {}
  // Reads the region a chunk at a time, so only one chunk is held.
  TailCursor(std::uint64_t region_len, ReadRegion read) : region_len_(region_len), read_(std::move(read)) {}
  // The next tail record, or false at the end of the region.
  bool next(std::uint64_t& record, std::string_view& raw);

 private:
  std::string_view region_;
  std::uint64_t region_len_ = 0;
  ReadRegion read_;
  std::uint64_t region_pos_ = 0;
  BlockContent chunk_;
  std::size_t chunk_pos_ = 0;
  bool chunk_open_ = false;
  std::uint64_t next_ = 0;
};

}  // namespace qel
