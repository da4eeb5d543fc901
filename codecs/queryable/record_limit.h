// How many records a queryable codec's encode keeps under a line limit,
// which reads as a slice end, as it does for the line codecs.
#pragma once

#include <cstdint>
#include <optional>

#include "codecs/queryable/record_source.h"

namespace qel {

// Absent keeps every record (absent); 0 keeps none; a count past the end
// keeps them all; a negative -N keeps all but the last N (none when there
// are N or fewer). Only a negative limit reads `records`, to its end, to
// count them: it must give the records the encode reads, in the same way
// (quotes, delimiter, byte order mark passed over).
std::optional<std::uint64_t> records_kept(std::optional<std::int64_t> max_lines, RecordSource records);

}  // namespace qel
