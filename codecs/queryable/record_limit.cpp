// A line limit as a count of records to keep: a negative one counts the
// records first.
#include "codecs/queryable/record_limit.h"

namespace qel {

std::optional<std::uint64_t> records_kept(std::optional<std::int64_t> max_lines, RecordSource records) {
  if (!max_lines) return std::nullopt;
  if (*max_lines >= 0) return static_cast<std::uint64_t>(*max_lines);
  std::uint64_t total = 0;
  RecordSource::Record record;
  while (records.next(record)) ++total;
  // -N of a 64-bit count: N itself as unsigned, also for the lowest value.
  const std::uint64_t dropped = 0 - static_cast<std::uint64_t>(*max_lines);
  return total > dropped ? total - dropped : 0;
}

}  // namespace qel
