// The HTTP(S) client: GET, ranged GET and HEAD with the caller's request
// headers, an optional time-out for every wait, redirects followed (http and
// https only, at most 10), TLS peer and host verification always on, and a
// response body pulled by the caller on its own thread.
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
  };
  HttpFailure(Reason reason, const std::string& message, long status = 0)
      : OSError(message), reason_(reason), status_(status) {}
  const char* kind() const noexcept override;
  Reason reason() const { return reason_; }
  long status() const { return status_; }  // the HTTP status for Reason::Status, else 0

 private:
  Reason reason_;
  long status_;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string url;
  bool head_only = false;  // HEAD instead of GET
  // Sent as given besides Host; libcurl's own Accept header is not sent.
  HttpHeaders headers;
  // Longest wait for the connection and for each further piece of the
  // response; absent: wait as long as it takes.
  std::optional<std::chrono::milliseconds> timeout;
  long max_redirects = 10;
};

// An open response: status line and headers have arrived and the status is
// a success; the body is read on demand.
class HttpResponse {
 public:
  // Connects and waits for the final response's headers. A URL without a
  // scheme is refused with InvalidValue before any network activity; every
  // failure to obtain a successful response is an HttpFailure.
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
