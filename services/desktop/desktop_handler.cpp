#include "services/desktop/desktop_handler.h"

#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "common/heap_policy.h"
#include "common/json_text.h"
#include "server/server_failure.h"
#include "services/desktop/api_compress.h"
#include "services/desktop/api_page.h"
#include "services/desktop/api_query.h"
#include "services/desktop/api_schema.h"
#include "services/desktop/desktop_page.h"
#include "services/desktop/form_query.h"
#include "services/desktop/request_guards.h"
#include "services/desktop/staging_room.h"

namespace qel::desktop {

namespace {

class Reply {
 public:
  explicit Reply(http::HttpExchange& ex) : ex_(ex) {}

  void body_consumed() { body_consumed_ = true; }

  void send(int code, const std::string& body, const std::string& content_type, http::Headers more = {}) {
    close_when_body_unread();
    more.insert(more.begin(), {"Content-Type", content_type});
    ex_.reply(code, std::move(more), body);
  }
  void json(int code, const nlohmann::ordered_json& reply, http::Headers more = {}) {
    send(code, json_text(reply), "application/json", std::move(more));
  }
  // JSON text already written, kept in memory or a temporary file.
  void json(int code, http::SpooledReply& text) {
    close_when_body_unread();
    text.send(ex_, code, {{"Content-Type", "application/json"}});
  }
  void error(int code, const std::string& message, http::Headers more = {}) {
    json(code, {{"error", message}}, std::move(more));
  }

 private:
  // A body left unread on the connection must not be taken for the next
  // request: such a reply closes the connection.
  void close_when_body_unread() {
    if ((!body_consumed_ && announces_body()) || ex_.header("Transfer-Encoding")) ex_.close_after_reply();
  }

  bool announces_body() const {
    if (ex_.header("Transfer-Encoding")) return true;
    const auto length = ex_.content_length_text();
    return length && !length->empty() && length->find_first_not_of('0') != std::string::npos;
  }

  http::HttpExchange& ex_;
  bool body_consumed_ = false;
};

// Seconds a client is asked to wait before it asks again after the
// server's own failure, as the other servers of qel ask.
constexpr int kServerFailureRetrySeconds = http::SERVER_FAILURE_RETRY_SECONDS;

// The reply to a failure that is no bad input of a known kind: the
// server's own failures (no space, memory or descriptors) are no fault of
// the request, and may pass: 503 with Retry-After; the others 400.
void failure_reply(Reply& reply, const std::exception& e, const std::string& message) {
  if (!http::is_server_failure(e)) return reply.error(400, message);
  reply.error(http::SERVER_FAILURE_STATUS, message, {{"Retry-After", std::to_string(kServerFailureRetrySeconds)}});
}

// Answers the error being handled (called from a catch block) with the
// status it maps to; a lost connection goes on.
void answer_error(Reply& reply) {
  try {
    throw;
  } catch (const http::ReplyTooLarge& e) {
    reply.error(422, "reply_too_large: the reply would pass the " + std::to_string(e.cap() >> 20) +
                         " MiB this server sends (--max-reply-mb); ask for fewer rows or columns");
  } catch (const NotQueryable& e) {
    reply.error(404, e.what());
  } catch (const FileNotFound& e) {
    reply.error(404, e.what());
  } catch (const http::ConnectionLost&) {
    throw;
  } catch (const TooManyWaiting& e) {
    reply.error(503, e.what(), {{"Retry-After", std::to_string(kRetryAfterSeconds)}});
  } catch (const Error& e) {
    failure_reply(reply, e, std::string(e.kind()) + ": " + e.what());
  } catch (const std::bad_alloc& e) {
    failure_reply(reply, e, "MemoryError: out of memory");
  } catch (const std::exception& e) {
    failure_reply(reply, e, std::string("RuntimeError: ") + e.what());
  }
}

// Runs an operation and sends its result, or its error mapped to a status.
void run_operation(Reply& reply, const std::function<OperationResult()>& operation) {
  // What a burst of operations freed goes back once the last of them ends.
  const LargeWork at_work;
  try {
    const OperationResult result = operation();
    if (result.written) reply.json(result.status, *result.written);
    else reply.json(result.status, result.reply);
  } catch (const std::exception&) {
    answer_error(reply);
  }
}

StepAside step_aside(http::HttpExchange& ex) {
  return [&ex] { return ex.wait_outside(); };
}

enum class LengthCheck { Ok, Negative, NotANumber, TooLarge };

// Content-Length as the handler reads it: absent or empty is 0; a value
// past `cap`, or with more digits than any integer holds, is too large.
LengthCheck body_length(const std::optional<std::string>& text, std::uint64_t cap, std::uint64_t& length) {
  length = 0;
  std::string t = text.value_or("");
  if (t.empty()) return LengthCheck::Ok;
  bool negative = false;
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    t.erase(0, 1);
  }
  if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos) return LengthCheck::NotANumber;
  t.erase(0, std::min(t.find_first_not_of('0'), t.size()));
  if (t.empty()) return LengthCheck::Ok;  // zero, whatever its sign
  if (negative) return LengthCheck::Negative;
  if (t.size() > 10) return LengthCheck::TooLarge;
  length = std::stoull(t);
  return length > cap ? LengthCheck::TooLarge : LengthCheck::Ok;
}

// The largest body each route that takes one accepts: an upload's size for
// the uploads; for a query, what a query needs, never an upload's size (it
// is read as JSON). Absent for a route that takes no body.
std::optional<std::uint64_t> body_cap(const std::string& path) {
  if (path == "/api/compress" || path == "/api/page") return MAX_UPLOAD;
  if (path == "/api/query") return MAX_QUERY_BODY;
  return std::nullopt;
}

void do_get(http::HttpExchange& ex, Reply& reply, const DesktopConfig& config) {
  const auto [path, query] = split_target(ex.target());
  if (path == "/") return reply.send(200, std::string(kPage), "text/html; charset=utf-8");
  if (path == "/api/mode") return reply.json(200, {{"mode", config.mode_label()}});
  if (!key_ok(config, ex.header("X-QEL-Key"))) return reply.error(401, "missing or invalid QEL key");
  if (path == "/api/schema")
    return run_operation(reply, [&] { return api_schema(decode_form_query(query), step_aside(ex)); });
  reply.error(404, "not found");
}

void do_post(http::HttpExchange& ex, Reply& reply, const DesktopConfig& config) {
  const auto [path, query] = split_target(ex.target());
  if (!key_ok(config, ex.header("X-QEL-Key"))) return reply.error(401, "missing or invalid QEL key");
  // A route that takes no body is answered without reading one; the others
  // read theirs only up to their own cap, a body sent in chunks included.
  const std::optional<std::uint64_t> cap = body_cap(path);
  if (!cap) return reply.error(404, "not found");
  ex.limit_body(*cap);
  // An upload is staged in the temporary folder, and a body past what the
  // server keeps in memory is kept there as it arrives (one sent in chunks
  // as soon as its length is asked for): a folder that can take nothing now
  // is answered as the server's own failure before the body is asked for.
  const bool upload = path == "/api/compress" || path == "/api/page";
  const bool chunked = ex.header("Transfer-Encoding").has_value();
  auto staging_refused = [&reply] {
    try {
      check_staging_room();
      return false;
    } catch (const std::exception&) {
      answer_error(reply);
      return true;
    }
  };
  if (upload && chunked && staging_refused()) return;
  std::uint64_t length = 0;
  switch (body_length(ex.content_length_text(), *cap, length)) {
    case LengthCheck::Ok:
      break;
    case LengthCheck::TooLarge:
      return reply.error(413, "too large");
    case LengthCheck::Negative:
    case LengthCheck::NotANumber:
      return reply.error(400, "invalid Content-Length");
  }
  if (upload && !chunked && length > 0 && staging_refused()) return;
  std::string body = ex.read_body(length);
  reply.body_consumed();
  if (path == "/api/compress")
    return run_operation(reply, [&] { return api_compress(body, ex.header("X-Filename"), config); });
  if (path == "/api/page")
    return run_operation(reply, [&] { return api_page(body, ex.header("X-Filename"), config); });
  run_operation(reply, [&] { return api_query(std::move(body), config.max_reply_bytes, step_aside(ex)); });
}

}  // namespace

http::ErrorBody desktop_error_body(const http::ServerError& error) {
  std::string message = error.message;
  switch (error.cause) {
    case http::ServerError::Cause::OwnFailure: message = error.failure_kind + ": " + error.message; break;
    case http::ServerError::Cause::Busy:
      message += "; try again in " + std::to_string(error.retry_after_seconds) + " s";
      break;
    case http::ServerError::Cause::Refused:
      if (error.status == 413) message = "too large";
      break;
  }
  return {"application/json", json_text({{"error", message}})};
}

void handle_request(http::HttpExchange& ex, const DesktopConfig& config) {
  Reply reply(ex);
  const auto host = ex.header("Host");
  if (!host_ok(host)) return reply.error(403, "bad Host header");
  if (!origin_ok(ex.header("Origin"), host)) return reply.error(403, "bad Origin header");
  if (ex.method() == "POST") return do_post(ex, reply, config);
  do_get(ex, reply, config);
}

}  // namespace qel::desktop
