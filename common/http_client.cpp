// The HTTP(S) client on libcurl. One transfer runs on a curl multi handle
// driven from the caller's thread: opening pumps it until the final
// response's headers are in, and each body read pumps it until more bytes
// (or the end) arrive, so at most what one pump delivers is ever buffered.
#include "common/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "common/printed_forms.h"
#include "common/url_text.h"

namespace qel {
namespace {

using Clock = std::chrono::steady_clock;

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

HttpFailure::Reason reason_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpFailure::Reason::Timeout;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return HttpFailure::Reason::Tls;
    case CURLE_PARTIAL_FILE:
      return HttpFailure::Reason::Incomplete;
    default:
      return HttpFailure::Reason::Connection;
  }
}

std::string seconds_text(std::chrono::milliseconds ms) { return repr_float(static_cast<double>(ms.count()) / 1000.0); }

}  // namespace

const char* HttpFailure::kind() const noexcept {
  switch (reason_) {
    case Reason::Timeout:
      return "TimeoutError";
    case Reason::Tls:
      return "SSLError";
    case Reason::Status:
      return "HTTPError";
    case Reason::Incomplete:
      return "IncompleteRead";
    case Reason::Connection:
      break;
  }
  return "URLError";
}

struct HttpResponse::Impl {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* request_headers = nullptr;
  char error_text[CURL_ERROR_SIZE] = {0};
  std::optional<std::chrono::milliseconds> timeout;

  // Response state, filled by the callbacks.
  long status = 0;
  std::string reason;
  HttpHeaders headers;
  bool headers_done = false;
  std::string body;  // received, not yet read
  std::size_t body_pos = 0;
  std::uint64_t activity = 0;  // bytes of headers and body seen so far
  bool finished = false;
  CURLcode result = CURLE_OK;
  bool closed = false;
  std::string final_url;

  ~Impl() { release(); }

  void release() noexcept {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (request_headers) curl_slist_free_all(request_headers);
    easy = nullptr;
    multi = nullptr;
    request_headers = nullptr;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    const std::size_t length = size * count;
    self->activity += length;
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new response (after a redirect or an interim 1xx): start over.
      self->headers.clear();
      self->reason.clear();
      self->status = 0;
      std::size_t space = line.find(' ');
      if (space != std::string_view::npos) {
        std::string_view rest = line.substr(space + 1);
        std::size_t i = 0;
        while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && i < 3) {
          self->status = self->status * 10 + (rest[i] - '0');
          ++i;
        }
        self->reason = std::string(trim(rest.substr(i)));
      }
    } else if (line.empty()) {
      // A redirect is followed by curl and its headers are not the answer.
      if (self->status >= 200 && !(self->status >= 300 && self->status < 400)) self->headers_done = true;
    } else if ((line.front() == ' ' || line.front() == '\t') && !self->headers.empty()) {
      self->headers.back().second += " " + std::string(trim(line));
    } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      self->headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    return length;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    const std::size_t length = size * count;
    self->activity += length;
    self->headers_done = true;
    if (self->body_pos == self->body.size()) {
      self->body.clear();
      self->body_pos = 0;
    }
    self->body.append(data, length);
    return length;
  }

  HttpFailure failure_of(CURLcode code) const {
    std::string text = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
    return HttpFailure(reason_of(code), text);
  }

  // Drives the transfer until `ready()` holds or it ends. The time-out
  // bounds each stretch in which nothing at all arrives.
  template <class Ready>
  void pump_until(Ready ready) {
    auto wait_start = Clock::now();
    std::uint64_t seen = activity;
    while (!ready() && !finished) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) throw HttpFailure(HttpFailure::Reason::Connection, curl_multi_strerror(mc));
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          finished = true;
          result = msg->data.result;
        }
      }
      if (ready() || finished) break;
      auto now = Clock::now();
      if (activity != seen) {
        seen = activity;
        wait_start = now;
      }
      int wait_ms = 1000;
      if (timeout) {
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - wait_start);
        if (waited >= *timeout)
          throw HttpFailure(HttpFailure::Reason::Timeout,
                            "timed out: no data from the server for " + seconds_text(*timeout) + " s");
        wait_ms = static_cast<int>(std::min<long long>(wait_ms, (*timeout - waited).count() + 1));
      }
      curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
  }
};

HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpResponse::~HttpResponse() = default;

std::unique_ptr<HttpResponse> HttpResponse::open(const HttpRequest& request) {
  const UrlParts parts = split_url(request.url);
  if (parts.scheme.empty()) throw InvalidValue("unknown url type: " + repr_text(masked_url(request.url)));
  if (parts.scheme != "http" && parts.scheme != "https")
    throw HttpFailure(HttpFailure::Reason::Connection,
                      "unsupported URL scheme '" + parts.scheme + "' (only http and https are fetched)");
  for (const auto& [name, value] : request.headers) {
    auto bad = [](const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; };
    if (bad(name) || bad(value) || name.empty() || name.find(':') != std::string::npos)
      throw InvalidValue("invalid request header " + repr_text(name));
  }

  global_init_once();
  auto impl = std::make_unique<Impl>();
  impl->timeout = request.timeout;
  impl->easy = curl_easy_init();
  impl->multi = curl_multi_init();
  if (!impl->easy || !impl->multi) throw OutOfMemory("cannot start an HTTP transfer");

  bool has_accept = false;
  for (const auto& [name, value] : request.headers) {
    if (iequals(name, "Accept")) has_accept = true;
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    impl->request_headers = curl_slist_append(impl->request_headers, line.c_str());
  }
  // Send only the caller's headers: drop libcurl's default "Accept: */*".
  if (!has_accept) impl->request_headers = curl_slist_append(impl->request_headers, "Accept:");

  CURL* e = impl->easy;
  // The safety settings must take: a libcurl that refuses one is not used.
  const bool safe = curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
                    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
                    curl_easy_setopt(e, CURLOPT_MAXREDIRS, request.max_redirects) == CURLE_OK &&
                    curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L) == CURLE_OK &&
                    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
                    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  if (!safe) throw NotImplemented("this libcurl cannot restrict schemes, redirects and certificate checks");
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, impl->request_headers);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, impl->error_text);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, impl.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, impl.get());
  if (request.head_only) curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  if (request.timeout) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout->count()));
  if (curl_multi_add_handle(impl->multi, e) != CURLM_OK) throw OutOfMemory("cannot start an HTTP transfer");

  Impl& s = *impl;
  s.pump_until([&s] { return s.headers_done; });
  if (!s.headers_done) {
    if (s.result != CURLE_OK) throw s.failure_of(s.result);
    s.headers_done = true;
  }
  if (s.status == 0) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &s.status);
  if (s.status < 200 || s.status >= 300)
    throw HttpFailure(HttpFailure::Reason::Status,
                      "HTTP Error " + std::to_string(s.status) + ": " + s.reason, s.status);
  char* effective = nullptr;
  curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
  s.final_url = effective ? effective : request.url;
  return std::unique_ptr<HttpResponse>(new HttpResponse(std::move(impl)));
}

long HttpResponse::status() const { return impl_->status; }
const std::string& HttpResponse::reason() const { return impl_->reason; }
const std::string& HttpResponse::final_url() const { return impl_->final_url; }
const HttpHeaders& HttpResponse::headers() const { return impl_->headers; }

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : impl_->headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

std::size_t HttpResponse::read(char* buffer, std::size_t capacity) {
  Impl& s = *impl_;
  if (s.closed || capacity == 0) return 0;
  if (s.body_pos == s.body.size()) {
    s.pump_until([&s] { return s.body_pos < s.body.size(); });
    if (s.body_pos == s.body.size()) {
      if (s.result != CURLE_OK) throw s.failure_of(s.result);
      return 0;
    }
  }
  const std::size_t n = std::min(capacity, s.body.size() - s.body_pos);
  std::copy_n(s.body.data() + s.body_pos, n, buffer);
  s.body_pos += n;
  return n;
}

std::string HttpResponse::read_all() {
  std::string all;
  char piece[65536];
  while (std::size_t n = read(piece, sizeof piece)) all.append(piece, n);
  return all;
}

std::function<std::size_t(char*, std::size_t)> HttpResponse::body_reader() {
  return [this](char* buffer, std::size_t capacity) { return read(buffer, capacity); };
}

void HttpResponse::close() noexcept {
  impl_->closed = true;
  impl_->release();
  impl_->body.clear();
  impl_->body_pos = 0;
}

std::unique_ptr<HttpResponse> http_get(const std::string& url, const HttpHeaders& headers,
                                       std::optional<std::chrono::milliseconds> timeout) {
  return HttpResponse::open(HttpRequest{url, false, headers, timeout});
}

std::unique_ptr<HttpResponse> http_head(const std::string& url, const HttpHeaders& headers,
                                        std::optional<std::chrono::milliseconds> timeout) {
  return HttpResponse::open(HttpRequest{url, true, headers, timeout});
}

std::unique_ptr<HttpResponse> http_get_range(const std::string& url, std::uint64_t first, std::uint64_t last,
                                             const HttpHeaders& headers,
                                             std::optional<std::chrono::milliseconds> timeout) {
  HttpHeaders with_range;
  for (const auto& h : headers)
    if (!iequals(h.first, "Range")) with_range.push_back(h);
  with_range.emplace_back("Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last));
  return HttpResponse::open(HttpRequest{url, false, with_range, timeout});
}

}  // namespace qel
