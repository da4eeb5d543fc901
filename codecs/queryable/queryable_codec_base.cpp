// Settings shared by the queryable codecs (see queryable_codec_base.h).
#include "codecs/queryable/queryable_codec_base.h"

#include "common/errors.h"

namespace qel {

// An absent size falls back to DEFAULT_ROW_GROUP. Zero or a negative size throws InvalidValue
// naming the value, so the cast below only ever sees positive numbers.
std::uint64_t checked_row_group(std::optional<std::int64_t> row_group) {
  if (!row_group) return DEFAULT_ROW_GROUP;
  if (*row_group <= 0) throw InvalidValue("row_group must be a positive integer, not " + std::to_string(*row_group));
  return static_cast<std::uint64_t>(*row_group);
}

QueryableCodecBase::QueryableCodecBase(std::optional<std::int64_t> row_group) : row_group_(row_group) {
  // The size is checked here only so that a bad value fails when the object is built; the result
  // is discarded.
  checked_row_group(row_group_);
}

void QueryableCodecBase::set_block_backend(const std::string& value) {
  // Parsing comes first, so an unknown back-end throws before block_backend_ changes.
  parse_block_backend(value);
  block_backend_ = value;
}

std::uint64_t QueryableCodecBase::row_group(std::optional<std::int64_t> override) const {
  // A per-call override replaces the stored size and goes through the same check.
  return checked_row_group(override ? override : row_group_);
}

}  // namespace qel
