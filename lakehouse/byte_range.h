// The single byte-range grammar of the cold-tier gateway's Range header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/errors.h"

namespace qel {

// A syntactically valid range that lies outside the entity (416).
class RangeNotSatisfiable : public Error {
 public:
  RangeNotSatisfiable() : Error("") {}
};

// The inclusive byte range (start, end) that the Range header value `rng`
// asks of an entity of `total` bytes, or absent for the whole entity (no
// value, an empty one, or one not beginning with the exact "bytes=").
// One range only: "bytes=A-B", "bytes=A-", "bytes=A", "bytes=-N", numbers
// in decimal of any length with blanks around them and an optional sign
// (a suffix longer than the entity is the whole entity). The end is
// clamped to the entity. A malformed value is an InvalidValue; a range
// outside the entity (start < 0, start > end, start >= total) is
// RangeNotSatisfiable.
std::optional<std::pair<std::int64_t, std::int64_t>> parse_byte_range(const std::optional<std::string>& rng,
                                                                      std::int64_t total);

}  // namespace qel
