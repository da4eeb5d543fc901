// The request handler of the local web application: the guards in their
// order (Host 403, Origin 403, key 401, size 413), the routes of GET and
// POST, the JSON reply writer and the mapping of an operation's errors to
// statuses (404 for NotQueryable or a missing file, 422 "reply_too_large:
// …" for a query reply past the configured size, 400 "Kind: message" for
// any other). No per-request log lines.
#pragma once

#include "server/http_exchange.h"
#include "services/desktop/desktop_config.h"

namespace qel::desktop {

void handle_request(http::HttpExchange& exchange, const DesktopConfig& config);

}  // namespace qel::desktop
