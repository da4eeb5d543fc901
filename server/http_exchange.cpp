/*
 * Implements a handler's view of one request: reading its headers and body through the Connection,
 * and writing the reply head and body back through it. A read of a body not yet received throws
 * BodyWanted, so the connection can receive it and run the handler again; once the reply head is
 * out, such reads throw ConnectionLost instead. The send methods track the reply's declared
 * Content-Length and the body bytes sent, and may_continue weighs these, with how much request
 * body was read, to decide whether the connection can take another request.
 */
#include "server/http_exchange.h"

#include <algorithm>
#include <ctime>

#include <boost/beast/http/status.hpp>

#include "common/ascii_text.h"
#include "server/connection.h"
#include "server/request_head.h"

namespace qel::http {

const char* ConnectionLost::kind() const noexcept { return "ConnectionLost"; }

namespace {

// Whether a comma-separated header value holds `token` (any case).
bool has_token(std::string_view value, std::string_view token) {
  // Each comma-separated piece is trimmed and compared whole: "keep-alive, Close" holds "close",
  // but "closed" does not. A value with no comma is tested once, then the loop ends.
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    if (ascii_iequals(trim(value.substr(0, comma), SPACE_AND_TAB), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::string reason_phrase(int status) {
  const auto phrase = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  // Codes Beast does not know come back as "<unknown-status>"; those and empty phrases become
  // "Unknown".
  if (phrase.empty() || phrase == "<unknown-status>") return "Unknown";
  return std::string(phrase);
}

std::string http_date_now() {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The Date header's fixed form, in UTC through gmtime_r, with English day and month names taken
  // by index rather than from the locale.
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  ::gmtime_r(&now, &t);
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[t.tm_wday], t.tm_mday,
                months[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return out;
}

std::string standard_error_reply(const ServerError& error, bool http11, const std::string& server_name,
                                 bool head_request, const ErrorForm& form) {
  // Every reply built here carries Connection: close, whatever the request asked.
  std::string reply = std::string(http11 ? "HTTP/1.1 " : "HTTP/1.0 ") + std::to_string(error.status) + " " +
                      error.reason + "\r\nServer: " + server_name + "\r\nDate: " + http_date_now() +
                      "\r\nConnection: close\r\n";
  if (error.retry_after_seconds != 0) reply += "Retry-After: " + std::to_string(error.retry_after_seconds) + "\r\n";
  // A HEAD reply announces the body a GET would get, without sending it.
  if (error.status >= 200 && error.status != 204 && error.status != 304) {
    // ServerOptions::error_form writes the body when set; otherwise the HTML page does.
    const ErrorBody body = form ? form(error) : html_error_page(error);
    reply +=
        "Content-Type: " + body.content_type + "\r\nContent-Length: " + std::to_string(body.text.size()) + "\r\n\r\n";
    if (!head_request) reply += body.text;
    return reply;
  }
  // 1xx, 204 and 304 replies end at the blank line, with no Content-Type or Content-Length.
  return reply + "\r\n";
}

HttpExchange::HttpExchange(Connection& connection, std::string method, std::string target, int version, Headers headers,
                           bool reply_http11, std::optional<ChunkedBody> chunked)
    : connection_(connection),
      method_(std::move(method)),
      target_(std::move(target)),
      version_(version),
      headers_(std::move(headers)),
      reply_http11_(reply_http11),
      chunked_(chunked) {}

std::optional<std::string> HttpExchange::header(std::string_view name) const {
  // First match in any case wins: a repeated header yields only its first value.
  for (const auto& [n, v] : headers_)
    if (ascii_iequals(n, name)) return v;
  return std::nullopt;
}

std::optional<std::string> HttpExchange::content_length_text() const {
  if (chunked_) {
    // Once decoding has run, the decoded length stands in for Content-Length, even for a body cut
    // off as too large.
    if (chunked_->state != ChunkedBody::State::NotReceived) return std::to_string(chunked_->length);
    if (head_sent_) throw ConnectionLost("request body asked for after the reply began");
    throw chunked_body_wanted();
  }
  auto v = header("Content-Length");
  if (!v) return std::nullopt;
  // Trimmed only, not parsed: callers check it with plain_decimal.
  return std::string(trim(*v, SPACE_AND_TAB));
}

std::string HttpExchange::read_body(std::uint64_t length) {
  if (length == 0) return {};
  const std::uint64_t end = body_read_ + length;
  // `end` wraps on overflow; the end < body_read_ test treats that as body not at hand rather than
  // a short read.
  if (end < body_read_ || connection_.received_body_size() < end) {
    // Once the reply has begun the handler cannot be run again for its
    // body; and a decoded chunked body is all there is.
    if (head_sent_) throw ConnectionLost("request body asked for after the reply began");
    // A Content-Length body: with 100 bytes read and 50 asked, the handler is rerun once
    // BodyWanted{150} has been received.
    if (!chunked_) throw BodyWanted{end};
    switch (chunked_->state) {
      case ChunkedBody::State::NotReceived: throw chunked_body_wanted();
      case ChunkedBody::State::TooLarge: throw BodyTooLarge{};
      case ChunkedBody::State::Decoded: break;
    }
    // A decoded chunked body shorter than asked can never grow, so the exchange ends as lost.
    throw ConnectionLost("request body shorter than asked for");
  }
  // The whole body at once, and all the request has: no later run of the
  // handler reads it again, so the server need not keep it.
  const std::optional<std::uint64_t> whole =
      chunked_ ? std::optional<std::uint64_t>(chunked_->length) : plain_decimal(content_length_text().value_or(""));
  // With Content-Length 10, read_body(10) as the first read takes the body out of the connection;
  // read_body(4) then read_body(6) copies each piece.
  std::string body = body_read_ == 0 && whole == length
                         ? connection_.take_received_body()
                         : connection_.received_body(body_read_, static_cast<std::size_t>(length));
  body_read_ = end;
  return body;
}

BodyWanted HttpExchange::chunked_body_wanted() const {
  const std::uint64_t server_limit = connection_.options().max_chunked_body_bytes;
  // The smaller of the server's cap and the handler's limit_body: a cap of 1 MiB and a limit of 64
  // KiB gives 64 KiB.
  return BodyWanted{std::nullopt, std::min(server_limit, body_limit_.value_or(server_limit))};
}

RequestThreads::OutsideWait HttpExchange::wait_outside() { return connection_.wait_outside(); }

void HttpExchange::send_head(int status, const Headers& headers, std::string_view reason) {
  std::string head = reply_http11_ ? "HTTP/1.1 " : "HTTP/1.0 ";
  head += std::to_string(status);
  head += ' ';
  head += reason.empty() ? reason_phrase(status) : std::string(reason);
  head += "\r\nServer: " + connection_.options().server_name + "\r\nDate: " + http_date_now() + "\r\n";
  bool has_connection = false;
  for (const auto& [name, value] : headers) {
    head += name + ": " + value + "\r\n";
    if (ascii_iequals(name, "Connection")) {
      has_connection = true;
      // A handler's own Connection: close makes this exchange end the connection.
      if (has_token(value, "close")) close_ = true;
    }
    // The last Content-Length wins; one that is not plain decimal leaves reply_length_ empty, so
    // may_continue returns false.
    if (ascii_iequals(name, "Content-Length")) reply_length_ = plain_decimal(trim(value, SPACE_AND_TAB));
  }
  // The header is added only to an HTTP/1.1 reply, and only when the handler's headers have no
  // Connection.
  if (close_ && reply_http11_ && !has_connection) head += "Connection: close\r\n";
  head += "\r\n";
  // These replies end at the head: may_continue then requires that no body bytes were sent.
  reply_has_no_body_ = method_ == "HEAD" || status < 200 || status == 204 || status == 304;
  head_sent_ = true;
  connection_.send(head);
}

void HttpExchange::send_body(std::string_view bytes) {
  reply_sent_ += bytes.size();
  connection_.send(bytes);
}

void HttpExchange::send_body(std::shared_ptr<const std::string> data, std::size_t offset, std::size_t length) {
  const std::string_view bytes = std::string_view(*data).substr(offset, length);
  reply_sent_ += bytes.size();
  connection_.send(std::move(data), bytes);
}

HttpExchange::KeptBody HttpExchange::keep_body(std::shared_ptr<const std::string> data, std::size_t offset,
                                               std::size_t length, const ReplyMemory::HoldBeyond& beyond) {
  const std::string_view bytes = std::string_view(*data).substr(offset, length);
  return connection_.keep(std::move(data), bytes, beyond);
}

void HttpExchange::send_body(KeptBody body) {
  // A kept file piece counts its length; kept memory counts its bytes.
  reply_sent_ += body.file ? body.length : body.bytes.size();
  connection_.send(std::move(body));
}

void HttpExchange::send_file(std::shared_ptr<const ReplyFile> file, std::uint64_t offset, std::uint64_t length,
                             std::function<bool()> unchanged, bool written_in_place) {
  // Written so offset + length is never computed: for a 100-byte file, offset 90 with length 20
  // fails since 20 > 10.
  if (offset > file->size() || length > file->size() - offset)
    throw InvalidValue("reply bytes " + std::to_string(offset) + "+" + std::to_string(length) +
                       " lie past the end of its " + std::to_string(file->size()) + "-byte file");
  reply_sent_ += length;
  connection_.send(std::move(file), offset, length, std::move(unchanged), written_in_place);
}

void HttpExchange::reply(int status, Headers headers, std::string_view body, std::string_view reason) {
  // For HEAD the length a GET's body would have is announced, but the body is not sent.
  headers.emplace_back("Content-Length", std::to_string(body.size()));
  send_head(status, headers, reason);
  if (method_ != "HEAD") send_body(body);
}

void HttpExchange::send_error(int status, std::string_view reason) {
  // The error reply carries its own head and body, so later body reads throw ConnectionLost and
  // may_continue returns false.
  close_ = true;
  head_sent_ = true;
  reply_has_no_body_ = true;
  connection_.send(standard_error_reply(refusal(status, std::string(reason)), reply_http11_,
                                        connection_.options().server_name, method_ == "HEAD",
                                        connection_.options().error_form));
}

bool HttpExchange::may_continue() const {
  if (!reply_http11_ || close_ || !head_sent_) return false;
  // The reply must be framed: the client finds its end without a close.
  if (reply_has_no_body_) {
    if (reply_sent_ != 0) return false;
  } else if (!reply_length_ || *reply_length_ != reply_sent_) {
    return false;
  }
  // The request must be consumed: its body, when it has one, read whole.
  if (header("Transfer-Encoding")) return false;
  if (auto text = content_length_text()) {
    const auto n = plain_decimal(*text);
    // With Content-Length 20, only a handler that read exactly 20 body bytes keeps the connection
    // open.
    if (!n || *n != body_read_) return false;
  } else if (body_read_ != 0) {
    return false;
  }
  const auto connection = header("Connection");
  // HTTP/1.1 keeps the connection unless the client said close; HTTP/1.0 keeps it only when the
  // client asked for keep-alive.
  if (version_ >= 11) return !(connection && has_token(*connection, "close"));
  return connection && has_token(*connection, "keep-alive");
}

}  // namespace qel::http
