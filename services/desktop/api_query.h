// POST /api/query: the rows of a queryable container (local path or HTTP
// address) that match range or equality conditions, with the reader's
// statistics as proof of how little was read.
#pragma once

#include <string>

#include "services/desktop/desktop_config.h"

namespace qel::desktop {

// 200 with {"rows" (the first `limit`), "row_count", "truncated", "stats"};
// 402 with the message of a QELError raised while opening or reading the
// container. Everything else is thrown to the handler: a bad body, a
// missing file (404 there), NotQueryable (404), an unknown column name or a
// column position out of range (400), a network or HTTP failure (400).
//
// For a local container whose first condition key is a name, every key is
// resolved to its position first; otherwise keys go to the reader as they
// are (a remote reader always gets names unresolved).
OperationResult api_query(const std::string& body);

}  // namespace qel::desktop
