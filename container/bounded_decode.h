// Decoding a small stream within its limit: the back-end decodes in pieces,
// the stream's first bytes (version and counts) are checked before the rest
// is decoded, and decoding stops as soon as the stream passes its ceiling, so
// a small stream that would expand to gigabytes is refused in bounded memory.
#pragma once

#include <string>
#include <string_view>

#include "core/stream_limits.h"

namespace qel {

// The decoded bytes of stream `name` (its payload `data`, coded with
// `backend`), at most `limit.ceiling` of them and no more than the head check
// allows. QELError "stream '<name>' decodes to more than N bytes" past the
// ceiling, the head check's own refusal, and the back-end's errors for a
// damaged payload. Stored payloads are held to the same limit.
std::string decode_within_limit(std::string_view data, int backend, const StreamLimit& limit, std::string_view name);

}  // namespace qel
