// typed_read_peak_bytes: the figures of the serial read's peak.
#include "lakehouse/typed_read_memory.h"

#include "common/saturating.h"

namespace qel {
namespace {

// The block the read takes its text in (Arrow's default block size).
constexpr std::uint64_t kBlockBytes = 1 << 20;
// What one block in flight holds, per byte of the block: the block read,
// the line cut across two blocks joined (up to a block more), the parsed
// fields of both (up to their size) and a 4-byte descriptor per field (at
// most one field per byte).
constexpr std::uint64_t kInFlightPerBlockByte = 20;
// Each block's chunk of each column: its buffers' padding and objects.
constexpr std::uint64_t kPerChunk = 1 << 10;
// The reader's own: its builders, parser and converters.
constexpr std::uint64_t kReaderBytes = 8ull << 20;

// Bytes a row of a column of `type` takes, beside its validity bit and
// (`text_share`) its share of the text.
std::uint64_t row_bytes(const arrow::DataType* type, bool& text_share) {
  if (type) {
    switch (type->id()) {
      case arrow::Type::HALF_FLOAT: return 4 + 2;
      case arrow::Type::STRING:
      case arrow::Type::BINARY: text_share = true; return 4;
      case arrow::Type::LARGE_STRING:
      case arrow::Type::LARGE_BINARY: text_share = true; return 8;
      default: break;
    }
    if (type->bit_width() > 0) return static_cast<std::uint64_t>(type->bit_width() + 7) / 8;
  }
  text_share = true;
  return 8;
}

}  // namespace

std::uint64_t typed_table_bytes(const std::vector<std::shared_ptr<arrow::DataType>>& types, std::uint64_t rows,
                                std::uint64_t text_bytes) {
  std::uint64_t columns = 0;
  bool text_share = false;
  for (const auto& type : types) {
    const std::uint64_t per_row = type && type->id() == arrow::Type::BOOL ? 0 : row_bytes(type.get(), text_share);
    // Values (a bool's are bits) and the validity bits.
    const std::uint64_t bits = type && type->id() == arrow::Type::BOOL ? 2 : 1;
    columns = saturating_sum(columns,
                             saturating_sum(saturating_product(rows, per_row), saturating_product(rows / 8 + 1, bits)));
  }
  if (text_share) columns = saturating_sum(columns, text_bytes);
  const std::uint64_t blocks = text_bytes / kBlockBytes + 1;
  const std::uint64_t chunks =
      saturating_product(saturating_product(blocks, static_cast<std::uint64_t>(types.size())), kPerChunk);
  return saturating_sum(columns, chunks);
}

std::uint64_t typed_read_peak_bytes(const std::vector<std::shared_ptr<arrow::DataType>>& types, std::uint64_t rows,
                                    std::uint64_t text_bytes) {
  const std::uint64_t in_flight =
      saturating_product(text_bytes < kBlockBytes ? text_bytes + 1 : kBlockBytes, kInFlightPerBlockByte);
  return saturating_sum(typed_table_bytes(types, rows, text_bytes), saturating_sum(in_flight, kReaderBytes));
}

}  // namespace qel
