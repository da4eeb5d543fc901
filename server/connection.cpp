#include "server/connection.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <limits>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "common/ascii_text.h"
#include "common/errors.h"
#include "common/printed_forms.h"
#include "server/error_form.h"
#include "server/file_to_socket.h"
#include "server/server_failure.h"
#include "server/thread_start.h"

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
// Body bytes read at once on an I/O thread (on its stack, so a connection
// keeps no buffer of its own for them), and at most per turn, so that one
// fast sender does not keep an I/O thread from the other connections.
constexpr std::size_t kBodyPiece = 65536;
constexpr int kBodyPiecesPerTurn = 16;
constexpr std::size_t kMaxSendfile = 1 << 30;
// A report line quotes at most this many characters of an error's message:
// one about a request may quote the request's name, up to the whole head.
constexpr std::size_t kReportedChars = 1000;

// The last byte of a file piece whose reply is checked (Kept::unchanged),
// read from the file after every other byte of the piece: the byte, or
// nothing when the file cannot give it or is no longer as it was when the
// reply began (then the reply must end without it).
std::optional<std::string> checked_last_byte(const ReplyMemory::Kept& piece) {
  std::string last;
  try {
    last = piece.file->read(piece.offset, 1);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!piece.unchanged()) return std::nullopt;
  return last;
}

// `text` for a report line: cut after kReportedChars characters, saying how
// long it was.
std::string reported(std::string_view text) {
  std::string shown = first_chars(text, kReportedChars);
  if (shown.size() < text.size()) shown += "[... " + with_commas_u(text.size()) + " bytes in all]";
  return shown;
}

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
    : options(std::move(options_in)),
      handler(std::move(handler_in)),
      body_memory(options.max_body_memory),
      reply_memory(options.max_reply_memory),
      request_threads(options.max_active_requests, options.max_waiting_requests) {
  if (::pipe2(stop_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int error = errno;
    throw_cannot_serve(error, "no descriptor is left to serve");
  }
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
    : socket_(std::move(socket)),
      strand_(socket_.get_executor()),
      timer_(strand_),
      core_(core),
      body_(core.body_memory, core.options.prefetch_body_bytes) {
  error_code ec;
  socket_.non_blocking(true, ec);  // the handler writes what the socket takes and leaves the rest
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

std::string Connection::error_reply(const ServerError& error, bool head_request) const {
  return standard_error_reply(error, core_.options.http11, core_.options.server_name, head_request,
                              core_.options.error_form);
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
  // A head past the limit is refused: 414 when its request line alone is,
  // the target being what is too long, else 431.
  const auto too_large = [&] {
    const std::size_t line_end = buffered_.find("\r\n");
    return answer_and_close(error_reply(refusal(line_end == std::string::npos || line_end > max ? 414 : 431), false));
  };
  const std::size_t end = buffered_.find("\r\n\r\n");
  if (end != std::string::npos) {
    if (end + 4 > max) return too_large();
    const std::string head = buffered_.substr(0, end + 4);
    buffered_.erase(0, end + 4);
    disarm();
    return on_head(head);
  }
  if (buffered_.size() > max) return too_large();
  receive([](Connection& self, const error_code& ec) {
    if (ec) return self.close_now();  // gone, timed out or stopped: no reply
    self.take_head();
  });
}

void Connection::on_head(const std::string& head) {
  auto parsed = parse_request_head(head, core_.options.max_header_bytes);
  if (!parsed) return answer_and_close(error_reply(refusal(400), false));
  if (const int status = server_refusal(*parsed, core_.options.methods))
    return answer_and_close(error_reply(refusal(status), parsed->method == "HEAD"));
  request_ = std::move(*parsed);
  chunked_body_.reset();
  chunked_.reset();
  body_.clear();
  continue_sent_ = false;
  // A chunked body is decoded once the handler asks for it: the handler
  // judges the request first, so a refused body is never read, and its
  // length is known only once it is decoded.
  if (has_chunked_body(request_)) {
    chunked_body_.emplace();
    return dispatch();
  }
  // A small body is received before the handler runs, while the memory for
  // bodies has room for it; a larger one once the handler asks for it (it
  // judges the request first), and one that waits for "100 Continue" too.
  const auto length_text = content_length(request_);
  const std::uint64_t length = length_text ? plain_decimal(*length_text).value_or(0) : 0;
  const bool waits_for_continue = core_.options.http11 && request_.version >= 11 && expects_continue(request_);
  const bool fits = core_.body_memory.in_use() + length <= core_.body_memory.limit();
  if (length > 0 && length <= core_.options.prefetch_body_bytes && !waits_for_continue && fits)
    return receive_body(length);
  dispatch();
}

void Connection::start_body_deadline() {
  body_started_ = Clock::now();
  body_at_start_ = body_.size();
  extend_body_deadline();
}

void Connection::extend_body_deadline() {
  // The time-out, plus the time the bytes received so far take at the
  // slowest rate accepted: each byte does not restart a wait, so a client
  // trickling a byte now and then is cut off like one that sends nothing.
  const double rate = std::max<double>(1.0, static_cast<double>(core_.options.min_body_rate));
  const double seconds = std::min(static_cast<double>(body_.size() - body_at_start_) / rate, 1e9);
  arm(body_started_ + core_.options.io_timeout +
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
}

void Connection::receive_body(std::uint64_t total) {
  if (closed_) return;
  start_body_deadline();
  continue_then([total](Connection& c) { c.fill_body(total); });
}

void Connection::receive_chunked_body(std::uint64_t limit) {
  if (closed_) return;
  chunked_limit_ = limit;
  chunked_ = std::make_unique<ChunkedDecoder>(static_cast<std::size_t>(limit));
  start_body_deadline();
  continue_then([](Connection& c) { c.decode_chunked_body(); });
}

template <class Next>
void Connection::continue_then(Next next) {
  const bool waits_for_continue = core_.options.http11 && request_.version >= 11 && expects_continue(request_);
  if (!waits_for_continue || continue_sent_) return next(*this);
  continue_sent_ = true;
  outgoing_ = "HTTP/1.1 100 Continue\r\n\r\n";
  asio::async_write(socket_, asio::buffer(outgoing_),
                    [self = shared_from_this(), next](const error_code& ec, std::size_t) {
                      if (ec) return self->close_now();
                      next(*self);
                    });
}

bool Connection::keep_body(std::string_view bytes) {
  try {
    body_.append(bytes);
    return true;
  } catch (const std::exception& e) {
    // No room to keep it (a full disk): the request cannot be served.
    if (core_.options.report_handler_errors)
      std::cerr << "http server: request body: " << reported(e.what()) << std::endl;
    body_.clear();
    answer_and_close(error_reply(own_failure(e), request_.method == "HEAD"));
    return false;
  }
}

template <class Resume>
std::optional<std::size_t> Connection::read_at_hand(char* into, std::size_t size, Resume resume) {
  for (;;) {
    error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(into, size), ec);
    if (ec == asio::error::interrupted) continue;
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      extend_body_deadline();
      socket_.async_wait(asio::ip::tcp::socket::wait_read, [self = shared_from_this(), resume](const error_code& e) {
        if (e) return self->close_now();
        resume(*self);
      });
      return std::nullopt;
    }
    if (ec) {
      close_now();  // gone early (or reset): no reply
      return std::nullopt;
    }
    return n;
  }
}

void Connection::fill_body(std::uint64_t total) {
  if (closed_) return;
  // What arrived with the head (or after an earlier request) comes first.
  if (body_.size() < total && !buffered_.empty()) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(total - body_.size(), buffered_.size()));
    if (!keep_body(std::string_view(buffered_).substr(0, n))) return;
    buffered_.erase(0, n);
  }
  const auto again = [total](Connection& c) { c.fill_body(total); };
  char piece[kBodyPiece];
  for (int turn = 0; body_.size() < total; ++turn) {
    if (turn == kBodyPiecesPerTurn) {
      asio::post(strand_, [self = shared_from_this(), again] { again(*self); });
      return;
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof piece, total - body_.size()));
    const auto n = read_at_hand(piece, want, again);
    if (!n) return;
    if (!keep_body(std::string_view(piece, *n))) return;
  }
  disarm();
  dispatch();
}

void Connection::decode_chunked_body() {
  if (closed_) return;
  const auto again = [](Connection& c) { c.decode_chunked_body(); };
  char piece[kBodyPiece];
  // What arrived with the head comes first; bytes read past the body's end
  // stay in buffered_.
  for (int turn = 0;; ++turn) {
    const ChunkedDecoder::Status status = chunked_->feed(buffered_);
    if (!keep_body(chunked_->take_decoded())) return;
    switch (status) {
      case ChunkedDecoder::Status::Done:
        // The decoded body reads as a body of its decoded length.
        chunked_.reset();
        *chunked_body_ = {ChunkedBody::State::Decoded, body_.size()};
        disarm();
        return dispatch();
      case ChunkedDecoder::Status::TooLarge: {
        // Not read further: the handler runs again and refuses it as too
        // large by its own rules, seeing a length just past the limit.
        chunked_.reset();
        body_.clear();
        const std::uint64_t limit = chunked_limit_;
        *chunked_body_ = {ChunkedBody::State::TooLarge,
                          limit < std::numeric_limits<std::uint64_t>::max() ? limit + 1 : limit};
        disarm();
        return dispatch();
      }
      case ChunkedDecoder::Status::Malformed:
        return answer_and_close(error_reply(refusal(400), request_.method == "HEAD"));
      case ChunkedDecoder::Status::NeedMore: break;
    }
    if (turn == kBodyPiecesPerTurn) {
      asio::post(strand_, [self = shared_from_this(), again] { again(*self); });
      return;
    }
    const auto n = read_at_hand(piece, sizeof piece, again);
    if (!n) return;
    buffered_.append(piece, *n);
  }
}

void Connection::dispatch() {
  if (closed_) return;
  in_handler_ = true;
  core_.request_threads.run([self = shared_from_this()] { self->serve_request(); },
                            [self = shared_from_this()](int error) noexcept { self->refuse_without_thread(error); });
}

void Connection::refuse_without_thread(int error) noexcept {
  try {
    asio::post(strand_, [self = shared_from_this(), error] {
      self->in_handler_ = false;
      if (self->core_.options.report_handler_errors)
        std::cerr << "http server: no thread for a request: " << os_error_text(error, "") << std::endl;
      self->answer_and_close(self->error_reply(own_failure(os_error(error, "")), self->request_.method == "HEAD"));
    });
  } catch (...) {
    // Not even room to post the refusal: the connection ends unanswered
    // with its last reference.
  }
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
  bool too_large = false;
  // A failure of the server's own (no memory, descriptor or thread) before
  // any reply: answered as such, never a connection closed without a word.
  std::optional<ServerError> failure;
  std::optional<BodyWanted> wanted;
  const auto report = [&](const std::exception& e) {
    if (!core_.options.report_handler_errors) return;
    const auto* error = dynamic_cast<const Error*>(&e);
    std::cerr << "http server: " << (error ? std::string(error->kind()) + ": " : std::string()) << reported(e.what())
              << std::endl;
  };
  try {
    // A copy of the request: the handler may run again once its body is in.
    HttpExchange ex(*this, request_.method, request_.target, request_.version, request_.headers, core_.options.http11,
                    chunked_body_);
    try {
      core_.handler(ex);
      keep = ex.may_continue();
    } catch (const BodyWanted& body) {
      wanted = body;
    } catch (const BodyTooLarge&) {
      too_large = true;
    } catch (const ConnectionLost&) {
      lost = true;
    } catch (const std::exception& e) {
      if (!ex.head_sent() && is_server_failure(e)) failure = own_failure(e);
      report(e);
    }
  } catch (const std::exception& e) {
    // Not even the exchange could be set up.
    try {
      if (is_server_failure(e)) failure = own_failure(e);
      report(e);
    } catch (...) {
    }
  } catch (...) {
  }
  if (core_.stopping()) {
    // The I/O threads may be gone: this thread still owns the socket.
    error_code ec;
    socket_.close(ec);
    return;
  }
  asio::post(strand_, [self = shared_from_this(), keep, lost, too_large, failure = std::move(failure), wanted] {
    self->in_handler_ = false;
    if (self->closed_ || self->core_.stopping() || lost) return self->close_now();
    if (wanted)
      return wanted->total ? self->receive_body(*wanted->total) : self->receive_chunked_body(wanted->chunked_limit);
    const bool head_request = self->request_.method == "HEAD";
    if (too_large) return self->answer_and_close(self->error_reply(refusal(413), head_request));
    if (failure) return self->answer_and_close(self->error_reply(*failure, head_request));
    self->body_.clear();  // the request is done with it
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
  ReplyMemory::Kept& front = unsent_.front();
  if (front.file) {
    socket_.async_wait(asio::ip::tcp::socket::wait_write, [self = shared_from_this(), next](const error_code& ec) {
      if (ec) return self->close_now();
      ReplyMemory::Kept& piece = self->unsent_.front();
      const std::uint64_t withheld = piece.unchanged ? 1 : 0;
      while (piece.length > withheld) {
        const auto send_piece = piece.written_in_place ? copy_file_piece : send_file_piece;
        const ssize_t n =
            send_piece(self->socket_.native_handle(), piece.file->fd(), piece.offset,
                       static_cast<std::size_t>(std::min<std::uint64_t>(piece.length - withheld, kMaxSendfile)));
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) return self->close_now();  // gone, or a file shorter than it was
        piece.offset += static_cast<std::uint64_t>(n);
        piece.length -= static_cast<std::uint64_t>(n);
      }
      if (piece.length == withheld && withheld > 0) {
        // Every other byte is sent: the last goes from memory, once the
        // file is found as it was.
        const std::optional<std::string> last = checked_last_byte(piece);
        if (!last) return self->close_now();
        piece = ReplyMemory::Kept{};
        piece.owner = std::make_shared<const std::string>(*last);
        piece.bytes = *piece.owner;
      }
      if (piece.length == 0 && piece.bytes.empty()) self->unsent_.pop_front();
      self->write_unsent(next);
    });
    return;
  }
  socket_.async_write_some(asio::buffer(front.bytes.data(), front.bytes.size()),
                           [self = shared_from_this(), next](const error_code& ec, std::size_t n) {
                             if (ec) return self->close_now();
                             ReplyMemory::Kept& piece = self->unsent_.front();
                             piece.bytes.remove_prefix(n);
                             if (piece.bytes.empty()) self->unsent_.pop_front();
                             self->write_unsent(next);
                           });
}

void Connection::send(std::string_view bytes) { send(std::shared_ptr<const std::string>(), bytes); }

void Connection::write_at_once(std::string_view& bytes) {
  while (unsent_.empty() && !bytes.empty()) {
    error_code ec;
    const std::size_t n = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == asio::error::interrupted) continue;
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec) throw ConnectionLost(ec.message());
    bytes.remove_prefix(n);
  }
}

void Connection::send(std::shared_ptr<const std::string> owner, std::string_view bytes) {
  write_at_once(bytes);
  if (bytes.empty()) return;
  unsent_.push_back(core_.reply_memory.keep(std::move(owner), bytes));
}

void Connection::send(ReplyMemory::Kept kept) {
  if (kept.file) return send(std::move(kept.file), kept.offset, kept.length, {}, false);
  write_at_once(kept.bytes);
  if (kept.bytes.empty()) return;
  unsent_.push_back(std::move(kept));
}

void Connection::send(std::shared_ptr<const ReplyFile> file, std::uint64_t offset, std::uint64_t length,
                      std::function<bool()> unchanged, bool written_in_place) {
  // The last byte of a checked reply is read after every other one and sent
  // only once the file is found as it was.
  const std::uint64_t withheld = unchanged && length > 0 ? 1 : 0;
  // Those of a file written in place are copied out as they are sent
  // (copy_file_piece), so none waiting in the socket can change after the
  // check.
  const auto send_piece = written_in_place ? copy_file_piece : send_file_piece;
  while (unsent_.empty() && length > withheld) {
    const ssize_t n = send_piece(socket_.native_handle(), file->fd(), offset,
                                 static_cast<std::size_t>(std::min<std::uint64_t>(length - withheld, kMaxSendfile)));
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0) {
      const int error = errno;
      throw ConnectionLost(std::strerror(error));
    }
    if (n == 0) throw ConnectionLost("reply file ended early");
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  if (length == 0) return;
  ReplyMemory::Kept kept;
  kept.file = std::move(file);
  kept.offset = offset;
  kept.length = length;
  if (withheld > 0) kept.unchanged = std::move(unchanged);
  kept.written_in_place = written_in_place;
  if (!unsent_.empty() || length > withheld) {
    unsent_.push_back(std::move(kept));
    return;
  }
  const std::optional<std::string> last = checked_last_byte(kept);
  if (!last) throw ConnectionLost("the reply's file changed while it was sent");
  send(*last);
}

}  // namespace qel::http
