// The socket side of one accepted connection: non-blocking reads and writes
// that wait with poll() until a deadline, and give up at once when the
// server's stop descriptor becomes readable. Private to the server library.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "server/http_server.h"

namespace qel::http {

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  Connection(boost::asio::ip::tcp::socket socket, int stop_fd, const ServerOptions& options);
  ~Connection();

  const ServerOptions& options() const { return options_; }

  // The request head (request line and headers, up to and including the
  // empty line) of the next request; bytes after it stay buffered for the
  // body. Empty when the peer closed cleanly before sending anything.
  // Throws ConnectionLost on time-out or stop, HeadTooLarge past the cap.
  std::string read_head();

  // Up to `capacity` bytes (buffered ones first), waiting at most the body
  // time-out; 0 only when the peer has closed its side.
  std::size_t read_some(char* buffer, std::size_t capacity);

  // Writes everything, waiting at most the body time-out for each piece.
  void write_all(std::string_view bytes);

  // Best-effort single write that never waits (for the over-capacity reply).
  void write_now(std::string_view bytes) noexcept;

 private:
  // Waits for `events` on the socket; ConnectionLost on time-out or stop.
  void wait(short events, Clock::time_point deadline);

  boost::asio::ip::tcp::socket socket_;
  int stop_fd_;
  const ServerOptions& options_;
  std::string buffered_;
};

// The request head grew past ServerOptions::max_header_bytes.
struct HeadTooLarge {};

}  // namespace qel::http
