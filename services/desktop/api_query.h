// POST /api/query: the rows of a queryable container (local path or HTTP
// address) that match range or equality conditions, with the reader's
// statistics as proof of how little was read.
#pragma once

#include <cstdint>
#include <string>

#include "services/desktop/desktop_config.h"
#include "services/desktop/remote_wait.h"

namespace qel::desktop {

// 200 with {"rows" (the first `limit`), "row_count", "truncated", "stats"},
// written as the rows are found into the result's `written` text (in
// memory while small, then a temporary file), never past `max_reply_bytes`;
// 402 with the message of a QELError raised while opening or reading the
// container. Everything else is thrown to the handler: a bad body, a
// missing file (404 there), NotQueryable (404), an unknown column name or a
// column position out of range (400), a network or HTTP failure (400), a
// reply that would pass `max_reply_bytes` (http::ReplyTooLarge, 422),
// TooManyWaiting and the server's own failures (503). A remote container is
// read while the request steps aside through `step_aside` (remote_wait.h).
//
// For a local container whose first condition key is a name, every key is
// resolved to its position first; otherwise keys go to the reader as they
// are (a remote reader always gets names unresolved).
// The body is read, then let go of before the container is.
OperationResult api_query(std::string body, std::uint64_t max_reply_bytes, const StepAside& step_aside);

}  // namespace qel::desktop
