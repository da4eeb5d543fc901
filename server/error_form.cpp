/*
 * Builds the ServerError values for the three causes a reply made by the server itself can have,
 * and the default HTML body for one. A refusal fills only status, reason and message, while
 * server_busy and own_failure also set a cause and a Retry-After, and own_failure names the
 * exception's kind.
 */
#include "server/error_form.h"

#include <new>
#include <utility>

#include "common/errors.h"
#include "common/html_text.h"
#include "server/http_exchange.h"
#include "server/server_failure.h"

namespace qel::http {

ServerError refusal(int status, std::string reason) {
  ServerError error;
  error.status = status;
  // An empty reason takes the status's standard phrase from reason_phrase, and the message repeats
  // whichever reason results.
  error.reason = reason.empty() ? reason_phrase(status) : std::move(reason);
  error.message = error.reason;
  return error;
}

ServerError server_busy(std::string what) {
  ServerError error;
  error.status = 503;
  error.cause = ServerError::Cause::Busy;
  error.reason = reason_phrase(503);
  error.message = std::move(what);
  error.retry_after_seconds = BUSY_RETRY_SECONDS;
  return error;
}

ServerError own_failure(const std::exception& e) {
  ServerError error;
  error.status = SERVER_FAILURE_STATUS;
  error.cause = ServerError::Cause::OwnFailure;
  error.reason = reason_phrase(SERVER_FAILURE_STATUS);
  error.failure_kind = kind_name(e);
  // std::bad_alloc gets the fixed message "out of memory" instead of its what() text.
  error.message = dynamic_cast<const std::bad_alloc*>(&e) ? "out of memory" : e.what();
  error.retry_after_seconds = SERVER_FAILURE_RETRY_SECONDS;
  return error;
}

ErrorBody html_error_page(const ServerError& error) {
  const std::string status = std::to_string(error.status);
  // Only the reason is escaped, since it may come from a handler's send_error; the status is
  // digits from std::to_string.
  return {"text/html;charset=utf-8", "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Error " + status +
                                         "</title></head>\n<body><h1>" + status + " " + html_escape(error.reason) +
                                         "</h1></body></html>\n"};
}

}  // namespace qel::http
