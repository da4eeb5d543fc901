// Decoding a stream within its limit: the back-end decodes in pieces, the
// stream's first bytes (version and counts) are checked before the rest is
// decoded, decoding stops as soon as the stream passes its ceiling, and the
// bytes after the end of what its decoder reads are dropped as they come, so
// a stream that would expand to gigabytes is refused in bounded memory and
// surplus never takes any.
#pragma once

#include <string>
#include <string_view>

#include "core/stream_limits.h"

namespace qel {

// The decoded bytes of stream `name` (its payload `data`, coded with
// `backend`) up to the end of what its decoder reads (`limit.reach`; all of
// them without one). The whole stream, surplus included, may hold at most
// `limit.ceiling` bytes and no more than the head check allows: QELError
// "stream '<name>' decodes to more than N bytes" past the ceiling, the head
// check's own refusal, and the back-end's errors for a damaged payload or
// one past the back-end's own ceiling. Stored payloads are held to the same
// limit.
std::string decode_within_limit(std::string_view data, int backend, const StreamLimit& limit, std::string_view name);

}  // namespace qel
