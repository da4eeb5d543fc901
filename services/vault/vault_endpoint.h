// The clean-room query endpoint's request handler: GET /health, and
// POST /query, which runs a grantee's SQL (qel_sql's restricted dialect,
// on the one configured container) only after the grant authority has
// approved the token, and answers with aggregates or capped rows as the
// grant's policy says. Replies are JSON; the connection closes after each.
// A query's reply is written as its rows are found, into memory while small
// and a temporary file past that, and refused (422 reply_too_large) when it
// would pass the configured size.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/http_exchange.h"
#include "services/vault/grant_validation.h"

namespace qel::vault {

// The largest request body read (1 MiB); a longer one is 413.
inline constexpr std::uint64_t MAX_QUERY_BODY = 1048576;

// The most JSON values the members a query reads ("token", "sql", "query")
// may hold together (each scalar, array and object one); a body holding
// more is invalid_body. What a body is read into stays within a few MiB
// (read as a whole document, 1 MiB took some 30 times its size); members
// the endpoint does not read are never built.
inline constexpr std::size_t MAX_BODY_VALUES = 8192;

// The largest query reply sent unless --max-reply-mb says otherwise.
inline constexpr std::uint64_t DEFAULT_MAX_REPLY_MB = 256;
// The largest --max-reply-mb accepted (1 TiB).
inline constexpr std::int64_t MAX_REPLY_MB_LIMIT = 1048576;

struct VaultConfig {
  std::string container;
  std::string vault_url;
  // How long one grant check may last, the wait for its turn included.
  std::chrono::milliseconds grant_deadline = GRANT_DEADLINE;
  // The largest query reply, in bytes; a larger one is refused whole.
  std::uint64_t max_reply_bytes = DEFAULT_MAX_REPLY_MB << 20;
};

void handle_vault_request(http::HttpExchange& exchange, const VaultConfig& config);

// The body of the error replies the server layer makes itself
// (ServerOptions::error_form: a refusal before the handler, a connection
// past the cap, a failure of the endpoint's own), in the endpoint's JSON:
// {"error": "body_too_large"} for 413 as the endpoint says it, {"error":
// "busy", "detail": "too many connections; try again"} for an endpoint too
// busy, else the status's reason as a code ("not_implemented",
// "service_unavailable"), with the failure's message as "detail" for a
// failure of the endpoint's own.
http::ErrorBody vault_error_body(const http::ServerError& error);

}  // namespace qel::vault
