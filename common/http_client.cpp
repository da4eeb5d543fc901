// The HTTP(S) client on libcurl. One transfer runs on a curl multi handle
// driven from the caller's thread: opening pumps it until the final
// response's headers are in, and each body read pumps it until more bytes
// (or the end) arrive, so at most what one pump delivers is ever buffered.
// libcurl is bound by the first request (common/curl_library.h).
//
// The body's length is enforced here, not by libcurl: libcurl takes the
// last of two different Content-Length headers, ignores one beside chunked
// coding and stops quietly at the announced length when more bytes come.
// So libcurl is told to ignore Content-Length, and this client checks the
// framing of the final response and counts its body itself. Requests go
// out as HTTP/1.1 with "Connection: close", so a server ends each response
// by closing, and bytes beyond the announced length are seen whenever they
// come; on a connection the server keeps open anyway, the body ends at its
// announced length.
//
// Redirects are followed here too, not by libcurl: libcurl, told to ignore
// lengths, would wait for the close to end a redirect's body, which a
// server that keeps its connections open never sends. A redirect's body is
// never needed, so its connection is dropped as soon as its header section
// is in, and the next request goes out on a connection of its own.
//
// Through a proxy, the reply to CONNECT never reaches the callbacks: the
// status, headers and framing judged are always the origin's, and a proxy
// that refuses the tunnel is a failure of the transfer.
#include "common/http_client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ascii_text.h"
#include "common/curl_library.h"
#include "common/http_redirect.h"
#include "common/printed_forms.h"
#include "common/url_text.h"

namespace qel {
namespace {

using Clock = std::chrono::steady_clock;

// A header line's text: blanks before it, blanks and the line break after it.
std::string_view header_text(std::string_view s) { return trim_back(trim_front(s, SPACE_AND_TAB), " \t\r\n"); }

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

// An HTTP token (method names): visible ASCII except separators.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = is_ascii_alnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool has_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& h : headers)
    if (ascii_iequals(h.first, name)) return true;
  return false;
}

// A Content-Length value: ASCII digits only, within 64 bits; absent for
// anything else.
std::optional<std::uint64_t> byte_count(std::string_view text) {
  if (!all_ascii_digits(text)) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (error != std::errc()) return std::nullopt;
  return n;
}

// The items of a header's comma-separated list, blanks around them removed
// (an empty item stays: it is no valid length).
std::vector<std::string_view> list_items(std::string_view value) {
  std::vector<std::string_view> items;
  for (std::size_t start = 0;;) {
    const std::size_t comma = value.find(',', start);
    items.push_back(trim(value.substr(start, comma - start), SPACE_AND_TAB));
    if (comma == std::string_view::npos) return items;
    start = comma + 1;
  }
}

std::string seconds_text(std::chrono::milliseconds ms) { return repr_float(static_cast<double>(ms.count()) / 1000.0); }

// Why this process could not have a descriptor just now (EMFILE, ENFILE),
// or 0 when it can.
int descriptor_shortage() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return 0;
  }
  return errno == EMFILE || errno == ENFILE ? errno : 0;
}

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
    case Reason::TooLarge:
      return "ResponseTooLarge";
    case Reason::Framing:
      return "ProtocolError";
    case Reason::Connection:
      break;
  }
  return "URLError";
}

struct HttpResponse::Impl {
  const CurlLibrary& curl = curl_library();
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* request_headers = nullptr;
  char error_text[CURL_ERROR_SIZE] = {0};
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> deadline;
  Clock::time_point deadline_at;
  std::optional<std::uint64_t> max_body;

  bool head_request = false;

  // Response state, filled by the callbacks.
  long status = 0;
  long protocol = 0;  // CURL_HTTP_VERSION_1_0 or _1_1 as libcurl read the status line, else 0
  std::string reason;
  HttpHeaders headers;
  bool header_section_open = false;  // a status line came, its blank line not yet
  bool headers_done = false;
  std::string body;  // received, not yet read
  std::size_t body_pos = 0;
  std::uint64_t activity = 0;  // bytes of headers and body seen so far
  std::uint64_t body_received = 0;  // of the final response
  // The final response's Content-Length, when its body is framed by one.
  std::optional<std::uint64_t> announced;
  // The connection stays open after the body: its end is known only by
  // counting to the announced length, not by the server closing it.
  bool persistent = false;
  // Why the response was refused by a callback, which then stopped the
  // transfer; it outranks whatever error libcurl reports for the stop.
  std::optional<HttpFailure> refusal;
  bool finished = false;
  CURLcode result = CURLE_OK;
  bool closed = false;
  std::string final_url;
  // Whether a redirect is followed (else it is the answer), and the
  // Location of the one that came instead of the answer.
  bool following = true;
  std::optional<std::string> redirect;

  // Why the last socket the transfer asked for could not be had (socket()'s
  // errno, when it is a shortage of the process's own), which libcurl
  // reports as a connection that failed; 0 once a socket was had.
  int socket_errno = 0;

  // The request body going out.
  std::optional<HttpBody> upload;
  std::uint64_t upload_pos = 0;
  std::exception_ptr upload_error;  // thrown by the body's source, or its early end

  ~Impl() { release(); }

  void release() noexcept {
    if (multi && easy) curl.multi_remove_handle(multi, easy);
    if (easy) curl.easy_cleanup(easy);
    if (multi) curl.multi_cleanup(multi);
    if (request_headers) curl.slist_free_all(request_headers);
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
      self->header_section_open = true;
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
        self->reason = std::string(header_text(rest.substr(i)));
      }
    } else if (line.empty()) {
      self->header_section_open = false;
      self->take_libcurls_status();
      if (self->status < 200 || self->headers_done || self->redirect) return length;
      if (self->following && is_followed_redirect(self->status)) {
        const std::optional<std::string> location = self->first_header("Location");
        if (location && !location->empty()) {
          self->redirect = *location;
          return length;
        }
      }
      if (!self->take_final_headers()) return 0;
    } else if ((line.front() == ' ' || line.front() == '\t') && !self->headers.empty()) {
      self->headers.back().second += " " + std::string(header_text(line));
    } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      self->headers.emplace_back(std::string(header_text(line.substr(0, colon))),
                                 std::string(header_text(line.substr(colon + 1))));
    }
    return length;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    const std::size_t length = size * count;
    self->activity += length;
    // A redirect's body is dropped unread with its connection.
    if (self->redirect) return length;
    if (!self->headers_done && !self->take_final_headers()) return 0;
    self->body_received += length;
    if (self->max_body && self->body_received > *self->max_body) {
      self->refusal = self->too_large();
      return 0;
    }
    if (self->announced && self->body_received > *self->announced) {
      self->refusal =
          self->framing_lie("body is longer than its Content-Length of " + std::to_string(*self->announced) + " bytes");
      return 0;
    }
    if (self->body_pos == self->body.size()) {
      self->body.clear();
      self->body_pos = 0;
    }
    self->body.append(data, length);
    self->end_if_counted();
    return length;
  }

  static std::size_t on_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    const HttpBody& body = *self->upload;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(size * count, body.length - self->upload_pos));
    if (want == 0) return 0;
    std::size_t got = 0;
    if (!body.source) {
      got = want;
      std::copy_n(body.bytes.data() + self->upload_pos, got, buffer);
    } else {
      try {
        got = std::min(body.source(buffer, want), want);
      } catch (...) {
        self->upload_error = std::current_exception();
        return CURL_READFUNC_ABORT;
      }
      if (got == 0) {
        self->upload_error = std::make_exception_ptr(
            EndOfData("the request body ended after " + std::to_string(self->upload_pos) + " of its " +
                      std::to_string(body.length) + " bytes"));
        return CURL_READFUNC_ABORT;
      }
    }
    self->upload_pos += got;
    self->activity += got;
    return got;
  }

  // Opens each socket of the transfer as libcurl would, keeping the errno
  // of a socket() that failed for want of descriptors, memory or buffers,
  // which libcurl drops; close-on-exec, so no program a server starts
  // holds its connections.
  static curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* self = static_cast<Impl*>(user);
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    const int error = errno;
    // Only a shortage is the process's own; an address family the system
    // lacks is libcurl's to try the next address for.
    const bool shortage = error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS;
    self->socket_errno = fd < 0 && shortage ? error : 0;
    return fd < 0 ? CURL_SOCKET_BAD : fd;
  }

  // libcurl rewinds the body when it must send it again on a transfer of
  // its own: possible from memory, and from a source only to where it is.
  static int on_seek(void* user, curl_off_t offset, int origin) {
    auto* self = static_cast<Impl*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > self->upload->length)
      return CURL_SEEKFUNC_CANTSEEK;
    if (self->upload->source && static_cast<std::uint64_t>(offset) != self->upload_pos)
      return CURL_SEEKFUNC_CANTSEEK;
    self->upload_pos = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  // The first header of that name, compared without regard to case.
  std::optional<std::string> first_header(std::string_view name) const {
    for (const auto& [key, value] : headers)
      if (ascii_iequals(key, name)) return value;
    return std::nullopt;
  }

  HttpFailure too_large() const {
    return HttpFailure(HttpFailure::Reason::TooLarge,
                       "the response body is longer than the " + std::to_string(*max_body) + " bytes accepted");
  }

  HttpFailure framing_lie(const std::string& what) const {
    return HttpFailure(HttpFailure::Reason::Framing, "the response " + what);
  }

  // The status as libcurl read the status line (it decides what follows, and
  // a line it reads otherwise than the parse above must not make a body
  // look bodyless), and the protocol version it read there.
  void take_libcurls_status() {
    long code = 0;
    if (curl.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code != 0) status = code;
    if (curl.easy_getinfo(easy, CURLINFO_HTTP_VERSION, &protocol) != CURLE_OK) protocol = 0;
  }

  // The final response's headers are in: its status as libcurl read it, and
  // its framing settled; false, with the refusal set, for a response refused.
  bool take_final_headers() {
    take_libcurls_status();
    headers_done = true;
    return settle_framing();
  }

  // Reads the final response's framing once its headers are in; false, with
  // the refusal set, for a response that contradicts itself: two different
  // lengths (equal ones, in one header or several, are one length), a length
  // that is no plain number, or a length beside a Transfer-Encoding, which
  // a sender must never send together. A length beyond the cap refuses the
  // response before any of its body is taken in.
  bool settle_framing() {
    bool transfer_coded = false;
    std::optional<std::uint64_t> length;
    for (const auto& [name, value] : headers) {
      if (ascii_iequals(name, "Transfer-Encoding")) transfer_coded = true;
      if (!ascii_iequals(name, "Content-Length")) continue;
      for (const std::string_view item : list_items(value)) {
        const std::optional<std::uint64_t> n = byte_count(item);
        if (!n) {
          refusal = framing_lie("has a Content-Length that is no byte count: " + repr_text(value));
          return false;
        }
        if (length && *length != *n) {
          refusal = framing_lie("has two different lengths: Content-Length " + std::to_string(*length) + " and " +
                                std::to_string(*n));
          return false;
        }
        length = n;
      }
    }
    if (length && transfer_coded) {
      refusal = framing_lie("has both a Content-Length and a Transfer-Encoding");
      return false;
    }
    if (length && max_body && *length > *max_body) {
      refusal = too_large();
      return false;
    }
    const bool bodyless = head_request || status < 200 || status == 204 || status == 304;
    if (bodyless || transfer_coded) return true;
    announced = length;
    persistent = connection_stays_open();
    end_if_counted();
    return true;
  }

  // Whether the server keeps the connection open after this response:
  // HTTP/1.1 unless it says "close", HTTP/1.0 only when it says
  // "keep-alive"; any other version ends its body by the close.
  bool connection_stays_open() const {
    bool close = false, keep_alive = false;
    for (const auto& [name, value] : headers) {
      if (!ascii_iequals(name, "Connection")) continue;
      for (const std::string_view option : list_items(value)) {
        close = close || ascii_iequals(option, "close");
        keep_alive = keep_alive || ascii_iequals(option, "keep-alive");
      }
    }
    if (protocol == CURL_HTTP_VERSION_1_1) return !close;
    return protocol == CURL_HTTP_VERSION_1_0 && keep_alive && !close;
  }

  // On a connection that stays open, the body ends at its announced length
  // (libcurl, told to ignore the length, would wait for a close that never
  // comes). Bytes that arrive in the same reads beyond it are a longer body.
  void end_if_counted() {
    if (persistent && announced && body_received == *announced && !finished) {
      finished = true;
      result = CURLE_OK;
    }
  }

  // At the end of the body: fewer bytes than announced is a body cut short.
  void check_whole() const {
    if (announced && body_received < *announced)
      throw HttpFailure(HttpFailure::Reason::Incomplete, "the response body ended after " +
                                                             std::to_string(body_received) + " of its " +
                                                             std::to_string(*announced) + " bytes");
  }

  HttpFailure failure_of(CURLcode code) const {
    if (refusal) return *refusal;
    std::string text = error_text[0] ? std::string(error_text) : std::string(curl.easy_strerror(code));
    if (const int own = own_errno(code)) {
      text += " (" + os_error_text(own, "") + ")";
      return HttpFailure(reason_of(code), text, 0, own);
    }
    long os_errno = 0;
    if (curl.easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno) != CURLE_OK) os_errno = 0;
    return HttpFailure(reason_of(code), text, 0, static_cast<int>(os_errno));
  }

  // The errno of a failure of this process's own resources behind `code`,
  // or 0: no socket to be had, no memory, or no descriptor or thread for the
  // name resolver (libcurl says only that its thread "failed to start").
  int own_errno(CURLcode code) const {
    if (socket_errno) return socket_errno;
    if (code == CURLE_OUT_OF_MEMORY) return ENOMEM;
    if (code == CURLE_COULDNT_RESOLVE_HOST && std::string_view(error_text).find("thread failed to start") !=
                                                  std::string_view::npos) {
      const int shortage = descriptor_shortage();
      return shortage ? shortage : EAGAIN;
    }
    return 0;
  }

  // Starts the transfer of one request of the exchange (`hop`: its method
  // always set, a PUT or POST always with a body, which moves here for the
  // transfer).
  void start(HttpRequest& hop) {
    head_request = hop.method == "HEAD";
    upload = std::move(hop.body);
    easy = curl.easy_init();
    multi = curl.multi_init();
    if (!easy || !multi) throw OutOfMemory("cannot start an HTTP transfer");

    for (const auto& [name, value] : hop.headers) {
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      request_headers = curl.slist_append(request_headers, line.c_str());
    }
    // Send only the caller's headers: drop libcurl's default "Accept: */*",
    // and for a body its "Expect: 100-continue" (a wait on servers that never
    // answer it) and any Content-Type of its own.
    for (const char* own : {"Accept", "Expect", "Content-Type"})
      if (!has_header(hop.headers, own))
        request_headers = curl.slist_append(request_headers, (std::string(own) + ":").c_str());
    // Each response has a connection of its own, never used again: the server
    // is told so, and its closing the connection ends a body (see the top).
    if (!has_header(hop.headers, "Connection"))
      request_headers = curl.slist_append(request_headers, "Connection: close");

    CURL* e = easy;
    // The safety settings must take: a libcurl that refuses one is not used.
    const bool safe = curl.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
                      // Redirects are followed by send(), see the top of the file.
                      curl.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
                      curl.easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
                      curl.easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
                      curl.easy_setopt(e, CURLOPT_PATH_AS_IS, 1L) == CURLE_OK &&
                      // The body's length is checked here (see the top of the file).
                      curl.easy_setopt(e, CURLOPT_IGNORE_CONTENT_LENGTH, 1L) == CURLE_OK &&
                      // A proxy's reply to CONNECT is not the response.
                      curl.easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
                      curl.easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK;
    if (!safe)
      throw NotImplemented(
          "this libcurl cannot restrict schemes, redirects and certificate checks or leave lengths to us");
    // The certificates trusted are the platform's; SSL_CERT_FILE and
    // SSL_CERT_DIR name a file and a folder of them to take instead of the
    // platform's file and folder, as OpenSSL's own tools read them (a
    // company's proxy, a private certificate authority).
    for (const auto& [variable, option] :
         {std::pair{"SSL_CERT_FILE", CURLOPT_CAINFO}, {"SSL_CERT_DIR", CURLOPT_CAPATH}})
      if (const char* path = std::getenv(variable); path && *path) curl.easy_setopt(e, option, path);
    curl.easy_setopt(e, CURLOPT_URL, hop.url.c_str());
    curl.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl.easy_setopt(e, CURLOPT_HTTPHEADER, request_headers);
    curl.easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
    curl.easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl.easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl.easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_body);
    curl.easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl.easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::on_open_socket);
    curl.easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    if (head_request) {
      curl.easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (hop.method != "GET" || upload) {
      curl.easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
    if (upload) {
      curl.easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl.easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload->length));
      curl.easy_setopt(e, CURLOPT_READFUNCTION, &Impl::on_upload);
      curl.easy_setopt(e, CURLOPT_READDATA, this);
      curl.easy_setopt(e, CURLOPT_SEEKFUNCTION, &Impl::on_seek);
      curl.easy_setopt(e, CURLOPT_SEEKDATA, this);
    }
    std::optional<std::chrono::milliseconds> connect_wait = timeout;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_at - Clock::now());
      if (left.count() <= 0) throw past_deadline();
      connect_wait = std::min(connect_wait.value_or(left), left);
    }
    if (connect_wait)
      curl.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, std::max<long>(1, static_cast<long>(connect_wait->count())));
    if (curl.multi_add_handle(multi, e) != CURLM_OK) throw OutOfMemory("cannot start an HTTP transfer");
  }

  HttpFailure past_deadline() const {
    return HttpFailure(HttpFailure::Reason::Timeout,
                       "timed out: the exchange took longer than " + seconds_text(*deadline) + " s");
  }

  // Drives the transfer until `ready()` holds or it ends. The time-out
  // bounds each stretch in which nothing at all arrives, the deadline the
  // whole exchange.
  template <class Ready>
  void pump_until(Ready ready) {
    auto wait_start = Clock::now();
    std::uint64_t seen = activity;
    while (!ready() && !finished) {
      int running = 0;
      CURLMcode mc = curl.multi_perform(multi, &running);
      if (mc != CURLM_OK)
        throw HttpFailure(HttpFailure::Reason::Connection, curl.multi_strerror(mc), 0,
                          mc == CURLM_OUT_OF_MEMORY ? ENOMEM : 0);
      int queued = 0;
      while (CURLMsg* msg = curl.multi_info_read(multi, &queued)) {
        // A body already counted whole is not undone by what libcurl says
        // of the connection after it.
        if (msg->msg == CURLMSG_DONE && !finished) {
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
      if (deadline) {
        if (now >= deadline_at) throw past_deadline();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_at - now);
        wait_ms = static_cast<int>(std::min<long long>(wait_ms, left.count() + 1));
      }
      if (timeout) {
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - wait_start);
        if (waited >= *timeout)
          throw HttpFailure(HttpFailure::Reason::Timeout,
                            "timed out: no data from the server for " + seconds_text(*timeout) + " s");
        wait_ms = static_cast<int>(std::min<long long>(wait_ms, (*timeout - waited).count() + 1));
      }
      curl.multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
  }
};

HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpResponse::~HttpResponse() = default;

std::unique_ptr<HttpResponse> HttpResponse::send(const HttpRequest& request) {
  const UrlParts parts = split_url(request.url);
  if (parts.scheme.empty()) throw InvalidValue("unknown url type: " + repr_text(masked_url(request.url)));
  if (parts.scheme != "http" && parts.scheme != "https")
    throw HttpFailure(HttpFailure::Reason::Connection,
                      "unsupported URL scheme '" + parts.scheme + "' (only http and https are fetched)");
  for (const auto& [name, value] : request.headers) {
    auto bad = [](const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; };
    if (bad(name) || bad(value) || name.empty() || name.find(':') != std::string::npos)
      throw InvalidValue("invalid request header " + repr_text(name));
  }
  const std::string method = !request.method.empty() ? request.method : request.head_only ? "HEAD" : "GET";
  if (!is_token(method)) throw InvalidValue("invalid request method " + repr_text(method));
  const bool head = method == "HEAD" || request.head_only;
  if (head && request.body) throw InvalidValue("a HEAD request has no body");
  if (request.max_redirects < 0) throw InvalidValue("the maximum number of redirects cannot be negative");

  // Each request of the exchange (the first, then one per redirect) on a
  // transfer of its own; the time-out holds for each, the deadline for all.
  HttpRequest hop = request;
  hop.method = head ? "HEAD" : method;
  hop.head_only = head;
  if (!hop.body && (method == "PUT" || method == "POST")) hop.body = HttpBody::from_bytes("");
  const Clock::time_point deadline_at = Clock::now() + request.deadline.value_or(std::chrono::milliseconds(0));
  for (long followed = 0;; ++followed) {
    auto impl = std::make_unique<Impl>();
    Impl& s = *impl;
    s.timeout = request.timeout;
    s.deadline = request.deadline;
    s.deadline_at = deadline_at;
    s.max_body = request.max_body_bytes;
    s.following = request.max_redirects > 0;
    s.start(hop);
    s.pump_until([&s] { return s.headers_done || s.redirect; });
    if (s.redirect) {
      if (followed == request.max_redirects)
        throw HttpFailure(HttpFailure::Reason::Connection,
                          "too many redirects (more than " + std::to_string(followed) + ")");
      hop.body = std::move(s.upload);
      hop = redirected_request(request, std::move(hop), s.status, *s.redirect);
      if (hop.body && hop.body->source && s.upload_pos > 0)
        throw HttpFailure(HttpFailure::Reason::Connection,
                          "the redirect (" + std::to_string(s.status) +
                              ") asks for the request body again, and a body pulled from its source is sent once");
      continue;
    }
    if (s.refusal) throw *s.refusal;
    if (!s.headers_done) {
      if (s.upload_error) std::rethrow_exception(s.upload_error);
      if (s.result != CURLE_OK) throw s.failure_of(s.result);
      // The connection ended inside the headers: no response at all.
      if (s.header_section_open)
        throw HttpFailure(HttpFailure::Reason::Incomplete, "the response ended inside its header section");
      // The transfer ended with no final header section seen to its end
      // (an interim one at most): what came is the answer.
      if (!s.take_final_headers()) throw *s.refusal;
    }
    if (s.status == 0) s.curl.easy_getinfo(s.easy, CURLINFO_RESPONSE_CODE, &s.status);
    char* effective = nullptr;
    s.curl.easy_getinfo(s.easy, CURLINFO_EFFECTIVE_URL, &effective);
    s.final_url = effective ? effective : hop.url;
    return std::unique_ptr<HttpResponse>(new HttpResponse(std::move(impl)));
  }
}

std::unique_ptr<HttpResponse> HttpResponse::open(const HttpRequest& request) {
  std::unique_ptr<HttpResponse> response = send(request);
  const long status = response->status();
  if (status < 200 || status >= 300)
    throw HttpFailure(HttpFailure::Reason::Status,
                      "HTTP Error " + std::to_string(status) + ": " + response->reason(), status);
  return response;
}

long HttpResponse::status() const { return impl_->status; }
const std::string& HttpResponse::reason() const { return impl_->reason; }
const std::string& HttpResponse::final_url() const { return impl_->final_url; }
const HttpHeaders& HttpResponse::headers() const { return impl_->headers; }

std::optional<std::string> HttpResponse::header(std::string_view name) const { return impl_->first_header(name); }

std::size_t HttpResponse::read(char* buffer, std::size_t capacity) {
  Impl& s = *impl_;
  if (s.closed || capacity == 0) return 0;
  if (s.refusal) throw *s.refusal;
  if (s.body_pos == s.body.size()) {
    s.pump_until([&s] { return s.body_pos < s.body.size(); });
    if (s.refusal) throw *s.refusal;
    if (s.body_pos == s.body.size()) {
      if (s.result != CURLE_OK) throw s.failure_of(s.result);
      s.check_whole();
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

namespace {

// A GET (or with `head_only` a HEAD) with the caller's headers and time-out,
// refused unless its status is 2xx.
std::unique_ptr<HttpResponse> open_plain(const std::string& url, bool head_only, HttpHeaders headers,
                                         std::optional<std::chrono::milliseconds> timeout) {
  HttpRequest request;
  request.url = url;
  request.head_only = head_only;
  request.headers = std::move(headers);
  request.timeout = timeout;
  return HttpResponse::open(request);
}

}  // namespace

std::unique_ptr<HttpResponse> http_get(const std::string& url, const HttpHeaders& headers,
                                       std::optional<std::chrono::milliseconds> timeout) {
  return open_plain(url, false, headers, timeout);
}

std::unique_ptr<HttpResponse> http_head(const std::string& url, const HttpHeaders& headers,
                                        std::optional<std::chrono::milliseconds> timeout) {
  return open_plain(url, true, headers, timeout);
}

std::unique_ptr<HttpResponse> http_get_range(const std::string& url, std::uint64_t first, std::uint64_t last,
                                             const HttpHeaders& headers,
                                             std::optional<std::chrono::milliseconds> timeout) {
  HttpHeaders with_range;
  for (const auto& h : headers)
    if (!ascii_iequals(h.first, "Range")) with_range.push_back(h);
  with_range.emplace_back("Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last));
  return open_plain(url, false, std::move(with_range), timeout);
}

}  // namespace qel
