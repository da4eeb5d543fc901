#include "server/connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qel::http {

namespace asio = boost::asio;

Connection::Connection(asio::ip::tcp::socket socket, int stop_fd, const ServerOptions& options)
    : socket_(std::move(socket)), stop_fd_(stop_fd), options_(options) {
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
}

Connection::~Connection() {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

void Connection::wait(short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) throw ConnectionLost("timed out");
    pollfd fds[2] = {{socket_.native_handle(), events, 0}, {stop_fd_, POLLIN, 0}};
    const int r = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw ConnectionLost(std::string("poll failed: ") + std::strerror(errno));
    }
    if (fds[1].revents != 0) throw ConnectionLost("server stopping");
    if (r > 0) return;  // readable, writable, or an error the next call reports
  }
}

std::string Connection::read_head() {
  const auto deadline = Clock::now() + options_.header_timeout;
  char chunk[16384];
  for (;;) {
    // Empty lines before a request line are skipped.
    std::size_t skip = 0;
    while (skip < buffered_.size() && (buffered_[skip] == '\r' || buffered_[skip] == '\n')) ++skip;
    buffered_.erase(0, skip);
    const std::size_t end = buffered_.find("\r\n\r\n");
    if (end != std::string::npos) {
      if (end + 4 > options_.max_header_bytes) throw HeadTooLarge{};
      std::string head = buffered_.substr(0, end + 4);
      buffered_.erase(0, end + 4);
      return head;
    }
    if (buffered_.size() > options_.max_header_bytes) throw HeadTooLarge{};
    wait(POLLIN, deadline);
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(chunk, sizeof chunk), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted) continue;
    if (ec == asio::error::eof || ec == asio::error::connection_reset) {
      if (buffered_.empty()) return {};
      throw ConnectionLost("connection closed inside a request head");
    }
    if (ec) throw ConnectionLost(ec.message());
    buffered_.append(chunk, n);
  }
}

std::size_t Connection::read_some(char* buffer, std::size_t capacity) {
  if (capacity == 0) return 0;
  if (!buffered_.empty()) {
    const std::size_t n = std::min(capacity, buffered_.size());
    std::memcpy(buffer, buffered_.data(), n);
    buffered_.erase(0, n);
    return n;
  }
  for (;;) {
    wait(POLLIN, Clock::now() + options_.io_timeout);
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(buffer, capacity), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted) continue;
    if (ec == asio::error::eof) return 0;
    if (ec) throw ConnectionLost(ec.message());
    return n;
  }
}

void Connection::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    boost::system::error_code ec;
    const std::size_t n = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted) {
      wait(POLLOUT, Clock::now() + options_.io_timeout);
      continue;
    }
    if (ec) throw ConnectionLost(ec.message());
    bytes.remove_prefix(n);
  }
}

void Connection::write_now(std::string_view bytes) noexcept {
  boost::system::error_code ec;
  socket_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
}

}  // namespace qel::http
