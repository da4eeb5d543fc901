// Writing and walking the tail region.
#include "codecs/queryable/tail_region.h"

#include <algorithm>
#include <memory>

#include "common/errors.h"
#include "core/varint.h"
#include "codecs/queryable/queryable_format.h"

namespace qel {

namespace {
// Once this many raw tail bytes are pending, they are coded as one chunk.
constexpr std::size_t TAIL_CHUNK = 1u << 20;
}

void TailWriter::add(std::uint64_t record, std::string_view raw) {
  // Only the gap from the previous record is stored. Records 0 and 5 give gaps 0 and 4.
  append_varint(pending_, record - next_);
  append_varint(pending_, raw.size());
  pending_.append(raw);
  next_ = record + 1;
  ++count_;
  if (pending_.size() >= TAIL_CHUNK) flush();
}

void TailWriter::flush() {
  if (pending_.empty()) return;
  struct ChunkCoding {
    std::string raw, block;
  };
  auto coding = std::make_shared<ChunkCoding>();
  // The swap hands the pending bytes to the shared coding object and leaves pending_ empty for the
  // next records.
  coding->raw.swap(pending_);
  const std::uint64_t bytes = coding->raw.size();
  const BlockBackend backend = backend_;
  // The pool task holds a memory grant sized for the coder while it compresses. It then frees the
  // raw bytes at once, rather than keeping them until delivery.
  auto code = [coding, backend] {
    const BlockCodingGrant grant(block_compress_memory(coding->raw.size(), backend));
    coding->block = block_compress_bytes(coding->raw, backend);
    std::string().swap(coding->raw);
  };
  // Each chunk lands as a varint length and then its block; the window delivers chunks in the
  // order they were started.
  auto deliver = [this, coding] {
    append_varint(region_, coding->block.size());
    region_ += coding->block;
  };
  codings_.start(bytes, std::move(code), std::move(deliver));
}

std::string TailWriter::finish() {
  // Draining after the last flush ensures every chunk has been appended before region_ is moved
  // out.
  flush();
  codings_.drain();
  return std::move(region_);
}

bool TailCursor::next(std::uint64_t& record, std::string_view& raw) {
  while (!chunk_open_ || chunk_pos_ >= chunk_.data.size()) {
    if (chunk_open_ && chunk_pos_ != chunk_.data.size()) throw QELError("corrupt tail region");
    if (region_pos_ >= region_len_) return false;
    // A chunk's length is a varint of at most ten bytes.
    std::string head;
    std::string_view head_view;
    if (read_) {
      // At most ten bytes are read, enough for any varint length, and fewer near the region's end.
      head = read_(region_pos_, std::min<std::uint64_t>(10, region_len_ - region_pos_));
      head_view = head;
    } else {
      head_view = region_.substr(static_cast<std::size_t>(region_pos_));
    }
    auto [len, head_len] = read_varint_checked(head_view, 0);
    const std::uint64_t next = region_pos_ + head_len;
    // The length is compared against the room left rather than adding next + len, so a huge length
    // cannot wrap. A zero-length chunk is rejected.
    if (len == 0 || next > region_len_ || len > region_len_ - next)
      throw QELError("corrupt tail region (chunk outside region)");
    if (read_) {
      // The head read may have taken the chunk's first bytes already: each
      // byte of the region is read once.
      std::string block = head.substr(static_cast<std::size_t>(head_len));
      // When the head read already covered the whole chunk (a chunk shorter than the ten-byte
      // read), the extra bytes are cut off.
      if (block.size() >= len) {
        block.resize(static_cast<std::size_t>(len));
      } else {
        const std::uint64_t more = len - block.size();
        const std::string rest = read_(next + block.size(), more);
        if (rest.size() != more) throw QELError("corrupt tail region (short chunk read)");
        block += rest;
      }
      chunk_ = block_decompress_parts(block);
    } else {
      chunk_ = block_decompress_parts(region_.substr(static_cast<std::size_t>(next), static_cast<std::size_t>(len)));
    }
    // A chunk with no data can hold no record, so it is rejected, as is one whose cells_at is not
    // zero.
    if (chunk_.cells_at != 0 || chunk_.data.empty()) throw QELError("corrupt tail region (chunk)");
    chunk_pos_ = 0;
    chunk_open_ = true;
    region_pos_ = next + len;
  }
  // Each record is a gap and then a length. The record number is the previous number + 1 + gap, so
  // after record 4 a gap of 2 gives record 7.
  auto [gap, p1] = read_varint_checked(chunk_.data, chunk_pos_);
  auto [len, p2] = read_varint_checked(chunk_.data, p1);
  if (len > chunk_.data.size() - p2) throw QELError("corrupt tail region (record overruns)");
  // This guard stops next_ + gap from wrapping past the largest record number.
  if (gap > UINT64_MAX - next_) throw QELError("corrupt tail region (record number)");
  record = next_ + gap;
  next_ = record + 1;
  // `raw` points into chunk_, so it stays valid only until the next chunk is opened.
  raw = std::string_view(chunk_.data).substr(p2, static_cast<std::size_t>(len));
  chunk_pos_ = p2 + static_cast<std::size_t>(len);
  return true;
}

}  // namespace qel
