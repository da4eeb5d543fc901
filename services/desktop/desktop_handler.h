// The request handler of the local web application: the guards in their
// order (Host 403, Origin 403, key 401, size 413), the temporary folder's
// room for an upload (checked before its body is asked for), the routes of
// GET and POST, the JSON reply writer and the mapping of an operation's
// errors to statuses (404 for NotQueryable or a missing file, 422
// "reply_too_large: …" for a query reply past the configured size, 503 with
// Retry-After for a failure of the server's own (server/server_failure.h:
// memory, descriptors, room, its own files), 400 "Kind: message" for any
// other). No per-request log lines.
#pragma once

#include "server/http_exchange.h"
#include "services/desktop/desktop_config.h"

namespace qel::desktop {

void handle_request(http::HttpExchange& exchange, const DesktopConfig& config);

// The body of the error replies the server layer makes itself
// (ServerOptions::error_form: a refusal before the handler, a connection
// past the cap, a failure of the server's own such as an upload its
// temporary folder fills up with), in the handler's JSON: {"error":
// "Kind: message"} for a failure of the server's own, "too large" for 413
// as the size guard says, "too many connections; try again in 5 s" for a
// server too busy, else the status's reason ("Not Implemented").
http::ErrorBody desktop_error_body(const http::ServerError& error);

}  // namespace qel::desktop
