// A small threaded HTTP/1.x server on Boost.Beast's request parser and
// Asio's sockets, shared by qel's servers: one thread per connection (at
// most `max_connections` at once; beyond that a connection gets 503 and is
// closed), requests of a connection handled one after the other, a time-out
// on the request line and headers, and a stop from another thread or, in
// the graceful-interrupt mode of common/interrupts.h, from SIGINT/SIGTERM.
//
// Replies are HTTP/1.0 (every connection closes after its reply) or
// HTTP/1.1 (persistent connections unless the client asks to close, speaks
// HTTP/1.0 without "Connection: keep-alive", or the handler closes).
// Methods outside `methods` get the standard 501 reply. An error escaping
// the handler closes the connection (without a reply when none was begun)
// and the server goes on serving.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "server/http_exchange.h"

namespace qel::http {

struct ServerOptions {
  std::string host = "127.0.0.1";  // an IPv4 or IPv6 address
  int port = 0;                    // 0: the system chooses
  bool http11 = false;             // reply version and persistent connections
  std::set<std::string> methods{"GET", "HEAD"};
  std::string server_name = "qel";
  // Request line and headers must arrive within this (also the idle wait
  // for the next request of a persistent connection).
  std::chrono::milliseconds header_timeout{30000};
  // Longest wait for each further piece of a body, and for the peer to take
  // each piece of a reply.
  std::chrono::milliseconds io_timeout{60000};
  std::size_t max_connections = 64;
  std::size_t max_header_bytes = 65536;
  // One line on standard error for an error that escapes the handler.
  bool report_handler_errors = true;
};

using Handler = std::function<void(HttpExchange&)>;

class HttpServer {
 public:
  // Binds and listens at once (an OSError when the address or port cannot
  // be used); nothing is served until run() or start().
  HttpServer(ServerOptions options, Handler handler);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  // Stops, then waits for the connection threads: idle ones end at once,
  // a handler still running finishes its request first.
  ~HttpServer();

  // The bound port.
  int port() const;

  enum class Ended { Stopped, Interrupted };
  // Serves on the calling thread until stop() or, when the process is in
  // the graceful-interrupt mode, until SIGINT/SIGTERM arrives.
  Ended run();
  // run() on a thread of its own (stop() ends it).
  void start();
  // Ends the serving loop and waits for it; the listening socket is closed
  // and connections waiting for a request or for data are ended. From any
  // thread but a request's own; idempotent.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qel::http
