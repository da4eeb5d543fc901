// A loopback HTTP server inside the fuzz process that serves one file, held
// in memory and replaced between inputs, to range requests: honestly, or in
// one of the ways a server may misbehave, so the remote reader meets both.
// One connection at a time, one request per connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace qel::fuzzing {

class RangeFileServer {
 public:
  enum class Manner {
    honest,         // 206 with "bytes A-B/TOTAL", 416 past the end
    whole_file,     // 200 with the whole file, Range ignored
    unknown_total,  // 206 with "bytes A-B/*"
    shifted,        // 206 whose range starts one byte later than asked
  };

  RangeFileServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      std::abort();
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/file.qel";
    // Serves until the process ends.
    std::thread([this] { serve(); }).detach();
  }

  const std::string& url() const { return url_; }

  void set(std::string file, Manner manner) {
    std::lock_guard<std::mutex> lock(mutex_);
    file_ = std::move(file);
    manner_ = manner;
  }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      const std::string reply = reply_to(head);
      for (std::size_t sent = 0; sent < reply.size();) {
        const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(fd);
    }
  }

  // The first and last byte of "Range: bytes=A-B" in the request head.
  static std::optional<std::pair<std::uint64_t, std::uint64_t>> asked_range(const std::string& head) {
    for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
      if (::strncasecmp(head.c_str() + at + 2, "range: bytes=", 13) != 0) continue;
      char* end = nullptr;
      const std::uint64_t first = std::strtoull(head.c_str() + at + 15, &end, 10);
      if (*end != '-') return std::nullopt;
      return std::make_pair(first, std::strtoull(end + 1, nullptr, 10));
    }
    return std::nullopt;
  }

  std::string reply_to(const std::string& head) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t total = file_.size();
    auto range = asked_range(head);
    if (!range || manner_ == Manner::whole_file)
      return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\nConnection: close\r\n\r\n" + file_;
    auto [first, last] = *range;
    if (manner_ == Manner::shifted) ++first, ++last;
    if (first >= total)
      return "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(total) +
             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    if (last >= total) last = total - 1;
    const std::string body = file_.substr(first, last - first + 1);
    return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
           std::to_string(last) + "/" + (manner_ == Manner::unknown_total ? "*" : std::to_string(total)) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }

  int listener_ = -1;
  std::string url_;
  std::mutex mutex_;
  std::string file_;
  Manner manner_ = Manner::honest;
};

}  // namespace qel::fuzzing
