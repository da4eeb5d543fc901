// One request and its reply on a connection of HttpServer: what the request
// said (method, the raw target, version, headers as received), its body read
// on demand, and the reply written by the handler, head before body.
//
// The body is received by the server, on its I/O threads, before the
// handler reads it: a small one with a length before the handler runs, a
// larger one (or one whose client waits for "100 Continue", or one sent in
// chunks) when the handler first asks for it. That first run of the handler
// ends inside read_body (or, for a chunked body, content_length_text), and
// the handler runs again from the start once the body is in; so a handler
// judges the head and reads the body before it replies or changes
// anything, and lets what those calls throw pass (it is no std::exception).
//
// The server writes its status line, then Server and Date, then the
// handler's headers in the handler's order. Content-Length is not
// interpreted by the request parser: the handler reads it by its own rules
// (content_length_text()), so a value that is negative, not a number or too
// long for any integer is the handler's to answer. A chunked body is
// decoded by the server when the handler asks for it, up to the request's
// limit (limit_body, at most the server's `max_chunked_body_bytes`), and
// then reads as a body of its decoded length:
// a handler that judges Content-Length judges it the same way. The server
// only closes the connection after a reply whenever the body may still be
// unread, so a body is never parsed as the next request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "server/error_form.h"
#include "server/reply_file.h"
#include "server/reply_memory.h"
#include "server/request_threads.h"

namespace qel::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The peer went away, or a read or write waited longer than its time-out,
// or the server is stopping: the connection is closed without a reply.
class ConnectionLost : public OSError {
 public:
  explicit ConnectionLost(const std::string& message) : OSError(message) {}
  const char* kind() const noexcept override;
};

class Connection;   // the socket side, private to the server
struct BodyWanted;  // what a handler asking for a body not received yet ends with

// What the server has of a request body sent in chunks when the handler
// runs.
struct ChunkedBody {
  enum class State {
    NotReceived,  // asking for it ends this run of the handler
    Decoded,      // whole, `length` bytes
    TooLarge,     // cut off past the server's limit, `length` being that limit plus one; none of it is kept
  };
  State state = State::NotReceived;
  std::uint64_t length = 0;
};

class HttpExchange {
 public:
  // `chunked`: what the server has of a chunked body, absent for a request
  // without one.
  HttpExchange(Connection& connection, std::string method, std::string target, int version, Headers headers,
               bool reply_http11, std::optional<ChunkedBody> chunked = std::nullopt);
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  // --- the request ---
  const std::string& method() const { return method_; }
  // The request target exactly as received, one char per byte (no decoding).
  const std::string& target() const { return target_; }
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  int version() const { return version_; }
  // Every header as received (names and values are the raw bytes).
  const Headers& headers() const { return headers_; }
  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
  // The Content-Length value as sent (surrounding blanks removed), absent
  // when there is none. For a chunked body, its decoded length: asking for
  // it asks for the body, so before the body has come this run of the
  // handler ends here as in read_body (ConnectionLost after the reply
  // began). A chunked body past its limit (limit_body, else the server's
  // `max_chunked_body_bytes`) is cut off there, unread beyond it, and reads
  // as one of that limit plus one byte: a handler refuses it as it refuses
  // a Content-Length past the same limit, before reading it.
  std::optional<std::string> content_length_text() const;

  // The largest body this request's route takes, when it is below the
  // server's `max_chunked_body_bytes` (a server whose routes take bodies of
  // different sizes sets that to the largest): a chunked body is read no
  // further once its chunks pass it. Called before the body is asked for,
  // on every run of the handler (each run starts afresh).
  void limit_body(std::uint64_t max_bytes) { body_limit_ = max_bytes; }

  // The next `length` body bytes (from the start of the body at the first
  // call). When they have not been received yet, this run of the handler
  // ends here: the server receives them (sending the interim "100 Continue"
  // first to a client that asked for "Expect: 100-continue", so a handler
  // that refuses the request before reading never sends it) and runs the
  // handler again. A client that closes early or does not send the body
  // within its deadline has its connection closed without a reply.
  // ConnectionLost when asked after the reply began, or for more than a
  // chunked body holds; a chunked body cut off past the server's limit is
  // answered with the standard 413 reply.
  // The whole body read at once is handed over: the server keeps no copy.
  std::string read_body(std::uint64_t length);

  // For the time the handler waits for a peer of its own (a grant
  // authority, a remote file): while the returned object lives the request
  // does not count among the server's `max_active_requests`, so requests
  // that need no such wait are served meanwhile, however slow that peer is.
  // When it goes, the handler waits for its place again (ahead of requests
  // not started yet). Beyond `max_waiting_requests` such waits at once (or
  // once the server stops) it does not step aside (stepped_aside() is
  // false): the request keeps its place, and a handler whose wait may be
  // long should refuse it instead (503 with Retry-After), as qel's servers
  // do. On the handler's own thread only.
  [[nodiscard]] RequestThreads::OutsideWait wait_outside();

  // --- the reply ---
  // Status line with `reason` (the code's standard phrase when empty), the
  // server's Server and Date headers, then `headers` in order, then the end
  // of the head. After close_after_reply() an HTTP/1.1 reply also carries
  // "Connection: close" (unless `headers` has a Connection header already).
  void send_head(int status, const Headers& headers, std::string_view reason = {});
  // Body bytes after send_head, in as many pieces as the handler likes.
  // What the client does not take at once is written after the handler
  // returns (a slow reader holds no thread): from a copy, or for the
  // second form from `data` itself, which is kept until then; either in
  // memory while the server's budget for unsent replies has room, else
  // from a temporary file.
  void send_body(std::string_view bytes);
  void send_body(std::shared_ptr<const std::string> data, std::size_t offset, std::size_t length);
  // The second form in two steps, for bytes whose keeping may fail (too
  // many for the budget, and no temporary file can be written: a full or
  // missing temporary folder, a file-size limit): keep_body, before the
  // head, keeps them as send_body would (in memory within the budget, else
  // a temporary file) or, where no file can take them, in memory under the
  // handler's `beyond` hold (ReplyMemory::HoldBeyond), and throws the
  // temporary file's failure when neither can; send_body of what it kept,
  // after the head, then needs no room of its own. So a reply is refused
  // before its head, never cut short for want of room after it.
  using KeptBody = ReplyMemory::Kept;
  KeptBody keep_body(std::shared_ptr<const std::string> data, std::size_t offset, std::size_t length,
                     const ReplyMemory::HoldBeyond& beyond = {});
  void send_body(KeptBody body);
  // Body bytes sent from `file`, `length` from `offset`, read as the client
  // takes them (nothing of them is held in memory); InvalidValue when they
  // lie past the file's end. With `unchanged`, for a file whose bytes may
  // change while they are sent: once every byte has been read from the file
  // (the last one read, not yet sent), `unchanged()` says whether the file
  // still is as it was before the first, and when it is not the connection
  // ends without the last byte, so the client sees the reply cut short and
  // never a whole reply that mixes two versions (called on the handler's
  // thread or on an I/O thread, once). `written_in_place`: the file may be
  // written in place meanwhile (a user's file, not one only ever replaced
  // whole): its bytes are then copied out as they are sent, since the
  // kernel's sending from the file's own pages would let a later write
  // change bytes still waiting in the socket, after the check.
  void send_file(std::shared_ptr<const ReplyFile> file, std::uint64_t offset, std::uint64_t length,
                 std::function<bool()> unchanged = {}, bool written_in_place = false);
  // send_head with Content-Length, then the body (none for HEAD requests).
  void reply(int status, Headers headers, std::string_view body, std::string_view reason = {});
  // The server's standard error reply (standard_error_reply, in the
  // server's error form), with `reason` or the status's standard phrase,
  // and the connection closed afterwards.
  void send_error(int status, std::string_view reason = {});

  // The connection closes after this reply (call before send_head to have
  // the HTTP/1.1 reply say so).
  void close_after_reply() { close_ = true; }

  // --- for the server ---
  bool head_sent() const { return head_sent_; }
  // The connection may carry another request after this one.
  bool may_continue() const;

 private:
  Connection& connection_;
  std::string method_;
  std::string target_;
  int version_;
  Headers headers_;
  bool reply_http11_;
  std::optional<ChunkedBody> chunked_;
  std::optional<std::uint64_t> body_limit_;  // limit_body
  bool close_ = false;
  bool continue_sent_ = false;
  bool head_sent_ = false;
  std::uint64_t body_read_ = 0;
  std::optional<std::uint64_t> reply_length_;  // Content-Length of the reply
  std::uint64_t reply_sent_ = 0;
  bool reply_has_no_body_ = false;  // HEAD, 1xx, 204, 304

  // What asking for a chunked body not received yet throws.
  BodyWanted chunked_body_wanted() const;
};

// The standard reason phrase of a status code ("Not Found").
std::string reason_phrase(int status);

// The server's standard error reply to `error`, whole: the status line with
// its reason, Server, Date, "Connection: close", "Retry-After" when the
// error has one, then the body `form` writes (html_error_page when `form`
// is empty) with its Content-Type and Content-Length, the body itself left
// out for a HEAD request. What `form` throws passes.
std::string standard_error_reply(const ServerError& error, bool http11, const std::string& server_name,
                                 bool head_request, const ErrorForm& form);

// The Date header's form for the current time: "Mon, 14 Dec 2026 10:33:00 GMT".
std::string http_date_now();

}  // namespace qel::http
