// One accepted connection, and what all connections of one server share.
//
// A connection waits for its request head and, for a small body, the body
// too, with asynchronous reads on the server's I/O threads: a client that
// is idle or sends slowly holds a socket and a buffer, never a thread. Only
// a complete request goes to a thread of RequestThreads, where the handler
// reads a larger body with blocking waits (poll() with a deadline, ended at
// once by the server's stop). The reply goes out as far as the socket takes
// it at once; the rest is kept and written by the I/O threads after the
// handler returns, so a client that reads slowly holds no thread either.
// The two sides never touch the socket at the same time: the asynchronous
// side has nothing pending while the handler runs. Private to the server
// library.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/chunked_body.h"
#include "server/http_server.h"
#include "server/request_head.h"
#include "server/request_threads.h"

namespace qel::http {

class Connection;

// The state every connection of one server shares.
class ServerCore {
 public:
  ServerCore(ServerOptions options, Handler handler);
  ~ServerCore();
  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;

  const ServerOptions options;
  const Handler handler;
  RequestThreads request_threads;

  // Marks the server stopping and makes stop_fd() readable, so handler
  // waits end; idempotent.
  void begin_stop();
  bool stopping() const { return stopping_.load(); }
  int stop_fd() const { return stop_pipe_[0]; }

  // The registry of open connections: for the connection cap, and to end
  // them all at a stop.
  void add(const std::shared_ptr<Connection>& connection);
  void remove(Connection* connection);
  std::size_t open_connections();
  void close_all();

 private:
  int stop_pipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> open_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;

  // `socket` carries a strand as its executor: every asynchronous step of
  // the connection runs on it, one at a time.
  Connection(boost::asio::ip::tcp::socket socket, ServerCore& core);
  ~Connection();

  // Registers the connection and waits for its first request head.
  void start();
  // Writes `reply` (the refusal of a connection over the cap) and closes.
  void refuse(std::string reply);
  // Ends the connection at once, unless a handler is running on it (that
  // handler's waits end through the server's stop). From any thread.
  void close();

  // --- for the handler's thread, while the handler runs ---
  const ServerOptions& options() const { return core_.options; }
  // Up to `capacity` bytes (buffered ones first), waiting at most the body
  // time-out; 0 only when the peer has closed its side.
  std::size_t read_some(char* buffer, std::size_t capacity);
  // Writes everything, waiting at most the body time-out for each piece
  // (the interim "100 Continue", before any reply).
  void write_all(std::string_view bytes);
  // Reply bytes: what the socket takes now is written, the rest is copied
  // and written, in order, once the handler has returned.
  void send(std::string_view bytes);
  // The same for a piece of `owner`, which is kept instead of copied.
  void send(std::shared_ptr<const std::string> owner, std::string_view bytes);

 private:
  // Asynchronous side, on the strand.
  void read_head();
  void take_head();
  void on_head(const std::string& head);
  void read_plain_body(std::uint64_t length);
  void read_chunked_body();
  void dispatch();
  void answer_and_close(std::string reply);
  // Writes the reply bytes the handler left, then goes on with `next`.
  template <class Next>
  void write_unsent(Next next);
  void close_gracefully();
  void drain();
  void close_now();
  // Closes the connection when `deadline` passes before disarm() or the
  // next arm().
  void arm(Clock::time_point deadline);
  void disarm();
  // Reads what has arrived into buffered_, then calls `then` with the
  // outcome (on the strand).
  template <class Then>
  void receive(Then then);
  std::string error_reply(int status, bool head_request) const;

  // Handler side.
  void serve_request();
  void wait(short events, Clock::time_point deadline);

  boost::asio::ip::tcp::socket socket_;
  const boost::asio::any_io_executor strand_;
  boost::asio::steady_timer timer_;
  ServerCore& core_;
  std::string buffered_;  // received, not yet consumed
  char chunk_[8192];
  std::uint64_t deadline_generation_ = 0;
  RequestHead request_;
  std::optional<std::uint64_t> decoded_length_;  // of a chunked body, decoded
  std::unique_ptr<ChunkedDecoder> chunked_;
  std::string outgoing_;  // a reply written asynchronously
  struct Unsent {
    std::shared_ptr<const std::string> owner;
    std::string_view bytes;
  };
  std::deque<Unsent> unsent_;  // reply bytes left by the handler
  std::size_t drained_ = 0;
  bool in_handler_ = false;  // strand only
  bool closed_ = false;
};

}  // namespace qel::http
