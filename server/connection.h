// One accepted connection, and what all connections of one server share.
//
// Everything a connection waits for from its client is waited for with
// asynchronous operations on the server's I/O threads: the request head, and
// the request body, which is received whole before a handler reads it (kept
// in memory within the server's budget for bodies, else in a temporary
// file), under one deadline for the whole body. A client that is idle or
// sends slowly therefore holds a socket and a little memory, never a thread.
// Only a complete request goes to a thread of RequestThreads. A handler that
// asks for a body not yet received (HttpExchange::read_body, or for a
// chunked body content_length_text) ends its run there with BodyWanted; the
// connection then receives that much body, or decodes the whole chunked
// body up to the request's limit (HttpExchange::limit_body, at most
// `max_chunked_body_bytes`; after "100 Continue" when the client waits for
// it), and runs the handler again, when the body is at hand. The reply goes out as far as the socket takes
// it at once; the rest is kept (ReplyMemory: in memory within the server's
// budget for unsent replies, else in a file) and written by the I/O threads
// after the handler returns, so a client that reads slowly holds no thread
// either. The two sides never touch the socket at the same time: the
// asynchronous side has nothing pending while the handler runs. Private to
// the server library.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/byte_budget.h"
#include "server/chunked_body.h"
#include "server/http_server.h"
#include "server/reply_file.h"
#include "server/reply_memory.h"
#include "server/request_body.h"
#include "server/request_head.h"
#include "server/request_threads.h"

namespace qel::http {

class Connection;

// Thrown by HttpExchange::read_body (and content_length_text), out of the
// handler, when the body it asks for has not been received: the first
// `total` body bytes are wanted, or when it is absent the whole chunked
// body, read no further once its chunks pass `chunked_limit`. Not an
// std::exception, so a handler's catch of errors does not take it.
struct BodyWanted {
  std::optional<std::uint64_t> total;
  std::uint64_t chunked_limit = 0;
};

// Thrown by HttpExchange::read_body, out of the handler, when it reads a
// chunked body cut off past the server's limit: the server answers 413.
struct BodyTooLarge {};

// The state every connection of one server shares.
class ServerCore {
 public:
  ServerCore(ServerOptions options, Handler handler);
  ~ServerCore();
  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;

  const ServerOptions options;
  const Handler handler;
  ByteBudget body_memory;    // request bodies received before their handler reads them
  ReplyMemory reply_memory;  // replies their clients have not taken yet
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
  // The body bytes received for this request so far, and a piece of them.
  std::uint64_t received_body_size() const { return body_.size(); }
  std::string received_body(std::uint64_t offset, std::size_t length) const { return body_.read(offset, length); }
  // The whole body, once it is all the request has, handed over rather than
  // copied when it is held in memory: the handler holds it, the server no
  // more. Nothing of it can be read again.
  std::string take_received_body() {
    if (!body_.in_file()) return body_.take_memory();
    return body_.read(0, static_cast<std::size_t>(body_.size()));
  }
  // Reply bytes: what the socket takes now is written, the rest is kept
  // (copied, in memory or a file) and written, in order, once the handler
  // has returned.
  void send(std::string_view bytes);
  // The same for a piece of `owner`, which is kept instead of copied.
  void send(std::shared_ptr<const std::string> owner, std::string_view bytes);
  // Bytes of `owner` kept before they are sent (ReplyMemory::keep, with the
  // handler's `beyond`): nothing can fail for want of room once they are.
  ReplyMemory::Kept keep(std::shared_ptr<const std::string> owner, std::string_view bytes,
                         const ReplyMemory::HoldBeyond& beyond) {
    return core_.reply_memory.keep(std::move(owner), bytes, beyond);
  }
  // The same as send() for bytes kept already: what the socket takes now
  // is written, the rest stays kept as it is.
  void send(ReplyMemory::Kept kept);
  // The same for `length` bytes of `file` from `offset`, sent from the file;
  // with `unchanged`, the last byte only once it holds (HttpExchange::send_file):
  // ConnectionLost when it does not; with `written_in_place`, copied out of
  // the file as they are sent.
  void send(std::shared_ptr<const ReplyFile> file, std::uint64_t offset, std::uint64_t length,
            std::function<bool()> unchanged, bool written_in_place);
  RequestThreads::OutsideWait wait_outside() { return core_.request_threads.wait_outside(); }

 private:
  // Asynchronous side, on the strand.
  void read_head();
  void take_head();
  void on_head(const std::string& head);
  // Receives the body up to `total` bytes, then runs the handler; the
  // client that waits for it gets "100 Continue" first.
  void receive_body(std::uint64_t total);
  // The same for a chunked body, decoded whole, or up to where it passes
  // `limit` (the request's own, at most `max_chunked_body_bytes`).
  void receive_chunked_body(std::uint64_t limit);
  // Sends "100 Continue" to a client that waits for it (once per request),
  // then goes on with `next`.
  template <class Next>
  void continue_then(Next next);
  // The body's deadline: `io_timeout` from when receiving it began, plus
  // the time what has come so far takes at `min_body_rate` (for a chunked
  // body, its bytes decoded so far).
  void start_body_deadline();
  void extend_body_deadline();
  void fill_body(std::uint64_t total);
  void decode_chunked_body();
  // Reads at most `size` bytes the socket has at hand into `into`: their
  // count, or nothing when it has none yet (`resume` then runs on the
  // strand once it has, the body's deadline extended meanwhile) or the
  // client has gone (the connection is closed).
  template <class Resume>
  std::optional<std::size_t> read_at_hand(char* into, std::size_t size, Resume resume);
  // Whether received bytes could be kept: false after a failure to keep
  // them, which it answers (503) and which ends the connection.
  bool keep_body(std::string_view bytes);
  void dispatch();
  // A request that has a place but no thread to run on (RequestThreads
  // could start none, for `error`): answered as the server's own failure,
  // 503 with Retry-After, and the connection closed.
  void refuse_without_thread(int error) noexcept;
  void answer_and_close(std::string reply);
  // Writes what the socket takes of `bytes` now, when nothing is left
  // unsent before them, and leaves the rest in `bytes`; ConnectionLost when
  // the client has gone.
  void write_at_once(std::string_view& bytes);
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
  // The server's own error reply for `error`, in the server's form.
  std::string error_reply(const ServerError& error, bool head_request) const;

  // Handler side.
  void serve_request();

  boost::asio::ip::tcp::socket socket_;
  const boost::asio::any_io_executor strand_;
  boost::asio::steady_timer timer_;
  ServerCore& core_;
  std::string buffered_;  // received, not yet consumed
  char chunk_[8192];
  std::uint64_t deadline_generation_ = 0;
  RequestHead request_;
  std::optional<ChunkedBody> chunked_body_;  // for a request with a chunked body
  std::unique_ptr<ChunkedDecoder> chunked_;  // while decoding it
  std::uint64_t chunked_limit_ = 0;          // where decoding it stops
  RequestBody body_;
  Clock::time_point body_started_;
  std::uint64_t body_at_start_ = 0;
  bool continue_sent_ = false;
  std::string outgoing_;  // a reply written asynchronously
  std::deque<ReplyMemory::Kept> unsent_;  // reply bytes left by the handler
  std::size_t drained_ = 0;
  bool in_handler_ = false;  // strand only
  bool closed_ = false;
};

}  // namespace qel::http
