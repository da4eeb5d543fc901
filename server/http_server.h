// A small HTTP/1.x server on Boost.Asio and Beast's request parser, shared
// by qel's servers. A few I/O threads serve every socket asynchronously, so
// thousands of idle or slow connections cost no thread each: a request head
// must arrive whole within a deadline, a body or a reply that stalls past
// its time-out ends the connection, and no slow client makes another wait.
// Request bodies are received on those threads too, whole, before the
// handler reads them, and replies the client does not take at once are
// written by them after the handler returns; the memory either may hold is
// bounded (beyond it, temporary files). Each complete request runs its
// handler on a thread of its own (at most `max_active_requests` at once), so
// long work never holds up the I/O of other connections; a request for
// which no thread can be started (a limit of processes or threads) is
// answered 503 with Retry-After, as the server's own failure. Framing the
// server cannot trust (two Content-Length or
// Host headers, Content-Length beside Transfer-Encoding, a bad chunk) is
// answered 400 and the connection closed. Stopping from another thread or,
// in the graceful-interrupt mode of common/interrupts.h, by SIGINT/SIGTERM.
//
// Replies are HTTP/1.0 (every connection closes after its reply) or
// HTTP/1.1 (persistent connections unless the client asks to close, speaks
// HTTP/1.0 without "Connection: keep-alive", or the handler closes).
// Methods outside `methods` get the standard 501 reply. An error escaping
// the handler closes the connection (without a reply when none was begun;
// one of the server's own before any reply, server_failure.h, is answered
// 503 with Retry-After) and the server goes on serving. The replies the
// server makes itself carry the body of `error_form` (error_form.h), by
// default a short HTML page.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "server/error_form.h"
#include "server/http_exchange.h"

namespace qel::http {

struct ServerOptions {
  std::string host = "127.0.0.1";  // an IPv4 or IPv6 address
  int port = 0;                    // 0: the system chooses
  bool http11 = false;             // reply version and persistent connections
  std::set<std::string> methods{"GET", "HEAD"};
  std::string server_name = "qel";
  // The whole request head (request line and headers) must arrive within
  // this, counted from when the server starts waiting for it; also the
  // longest idle wait for the next request of a persistent connection.
  std::chrono::milliseconds header_timeout{10000};
  // Longest wait for the peer to take each piece of a reply. A request body
  // has this long from when the server starts receiving it, plus the time
  // the bytes received so far take at `min_body_rate` (bytes per second):
  // a body that falls behind that average ends the connection, however it
  // trickles.
  std::chrono::milliseconds io_timeout{60000};
  std::size_t min_body_rate = 65536;
  // Open connections at most; one more gets 503 and is closed. The process
  // may open as many files as this needs (its soft limit is raised towards
  // the hard one when it is lower).
  std::size_t max_connections = 10000;
  // Handlers running at once, each on a thread of its own; a complete
  // request beyond that waits for a free place. One that has a place but
  // for which no thread can be started is answered 503 with Retry-After.
  // A thread idle for 5 s ends, but for one (RequestThreads).
  std::size_t max_active_requests = 64;
  // Handlers that wait for a peer of their own (HttpExchange::wait_outside)
  // at once without counting among the active ones; beyond this, one that
  // would wait does not step aside, and should refuse its request (503 with
  // Retry-After) rather than hold a place the others need.
  std::size_t max_waiting_requests = 1024;
  // Threads serving the sockets' asynchronous reads and writes.
  std::size_t io_threads = 2;
  std::size_t max_header_bytes = 65536;
  // Request bodies are received on the I/O threads, never by a handler
  // thread. One announced by a plain Content-Length up to this size is
  // received before the handler runs (while `max_body_memory` has room); a
  // larger one when the handler asks for it (HttpExchange::read_body). A
  // body is kept in memory up to this size, larger ones in a temporary
  // file.
  std::size_t prefetch_body_bytes = 1 << 20;
  // Body bytes held in memory across all connections; beyond it bodies go
  // to temporary files.
  std::size_t max_body_memory = 64 << 20;
  // A chunked body is decoded when the handler asks for it (after the
  // handler has judged the head, and "100 Continue" when the client waits
  // for it), kept as a body with a length is, and read no further once its
  // chunks pass this: the handler then sees a length of this plus one and
  // refuses it as it would such a Content-Length (one that reads it anyway
  // gets the standard 413). Each server sets its own limit for bodies here.
  std::size_t max_chunked_body_bytes = 1 << 20;
  // Reply bytes held in memory across all connections for clients that
  // have not taken them yet (a shared buffer counts once); beyond it they
  // are sent from temporary files as the sockets drain.
  std::size_t max_reply_memory = 16 << 20;
  // One line on standard error for an error that escapes the handler (its
  // message cut after 1,000 characters: it may quote the request's name).
  bool report_handler_errors = true;
  // How long the server, once stopped, waits for handlers still running
  // (those waiting for a peer included) when it is destroyed. Past it they
  // are left running, with a line on standard error, so that a handler that
  // never returns (a wait nothing ends) cannot keep a stopped server from
  // ending.
  std::chrono::milliseconds stop_grace{10000};
  // The body of the error replies the server makes itself (error_form.h:
  // refusals before or instead of the handler, a connection past the cap,
  // its own failures, send_error): empty for the standard HTML page; a
  // server whose errors are JSON gives their form here.
  ErrorForm error_form;
};

using Handler = std::function<void(HttpExchange&)>;

class HttpServer {
 public:
  // Binds and listens, and starts the threads it serves with (its I/O
  // threads and a first request thread), at once: an OSError when the
  // address or port cannot be used, or when what the server needs to
  // serve cannot be had, its message saying which ("[Errno 11] Resource
  // temporarily unavailable: no thread can be started for the server's
  // connections" or "... requests", "[Errno 24] Too many open files: no
  // descriptor is left for a connection (the limit of open files is 12)"),
  // so that a program says so before it prints where it serves. Nothing is
  // served until run() or start().
  HttpServer(ServerOptions options, Handler handler);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  // Stops, then waits for the request threads: idle connections end at
  // once, a handler still running may finish its request within
  // `stop_grace`. Handlers still running after it are left running: one
  // line on standard error ("http server: stopped with N request(s) still
  // running after S s; leaving them unfinished"), everything they use of
  // the server is kept for as long as the process lives, and
  // note_threads_left_running() (common/program_top_level.h) makes the
  // program end once its run is over, without the exit-time destructors.
  // What the handler itself holds (its captures) must outlive the server
  // then: a program gives its handler copies, not references to its stack.
  ~HttpServer();

  // The bound port.
  int port() const;

  enum class Ended { Stopped, Interrupted };
  // Serves until stop() or, when the process is in the graceful-interrupt
  // mode, until SIGINT/SIGTERM arrives (seen whatever descriptors are
  // left), returning once serving has ended.
  Ended run();
  // Begins serving, on the server's own threads, and returns (stop() ends
  // it).
  void start();
  // Ends serving and waits for the I/O threads (run() then returns); the
  // listening socket is closed and connections waiting for a request or
  // for data are ended. From any thread but a request's own; idempotent.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qel::http
