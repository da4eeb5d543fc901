#include "server/http_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "common/interrupts.h"
#include "common/program_top_level.h"
#include "server/connection.h"
#include "server/error_form.h"
#include "server/thread_start.h"

namespace qel::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Descriptors beyond the connections: the listening socket, pipes, files
// the handlers open.
constexpr rlim_t kSpareDescriptors = 256;

// A server that is to hold `connections` at once needs a descriptor for
// each, and one more for each while its request body or reply is kept in a
// temporary file; a soft limit below that is raised as far as the hard
// limit allows.
void allow_open_files(std::size_t connections) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = 2 * static_cast<rlim_t>(connections) + kSpareDescriptors;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// "the limit of open files is N" (the soft limit), for a server that has
// none left.
std::string open_files_limit_text() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return "the limit of open files";
  return "the limit of open files is " + std::to_string(limit.rlim_cur);
}

bool out_of_descriptors(const error_code& ec) {
  return ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM;
}

}  // namespace

struct HttpServer::State {
  State(ServerOptions options, Handler handler) : core(std::move(options), std::move(handler)) {}
  ~State() { finish(); }

  // Declared first, destroyed last: connections still queued in the I/O
  // context when it is destroyed unregister themselves from it.
  ServerCore core;
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor{asio::make_strand(ioc)};
  asio::steady_timer accept_pause{acceptor.get_executor()};
  int port = 0;
  std::atomic<bool> stopped{false};
  std::atomic<bool> serving{false};  // accepting began (run or start)
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::vector<std::thread> io_threads;
  std::mutex io_mutex;
  std::condition_variable io_done;
  std::size_t io_running = 0;  // guarded by io_mutex
  std::mutex finish_mutex;
  bool finished = false;  // guarded by finish_mutex

  void accept_next() {
    try {
      acceptor.async_accept(asio::make_strand(ioc), [this](const error_code& ec, asio::ip::tcp::socket socket) {
        take_connection(ec, std::move(socket));
      });
    } catch (const std::exception&) {
      pause_accepting();  // no memory for the wait: tried again shortly
    }
  }

  void pause_accepting() {
    try {
      accept_pause.expires_after(std::chrono::milliseconds(100));
      accept_pause.async_wait([this](const error_code& e) {
        if (!e) accept_next();
      });
    } catch (const std::exception&) {
    }
  }

  void take_connection(const error_code& ec, asio::ip::tcp::socket socket) {
    if (core.stopping() || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors: the waiting connections stay in the listen
      // queue until some close, instead of a busy loop of failures.
      if (out_of_descriptors(ec)) return pause_accepting();
      return accept_next();  // a connection that went away before it was taken
    }
    try {
      auto connection = std::make_shared<Connection>(std::move(socket), core);
      if (core.open_connections() >= core.options.max_connections)
        connection->refuse(standard_error_reply(server_busy("too many connections"), core.options.http11,
                                                core.options.server_name, false, core.options.error_form));
      else
        connection->start();
    } catch (const std::exception&) {
      // No memory for the connection: it ends with its socket, and the
      // next one is taken all the same.
    }
    accept_next();
  }

  // Starts the I/O threads, which serve the I/O context until finish().
  void start_io_threads() {
    const std::size_t wanted = std::max<std::size_t>(core.options.io_threads, 1);
    io_threads.reserve(wanted);
    for (std::size_t i = 0; i < wanted; ++i) {
      {
        std::lock_guard<std::mutex> lock(io_mutex);
        ++io_running;
      }
      std::thread thread;
      if (const int error = start_thread(thread, [this] { serve_io(); })) {
        {
          std::lock_guard<std::mutex> lock(io_mutex);
          --io_running;
        }
        throw_cannot_serve(error, "no thread can be started for the server's connections");
      }
      io_threads.push_back(std::move(thread));
    }
  }

  void serve_io() {
    for (;;) {
      // An error out of a step ends that step only: the thread goes on
      // serving the others.
      try {
        ioc.run();
        break;
      } catch (const std::exception& e) {
        if (core.options.report_handler_errors) {
          try {
            std::cerr << "http server: " << e.what() << std::endl;
          } catch (...) {
          }
        }
      } catch (...) {
      }
    }
    std::lock_guard<std::mutex> lock(io_mutex);
    if (--io_running == 0) io_done.notify_all();
  }

  // Begins accepting: false when the server was stopped or serves already.
  bool begin_serving() {
    if (stopped.load() || serving.exchange(true)) return false;
    asio::post(acceptor.get_executor(), [this] { accept_next(); });
    return true;
  }

  // Ends accepting and every connection not inside a handler, then the I/O
  // threads; once, from whichever thread stops the server first.
  void finish() noexcept {
    const std::lock_guard<std::mutex> once(finish_mutex);
    if (finished) return;
    finished = true;
    core.begin_stop();
    try {
      asio::post(acceptor.get_executor(), [this] {
        error_code ec;
        accept_pause.cancel();
        acceptor.close(ec);
      });
      core.close_all();
    } catch (const std::exception&) {
      // No memory to end them one by one: the I/O context is stopped below.
    }
    work.reset();
    {
      // The closes end every pending read and write at once; a wait that
      // somehow remains is cut off rather than waited for.
      std::unique_lock<std::mutex> lock(io_mutex);
      if (!io_done.wait_for(lock, std::chrono::seconds(5), [&] { return io_running == 0; })) ioc.stop();
    }
    for (auto& t : io_threads) {
      if (t.get_id() == std::this_thread::get_id()) t.detach();
      else t.join();
    }
    error_code ec;
    acceptor.close(ec);
  }
};

HttpServer::HttpServer(ServerOptions options, Handler handler) {
  // A port past 16 bits would otherwise wrap round to another port.
  if (options.port < 0 || options.port > 65535)
    throw NumericOverflow("port must be 0-65535: " + std::to_string(options.port));
  allow_open_files(options.max_connections);
  try {
    state_ = std::make_shared<State>(std::move(options), std::move(handler));
  } catch (const boost::system::system_error& e) {
    // The I/O context's own descriptors (epoll, its wake-up) could not be had.
    throw_cannot_serve(e.code().value(), "the server cannot set up its connections");
  }
  const ServerOptions& o = state_->core.options;
  error_code ec;
  const auto address = asio::ip::make_address(o.host, ec);
  if (ec) throw InvalidValue("not an IP address: " + o.host);
  const asio::ip::tcp::endpoint endpoint(address, static_cast<unsigned short>(o.port));
  auto& acceptor = state_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (out_of_descriptors(ec)) throw_cannot_serve(ec.value(), "no socket can be opened to listen on");
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw os_error(ec.value(), "");
  state_->port = acceptor.local_endpoint(ec).port();
  // A server with no descriptor left for a connection would listen and
  // never answer: it says so now, before it serves.
  const int spare = ::fcntl(acceptor.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (spare < 0) {
    const int error = errno;
    throw_cannot_serve(error, "no descriptor is left for a connection (" + open_files_limit_text() + ")");
  }
  ::close(spare);
  state_->start_io_threads();
}

HttpServer::~HttpServer() {
  stop();
  const std::chrono::milliseconds grace = state_->core.options.stop_grace;
  const std::size_t left = state_->core.request_threads.stop(grace);
  if (left == 0) return;
  try {
    std::cerr << "http server: stopped with " << left << " request(s) still running after "
              << std::chrono::duration<double>(grace).count() << " s; leaving them unfinished" << std::endl;
  } catch (...) {
  }
  note_threads_left_running();
  // Their threads go on using the server's state: it is never destroyed.
  try {
    static std::mutex kept_lock;
    static auto* const kept = new std::vector<std::shared_ptr<State>>;
    const std::lock_guard<std::mutex> hold(kept_lock);
    kept->push_back(std::move(state_));
  } catch (...) {
    // Not even room to keep it: destroying it under running threads would
    // be worse than ending here (their temporaries removed first).
    clean_up_before_abrupt_exit();
    std::_Exit(1);
  }
}

int HttpServer::port() const { return state_->port; }

HttpServer::Ended HttpServer::run() {
  State& st = *state_;
  if (!st.begin_serving()) return Ended::Stopped;
  // Polled as it is, never duplicated: a server out of descriptors must
  // still see its signal.
  const int interrupt = graceful_interrupts_enabled() ? interrupt_fd() : -1;
  Ended ended = Ended::Stopped;
  for (;;) {
    pollfd fds[2] = {{st.core.stop_fd(), POLLIN, 0}, {interrupt, POLLIN, 0}};
    const int r = ::poll(fds, interrupt >= 0 ? 2 : 1, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (interrupt >= 0 && fds[1].revents) {
      ended = Ended::Interrupted;
      break;
    }
  }
  st.finish();
  return ended;
}

void HttpServer::start() { state_->begin_serving(); }

void HttpServer::stop() {
  State& st = *state_;
  st.stopped.store(true);
  st.finish();
}

}  // namespace qel::http
