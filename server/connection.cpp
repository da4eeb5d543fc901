#include "server/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "common/ascii_text.h"
#include "common/errors.h"

namespace qel::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// After the last reply of a connection the server stops sending and reads
// (and drops) what the client still sends, for a moment, before it closes:
// closing with unread bytes would reset the connection and could destroy
// the reply before the client has read it.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr std::size_t kMaxDrained = 1 << 20;

bool expects_continue(const RequestHead& head) {
  for (const auto& [name, value] : head.headers)
    if (ascii_iequals(name, "Expect")) return ascii_iequals(trim(value, SPACE_AND_TAB), "100-continue");
  return false;
}

std::optional<std::string> content_length(const RequestHead& head) {
  for (const auto& [name, value] : head.headers)
    if (ascii_iequals(name, "Content-Length")) return std::string(trim(value, SPACE_AND_TAB));
  return std::nullopt;
}

}  // namespace

// --- ServerCore ---

ServerCore::ServerCore(ServerOptions options_in, Handler handler_in)
    : options(std::move(options_in)), handler(std::move(handler_in)), request_threads(options.max_active_requests) {
  if (::pipe2(stop_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw os_error(errno, "");
}

ServerCore::~ServerCore() {
  request_threads.stop();
  for (int fd : stop_pipe_)
    if (fd >= 0) ::close(fd);
}

void ServerCore::begin_stop() {
  if (stopping_.exchange(true)) return;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_pipe_[1], &byte, 1);
}

void ServerCore::add(const std::shared_ptr<Connection>& connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  open_[connection.get()] = connection;
}

void ServerCore::remove(Connection* connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  open_.erase(connection);
}

std::size_t ServerCore::open_connections() {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_.size();
}

void ServerCore::close_all() {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [raw, weak] : open_)
      if (auto c = weak.lock()) live.push_back(std::move(c));
  }
  for (const auto& c : live) c->close();
}

// --- Connection: the asynchronous side ---

Connection::Connection(asio::ip::tcp::socket socket, ServerCore& core)
    : socket_(std::move(socket)), strand_(socket_.get_executor()), timer_(strand_), core_(core) {
  error_code ec;
  socket_.non_blocking(true, ec);  // the handler's reads and writes wait with poll()
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
}

Connection::~Connection() {
  core_.remove(this);
  error_code ec;
  socket_.close(ec);
}

void Connection::start() {
  core_.add(shared_from_this());
  asio::post(strand_, [self = shared_from_this()] { self->read_head(); });
}

void Connection::refuse(std::string reply) {
  asio::post(strand_, [self = shared_from_this(), reply = std::move(reply)]() mutable {
    self->answer_and_close(std::move(reply));
  });
}

void Connection::close() {
  asio::post(strand_, [self = shared_from_this()] {
    if (!self->in_handler_) self->close_now();
  });
}

void Connection::arm(Clock::time_point deadline) {
  const std::uint64_t generation = ++deadline_generation_;
  timer_.expires_at(deadline);
  timer_.async_wait([self = shared_from_this(), generation](const error_code& ec) {
    if (!ec && generation == self->deadline_generation_) self->close_now();
  });
}

void Connection::disarm() {
  ++deadline_generation_;
  timer_.cancel();
}

template <class Then>
void Connection::receive(Then then) {
  socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this(), then](const error_code& ec, std::size_t n) {
    if (!ec) self->buffered_.append(self->chunk_, n);
    then(*self, ec);
  });
}

std::string Connection::error_reply(int status, bool head_request) const {
  return standard_error_reply(status, {}, core_.options.http11, core_.options.server_name, head_request);
}

void Connection::read_head() {
  if (closed_) return;
  // One deadline for the whole head, from the moment the server waits for
  // it: a client sending a byte now and then gains nothing.
  arm(Clock::now() + core_.options.header_timeout);
  take_head();
}

void Connection::take_head() {
  if (closed_) return;
  // Empty lines before a request line are skipped.
  const std::size_t skip = std::min(buffered_.find_first_not_of("\r\n"), buffered_.size());
  buffered_.erase(0, skip);
  const std::size_t max = core_.options.max_header_bytes;
  const std::size_t end = buffered_.find("\r\n\r\n");
  if (end != std::string::npos) {
    if (end + 4 > max) return answer_and_close(error_reply(431, false));
    const std::string head = buffered_.substr(0, end + 4);
    buffered_.erase(0, end + 4);
    disarm();
    return on_head(head);
  }
  if (buffered_.size() > max) return answer_and_close(error_reply(431, false));
  receive([](Connection& self, const error_code& ec) {
    if (ec) return self.close_now();  // gone, timed out or stopped: no reply
    self.take_head();
  });
}

void Connection::on_head(const std::string& head) {
  auto parsed = parse_request_head(head, core_.options.max_header_bytes);
  if (!parsed) return answer_and_close(error_reply(400, false));
  if (const int refusal = server_refusal(*parsed, core_.options.methods))
    return answer_and_close(error_reply(refusal, parsed->method == "HEAD"));
  request_ = std::move(*parsed);
  decoded_length_.reset();
  if (has_chunked_body(request_)) {
    chunked_ = std::make_unique<ChunkedDecoder>(core_.options.max_chunked_body_bytes);
    return read_chunked_body();
  }
  // A small body is read here, so a client that sends it slowly holds no
  // thread; one that waits for "100 Continue" gets it from the handler.
  const auto length_text = content_length(request_);
  const std::uint64_t length = length_text ? plain_decimal(*length_text).value_or(0) : 0;
  const bool waits_for_continue = core_.options.http11 && request_.version >= 11 && expects_continue(request_);
  if (length > 0 && length <= core_.options.prefetch_body_bytes && !waits_for_continue)
    return read_plain_body(length);
  dispatch();
}

void Connection::read_plain_body(std::uint64_t length) {
  if (buffered_.size() >= length) {
    disarm();
    return dispatch();
  }
  // A body that stalls longer than the time-out ends the connection.
  arm(Clock::now() + core_.options.io_timeout);
  receive([length](Connection& self, const error_code& ec) {
    if (ec) return self.close_now();
    self.read_plain_body(length);
  });
}

void Connection::read_chunked_body() {
  switch (chunked_->feed(buffered_)) {
    case ChunkedDecoder::Status::Done: {
      // The decoded body goes where the handler reads a body: in front of
      // whatever followed it.
      std::string body = chunked_->take_body();
      chunked_.reset();
      decoded_length_ = body.size();
      buffered_.insert(0, body);
      disarm();
      return dispatch();
    }
    case ChunkedDecoder::Status::Malformed:
      return answer_and_close(error_reply(400, request_.method == "HEAD"));
    case ChunkedDecoder::Status::TooLarge:
      return answer_and_close(error_reply(413, request_.method == "HEAD"));
    case ChunkedDecoder::Status::NeedMore:
      break;
  }
  arm(Clock::now() + core_.options.io_timeout);
  receive([](Connection& self, const error_code& ec) {
    if (ec) return self.close_now();
    self.read_chunked_body();
  });
}

void Connection::dispatch() {
  if (closed_) return;
  in_handler_ = true;
  core_.request_threads.run([self = shared_from_this()] { self->serve_request(); });
}

void Connection::answer_and_close(std::string reply) {
  if (closed_) return;
  outgoing_ = std::move(reply);
  arm(Clock::now() + core_.options.io_timeout);
  asio::async_write(socket_, asio::buffer(outgoing_), [self = shared_from_this()](const error_code& ec, std::size_t) {
    if (ec) return self->close_now();
    self->close_gracefully();
  });
}

void Connection::close_gracefully() {
  if (closed_) return;
  if (core_.stopping()) return close_now();
  error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) return close_now();
  arm(Clock::now() + kLinger);
  drain();
}

void Connection::drain() {
  buffered_.clear();
  receive([](Connection& self, const error_code& ec) {
    self.drained_ += self.buffered_.size();
    if (ec || self.drained_ > kMaxDrained) return self.close_now();
    self.drain();
  });
}

void Connection::close_now() {
  if (closed_) return;
  closed_ = true;
  disarm();
  error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

// --- Connection: the handler's side ---

void Connection::serve_request() {
  bool keep = false;
  bool lost = false;
  try {
    HttpExchange ex(*this, std::move(request_.method), std::move(request_.target), request_.version,
                    std::move(request_.headers), core_.options.http11, decoded_length_);
    try {
      core_.handler(ex);
      keep = ex.may_continue();
    } catch (const ConnectionLost&) {
      lost = true;
    } catch (const Error& e) {
      if (core_.options.report_handler_errors)
        std::cerr << "http server: " << e.kind() << ": " << e.what() << std::endl;
    } catch (const std::exception& e) {
      if (core_.options.report_handler_errors) std::cerr << "http server: " << e.what() << std::endl;
    }
  } catch (...) {
  }
  if (core_.stopping()) {
    // The I/O threads may be gone: this thread still owns the socket.
    error_code ec;
    socket_.close(ec);
    return;
  }
  asio::post(strand_, [self = shared_from_this(), keep, lost] {
    self->in_handler_ = false;
    if (self->closed_ || self->core_.stopping() || lost) return self->close_now();
    self->write_unsent([keep](Connection& c) {
      if (keep) return c.read_head();
      c.close_gracefully();
    });
  });
}

template <class Next>
void Connection::write_unsent(Next next) {
  if (closed_) return;
  if (unsent_.empty()) {
    disarm();
    return next(*this);
  }
  // A reader that stops taking the reply longer than the time-out ends
  // the connection.
  arm(Clock::now() + core_.options.io_timeout);
  const std::string_view piece = unsent_.front().bytes;
  socket_.async_write_some(asio::buffer(piece.data(), piece.size()),
                           [self = shared_from_this(), next](const error_code& ec, std::size_t n) {
                             if (ec) return self->close_now();
                             Unsent& front = self->unsent_.front();
                             front.bytes.remove_prefix(n);
                             if (front.bytes.empty()) self->unsent_.pop_front();
                             self->write_unsent(next);
                           });
}

void Connection::wait(short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) throw ConnectionLost("timed out");
    pollfd fds[2] = {{socket_.native_handle(), events, 0}, {core_.stop_fd(), POLLIN, 0}};
    const int r = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw ConnectionLost(std::string("poll failed: ") + std::strerror(errno));
    }
    if (fds[1].revents != 0) throw ConnectionLost("server stopping");
    if (r > 0) return;  // readable, writable, or an error the next call reports
  }
}

void Connection::send(std::string_view bytes) { send(nullptr, bytes); }

void Connection::send(std::shared_ptr<const std::string> owner, std::string_view bytes) {
  while (unsent_.empty() && !bytes.empty()) {
    error_code ec;
    const std::size_t n = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == asio::error::interrupted) continue;
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec) throw ConnectionLost(ec.message());
    bytes.remove_prefix(n);
  }
  if (bytes.empty()) return;
  if (!owner) {
    owner = std::make_shared<const std::string>(bytes);
    bytes = *owner;
  }
  unsent_.push_back({std::move(owner), bytes});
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
    wait(POLLIN, Clock::now() + core_.options.io_timeout);
    error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(buffer, capacity), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted) continue;
    if (ec == asio::error::eof) return 0;
    if (ec) throw ConnectionLost(ec.message());
    return n;
  }
}

void Connection::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    error_code ec;
    const std::size_t n = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted) {
      wait(POLLOUT, Clock::now() + core_.options.io_timeout);
      continue;
    }
    if (ec) throw ConnectionLost(ec.message());
    bytes.remove_prefix(n);
  }
}

}  // namespace qel::http
