// The body of the error replies the server makes itself, before or instead
// of its handler: a request it refuses (a head too long or malformed,
// framing it cannot trust, a transfer coding or method it does not serve, a
// chunked body read past its limit), a connection past its cap, a failure
// of its own (a body it has no room to keep, no thread for a request, a
// failure escaping a handler before the reply began), and a handler's
// HttpExchange::send_error. By default the short HTML page any client can
// show; a server whose own errors are written in another form (a JSON
// object) gives that form in ServerOptions::error_form, so that its clients
// read every error of it alike, whoever made the reply. The form writes the
// body alone: the status line and the headers stay the server's.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace qel::http {

// What one such reply answers.
struct ServerError {
  enum class Cause {
    Refused,     // the status and its reason say it all: a request refused, a handler's send_error
    Busy,        // every connection taken: the client may come back (Retry-After)
    OwnFailure,  // the server's own failure (server_failure.h), no fault of the request
  };
  int status = 0;
  Cause cause = Cause::Refused;
  // The phrase of the status line: the standard one ("URI Too Long"), or
  // the one a handler gave send_error.
  std::string reason;
  // The kind of an own failure ("OSError", "MemoryError"), else empty.
  std::string failure_kind;
  // In a few words: an own failure's message ("[Errno 28] No space left on
  // device"), what a server too busy has too many of ("too many
  // connections"), the reason of a refusal.
  std::string message;
  // The reply's Retry-After, in seconds; 0 when it has none.
  int retry_after_seconds = 0;
};

// A refusal with `status`, its reason the status's standard phrase when
// `reason` is empty.
ServerError refusal(int status, std::string reason = {});
// A server too busy, with too many of `what`: 503 with Retry-After:
// BUSY_RETRY_SECONDS.
ServerError server_busy(std::string what);
// The failure `e`, the server's own: 503 with Retry-After:
// SERVER_FAILURE_RETRY_SECONDS, its kind (kind_name) and its message ("out
// of memory" for std::bad_alloc).
ServerError own_failure(const std::exception& e);

// A reply body and the Content-Type that announces it.
struct ErrorBody {
  std::string content_type;
  std::string text;
};

// Writes the body of a reply the server makes itself. It runs on the
// server's threads, its I/O threads too: it must not block, and may throw
// only for want of memory (the reply is then not made, and the connection
// ends without one).
using ErrorForm = std::function<ErrorBody(const ServerError& error)>;

// The standard form: a short HTML page naming the status and its reason,
// announced as "text/html;charset=utf-8".
ErrorBody html_error_page(const ServerError& error);

}  // namespace qel::http
