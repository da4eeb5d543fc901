// Fuzz target for the HTTP client's reading of a reply: a loopback server in
// this process answers every request with the input's bytes as they stand,
// then closes. Any bytes must give a response or an HttpFailure, never a
// crash; and a body the client hands over whole must have the length its
// Content-Length states, when the reply has one: a reply that lies about its
// length is never data.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/ascii_text.h"
#include "common/errors.h"
#include "common/http_client.h"

namespace {

// One connection at a time: read the request's head, send the reply, end
// the sending side, and wait for the client to close before closing, so
// the client always reads the reply rather than a reset.
class ReplyServer {
 public:
  ReplyServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      std::abort();
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/reply";
    std::thread([this] { serve(); }).detach();  // serves until the process ends
  }

  const std::string& url() const { return url_; }
  void set(std::string reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply_ = std::move(reply);
  }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      timeval wait{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      std::string reply;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        reply = reply_;
      }
      for (std::size_t sent = 0; sent < reply.size();) {
        const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      ::close(fd);
    }
  }

  int listener_ = -1;
  std::string url_;
  std::mutex mutex_;
  std::string reply_;
};

// The one length the reply's Content-Length headers state, when they state
// exactly one number of plain digits.
std::optional<std::uint64_t> stated_length(const qel::HttpHeaders& headers) {
  std::optional<std::uint64_t> length;
  for (const auto& [name, value] : headers) {
    if (!qel::ascii_iequals(name, "Content-Length")) continue;
    if (!qel::all_ascii_digits(value) || value.size() > 18) return std::nullopt;
    const std::uint64_t n = std::stoull(value);
    if (length && *length != n) return std::nullopt;
    length = n;
  }
  return length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ReplyServer server;
  server.set(std::string(reinterpret_cast<const char*>(data), size));
  qel::HttpRequest request;
  request.url = server.url();
  request.max_redirects = 0;
  request.timeout = std::chrono::seconds(5);
  request.max_body_bytes = 1 << 20;
  try {
    const auto response = qel::HttpResponse::send(request);
    const std::string body = response->read_all();
    const long status = response->status();
    bool transfer_coded = false;
    for (const auto& header : response->headers())
      transfer_coded = transfer_coded || qel::ascii_iequals(header.first, "Transfer-Encoding");
    const auto length = stated_length(response->headers());
    const bool bodyless = status < 200 || status == 204 || status == 304;
    if (body.size() > (1u << 20)) std::abort();
    if (length && !transfer_coded && !bodyless && body.size() != *length) std::abort();
  } catch (const qel::Error&) {
  }
  return 0;
}
