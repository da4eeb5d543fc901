// Test support: the loopback HTTP(S) server of http_test_server.py (its
// routes are listed at the top of that script), started as a child process
// on a free port of 127.0.0.1 and stopped with the object; and a loopback
// port where nothing listens.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/line_reporting_child.h"

namespace qel::testing_support {

class LoopbackHttpServer {
 public:
  // Serves `root`; with a certificate and key, over TLS.
  explicit LoopbackHttpServer(const std::string& root, const std::string& cert = "", const std::string& key = "")
      : child_(command(root, cert, key)), port_(std::atoi(child_.first_line().c_str())) {}

  bool running() const { return port_ > 0; }
  int port() const { return port_; }
  // "http://127.0.0.1:PORT" + path (or https with TLS).
  std::string url(const std::string& path, bool tls = false) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  static std::vector<std::string> command(const std::string& root, const std::string& cert, const std::string& key) {
    std::vector<std::string> args{"python3", std::string(QEL_TEST_SOURCE_DIR) + "/tests/support/http_test_server.py",
                                  root};
    if (!cert.empty()) args.insert(args.end(), {cert, key});
    return args;
  }

  LineReportingChild child_;
  int port_ = 0;
};

// A port on 127.0.0.1 where nothing listens, for as long as the object
// lives: the socket stays bound (never listening), so the system gives the
// port to no other socket (neither a server of a test running in parallel
// asking for any port nor an outgoing connection), and a connection is
// refused. A server of the test's own may still listen on it: one that binds
// with SO_REUSEADDR, as HttpServer does, shares the port with this socket
// (which sets it too) and may stop and listen there again; once it stops,
// connections are refused again.
class ClosedLoopbackPort {
 public:
  ClosedLoopbackPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int reuse = 1;
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
  }
  ClosedLoopbackPort(const ClosedLoopbackPort&) = delete;
  ClosedLoopbackPort& operator=(const ClosedLoopbackPort&) = delete;
  ~ClosedLoopbackPort() {
    if (fd_ >= 0) ::close(fd_);
  }

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" + path.
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace qel::testing_support
