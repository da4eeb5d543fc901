// The HTTP(S) client: any method (GET, HEAD, PUT, POST, DELETE, ...) with
// the caller's request headers and a request body from memory or pulled from
// a byte source of known length; an optional time-out for every wait, an
// optional deadline for the whole exchange and an optional cap on the size
// of the response body; redirects followed up to a maximum (http and https
// only, 0 = none); TLS peer and host verification always on; credentials
// never sent to another host; the request target sent exactly as given (no
// folding of "/../" or "%2F"); and a response body pulled by the caller on
// its own thread. Requests are HTTP/1.1, each on a connection of its own
// that is closed after it ("Connection: close" goes out unless the caller
// sends a Connection header).
//
// From the environment: https_proxy, http_proxy, all_proxy and no_proxy
// choose a proxy as libcurl reads them, an https:// URL going through a
// tunnel (CONNECT) whose reply is never taken for the response (a refused
// tunnel is an HttpFailure of Reason::Connection); SSL_CERT_FILE and
// SSL_CERT_DIR name the certificates trusted in place of the platform's
// file and folder of them, as OpenSSL's own tools read them.
//
// A response is data only when its framing holds: two different
// Content-Length values (in one header or several; equal ones count as
// one), one that is no plain number of bytes, a Content-Length beside a
// Transfer-Encoding, or a body longer than its Content-Length is an
// HttpFailure of Reason::Framing, and a body shorter than it one of
// Reason::Incomplete, raised before the caller sees the end of the body.
// Bytes beyond the length are seen whenever they come when the server ends
// the response by closing (as it must when asked to), and only when they
// come with the body's last bytes on a connection it keeps open.
//
// A failure to connect keeps the operating system's errno (errno_value()):
// the connection's own (refused, unreachable, reset), or this process's when
// it could not have the socket, the name resolver's thread or the memory a
// transfer needs (EMFILE, ENFILE, ENOMEM, EAGAIN; the message then ends with
// that errno's text, as "([Errno 24] Too many open files)").
//
// HttpResponse::send returns the final response whatever its status (the
// caller decides what is an error); HttpResponse::open and the http_get /
// http_head / http_get_range helpers refuse a status outside 200-299 with an
// HttpFailure before the body can be read.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"

namespace qel {

// Why a request failed. kind() names the failure for messages such as
// "could not open URL (HTTPError: HTTP Error 404: Not Found)".
class HttpFailure : public OSError {
 public:
  enum class Reason {
    Connection,  // name resolution, connection, refused scheme or redirect, any other transport failure
    Timeout,     // nothing arrived within the time-out
    Tls,         // certificate or handshake failure
    Status,      // the final response has a status outside 200-299
    Incomplete,  // the body ended before its announced length or chunk end
    TooLarge,    // the response body is longer than the caller's cap
    Framing,     // the response contradicts its own framing: lengths that differ or are no number, a length beside
                 // a Transfer-Encoding, a body longer than its length
  };
  // `errno_value`: the operating system's errno when the failure has one
  // (a connection refused, or no socket to be had: EMFILE, ENFILE, ENOMEM,
  // ...), else 0; it tells a failure of this process's own resources from a
  // failure of the peer or the network.
  HttpFailure(Reason reason, const std::string& message, long status = 0, int errno_value = 0)
      : OSError(message, errno_value), reason_(reason), status_(status) {}
  const char* kind() const noexcept override;
  Reason reason() const { return reason_; }
  long status() const { return status_; }  // the HTTP status for Reason::Status, else 0

 private:
  Reason reason_;
  long status_;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Fills up to `capacity` bytes of `buffer` and returns how many; 0 only at
// the end.
using ByteSource = std::function<std::size_t(char*, std::size_t)>;

// A request body: bytes held in memory, or `length` bytes pulled from a
// source as they are sent (never more than `length` are asked for; a source
// that ends early fails the request with EndOfData). Sent with
// Content-Length. A pulled body cannot be sent twice, so a redirect that
// must repeat it (any but a 303) once bytes of it were pulled fails the
// request.
struct HttpBody {
  std::string bytes;
  ByteSource source;
  std::uint64_t length = 0;

  static HttpBody from_bytes(std::string bytes) {
    HttpBody b;
    b.length = bytes.size();
    b.bytes = std::move(bytes);
    return b;
  }
  static HttpBody from_source(std::uint64_t length, ByteSource source) {
    HttpBody b;
    b.length = length;
    b.source = std::move(source);
    return b;
  }
};

struct HttpRequest {
  std::string url;
  bool head_only = false;  // HEAD instead of GET (same as method "HEAD")
  // Sent as given besides Host (and Content-Length with a body); libcurl's
  // own Accept, Expect and Content-Type headers are not sent.
  HttpHeaders headers;
  // Longest wait for the connection and for each further piece of the
  // exchange (the request body going out, the response coming in); absent:
  // wait as long as it takes.
  std::optional<std::chrono::milliseconds> timeout;
  // Redirects followed at most; 0 returns the redirect itself as the
  // response (a failure for open()). More redirects than this: HttpFailure.
  // A redirect is a 301, 302, 303, 307 or 308 with a Location (resolved
  // against the URL asked); its body is never read, the next request goes
  // out as soon as its header section is in. The caller's Authorization,
  // Cookie and Host headers go along only to the origin (scheme, host and
  // port) of `url`.
  long max_redirects = 10;
  // Empty: GET (HEAD with head_only). Otherwise any token such as "PUT",
  // "POST", "DELETE"; the method and body are kept across redirects, except
  // that a 303 asks for GET (HEAD stays HEAD) without the body.
  std::string method;
  // PUT and POST without a body send an empty one (Content-Length: 0).
  std::optional<HttpBody> body;
  // Longest time for the whole exchange, from sending the request to the
  // last byte of the response body, however steadily bytes trickle in;
  // absent: no bound beyond `timeout`. Passing it is an HttpFailure of
  // Reason::Timeout, from send() or from the read that would wait past it.
  std::optional<std::chrono::milliseconds> deadline;
  // Most bytes of response body accepted; absent: any length. A body
  // announced or arriving longer than this is an HttpFailure of
  // Reason::TooLarge: from send() when its Content-Length says so, else from
  // send() or a read, whichever first takes in the byte beyond the cap. No
  // more than the cap is ever held.
  std::optional<std::uint64_t> max_body_bytes;
};

// An open response: status line and headers have arrived and the status is
// a success; the body is read on demand.
class HttpResponse {
 public:
  // Sends the request and waits for the final response's headers, whatever
  // its status. A URL without a scheme, a method that is not a token and a
  // header name or value with CR or LF are refused with InvalidValue before
  // any network activity; every failure to obtain a response is an
  // HttpFailure (never of Reason::Status); so is a header section beyond
  // libcurl's own bound (300 KiB in the libcurl this is built with).
  static std::unique_ptr<HttpResponse> send(const HttpRequest& request);

  // send(), and a status outside 200-299 is an HttpFailure of Reason::Status
  // ("HTTP Error 404: Not Found").
  static std::unique_ptr<HttpResponse> open(const HttpRequest& request);

  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;
  ~HttpResponse();

  long status() const;
  const std::string& reason() const;
  // The URL of the final response, after redirects.
  const std::string& final_url() const;
  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  const HttpHeaders& headers() const;

  // Up to `capacity` body bytes into `buffer`; 0 only at the true end of the
  // body. A body cut short, a stall beyond the time-out or a transport error
  // is an HttpFailure, never a quiet end.
  std::size_t read(char* buffer, std::size_t capacity);
  // The rest of the body.
  std::string read_all();
  // A pull-style reader over the body (valid while this object lives).
  std::function<std::size_t(char*, std::size_t)> body_reader();
  // Drops the connection; later reads return 0. Never throws.
  void close() noexcept;

 private:
  struct Impl;
  explicit HttpResponse(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// GET with the caller's headers.
std::unique_ptr<HttpResponse> http_get(const std::string& url, const HttpHeaders& headers = {},
                                       std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// HEAD: status and headers only.
std::unique_ptr<HttpResponse> http_head(const std::string& url, const HttpHeaders& headers = {},
                                        std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// GET of bytes `first` to `last` inclusive: a "Range: bytes=first-last"
// header replaces any Range header among the caller's.
std::unique_ptr<HttpResponse> http_get_range(const std::string& url, std::uint64_t first, std::uint64_t last,
                                             const HttpHeaders& headers = {},
                                             std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace qel
