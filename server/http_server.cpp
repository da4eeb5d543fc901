#include "server/http_server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iostream>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "common/interrupts.h"
#include "server/connection.h"

namespace qel::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

// Framing headers are hidden from the parser under this prefix, so that the
// handler applies its own rules to Content-Length (the parser refuses a
// negative, non-numeric or oversized value before the handler could answer
// it) and the server never reads a body the handler did not ask for. A
// header already carrying the prefix gets it once more, so the renaming is
// undone exactly.
constexpr std::string_view kMask = "Qel-Unparsed-";

bool istarts(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

bool masked_name(std::string_view name) {
  auto eq = [&](std::string_view other) { return name.size() == other.size() && istarts(name, other); };
  return eq("content-length") || eq("transfer-encoding") || istarts(name, kMask);
}

std::string mask_framing_headers(const std::string& head) {
  std::string out;
  out.reserve(head.size() + 64);
  std::size_t pos = 0;
  bool first = true;
  while (pos < head.size()) {
    std::size_t eol = head.find('\n', pos);
    if (eol == std::string::npos) eol = head.size() - 1;
    std::string_view line(head.data() + pos, eol + 1 - pos);
    if (!first) {
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos && masked_name(line.substr(0, colon))) out += kMask;
    }
    out += line;
    first = false;
    pos = eol + 1;
  }
  return out;
}

struct ParsedHead {
  std::string method, target;
  int version = 0;
  Headers headers;
};

std::optional<ParsedHead> parse_head(const std::string& head, std::size_t limit) {
  bhttp::request_parser<bhttp::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limit + 1024, UINT32_MAX)));
  parser.eager(false);
  const std::string masked = mask_framing_headers(head);
  boost::beast::error_code ec;
  parser.put(asio::buffer(masked), ec);
  if (ec || !parser.is_header_done()) return std::nullopt;
  const auto& req = parser.get();
  ParsedHead out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  out.version = static_cast<int>(req.version());
  for (const auto& field : req) {
    std::string name(field.name_string());
    if (istarts(name, kMask)) name.erase(0, kMask.size());
    out.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  return out;
}

void report(const ServerOptions& options, const std::string& text) {
  if (options.report_handler_errors) std::cerr << "http server: " << text << std::endl;
}

}  // namespace

struct HttpServer::State {
  ServerOptions options;
  Handler handler;
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor{ioc};
  int stop_pipe[2] = {-1, -1};
  std::atomic<bool> stopped{false};
  std::atomic<bool> running{false};
  std::mutex mutex;  // guards workers and runner
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers;
  std::thread runner;

  ~State() {
    for (int fd : stop_pipe)
      if (fd >= 0) ::close(fd);
  }

  std::size_t reap_finished() {
    std::lock_guard<std::mutex> lock(mutex);
    std::size_t active = 0;
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++active;
        ++it;
      }
    }
    return active;
  }
};

namespace {

void serve_connection(const ServerOptions& options, const Handler& handler,
                      Connection& connection) {
  for (;;) {
    std::string head;
    try {
      head = connection.read_head();
    } catch (const HeadTooLarge&) {
      HttpExchange ex(connection, "", "", 10, {}, options.http11);
      ex.send_error(431);
      return;
    }
    if (head.empty()) return;
    const auto parsed = parse_head(head, options.max_header_bytes);
    if (!parsed) {
      HttpExchange ex(connection, "", "", 10, {}, options.http11);
      ex.send_error(400);
      return;
    }
    HttpExchange ex(connection, parsed->method, parsed->target, parsed->version, parsed->headers, options.http11);
    if (parsed->version != 10 && parsed->version != 11) {
      ex.send_error(505);
      return;
    }
    if (!options.methods.count(parsed->method)) {
      ex.send_error(501);
      return;
    }
    try {
      handler(ex);
    } catch (const ConnectionLost&) {
      return;
    } catch (const Error& e) {
      report(options, std::string(e.kind()) + ": " + e.what());
      return;
    } catch (const std::exception& e) {
      report(options, e.what());
      return;
    } catch (...) {
      return;
    }
    if (!ex.may_continue()) return;
  }
}

}  // namespace

HttpServer::HttpServer(ServerOptions options, Handler handler) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  state_->handler = std::move(handler);
  // A port past 16 bits would otherwise wrap round to another port.
  if (state_->options.port < 0 || state_->options.port > 65535)
    throw NumericOverflow("port must be 0-65535: " + std::to_string(state_->options.port));
  if (::pipe2(state_->stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) throw os_error(errno, "");
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(state_->options.host, ec);
  if (ec) throw InvalidValue("not an IP address: " + state_->options.host);
  const asio::ip::tcp::endpoint endpoint(address, static_cast<unsigned short>(state_->options.port));
  auto& acceptor = state_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) throw os_error(ec.value(), "");
}

HttpServer::~HttpServer() {
  stop();
  std::list<State::Worker> workers;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    workers.swap(state_->workers);
  }
  for (auto& w : workers) w.thread.join();
}

int HttpServer::port() const {
  boost::system::error_code ec;
  const auto endpoint = state_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

HttpServer::Ended HttpServer::run() {
  State& st = *state_;
  if (st.stopped.load() || st.running.exchange(true)) return Ended::Stopped;
  int interrupt_copy = -1;
  if (graceful_interrupts_enabled()) interrupt_copy = ::fcntl(interrupt_fd(), F_DUPFD_CLOEXEC, 0);
  Ended ended = Ended::Stopped;
  while (!st.stopped.load()) {
    pollfd fds[3] = {{st.acceptor.native_handle(), POLLIN, 0}, {st.stop_pipe[0], POLLIN, 0}, {interrupt_copy, POLLIN, 0}};
    const int r = ::poll(fds, interrupt_copy >= 0 ? 3 : 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    if (interrupt_copy >= 0 && fds[2].revents) {
      ended = Ended::Interrupted;
      break;
    }
    if (!fds[0].revents) continue;
    boost::system::error_code ec;
    asio::ip::tcp::socket socket(st.ioc);
    st.acceptor.accept(socket, ec);
    if (ec) continue;  // would block, or a connection that went away before it was taken
    auto connection = std::make_unique<Connection>(std::move(socket), st.stop_pipe[0], st.options);
    if (st.reap_finished() >= st.options.max_connections) {
      const std::string page = "<!DOCTYPE html>\n<html><body><h1>503 Service Unavailable</h1></body></html>\n";
      connection->write_now(std::string(st.options.http11 ? "HTTP/1.1" : "HTTP/1.0") +
                            " 503 Service Unavailable\r\nServer: " + st.options.server_name +
                            "\r\nDate: " + http_date_now() +
                            "\r\nConnection: close\r\nContent-Type: text/html;charset=utf-8\r\nContent-Length: " +
                            std::to_string(page.size()) + "\r\n\r\n" + page);
      continue;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<State> keep = state_;
    std::lock_guard<std::mutex> lock(st.mutex);
    st.workers.push_back(State::Worker{
        std::thread([keep, done, conn = std::shared_ptr<Connection>(std::move(connection))]() {
          try {
            serve_connection(keep->options, keep->handler, *conn);
          } catch (...) {
          }
          done->store(true);
        }),
        done});
  }
  if (interrupt_copy >= 0) ::close(interrupt_copy);
  boost::system::error_code ec;
  st.acceptor.close(ec);
  st.running.store(false);
  return ended;
}

void HttpServer::start() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->runner = std::thread([this]() { run(); });
}

void HttpServer::stop() {
  State& st = *state_;
  if (!st.stopped.exchange(true)) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(st.stop_pipe[1], &byte, 1);
  }
  std::thread runner;
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    runner.swap(st.runner);
  }
  if (runner.joinable()) {
    if (runner.get_id() != std::this_thread::get_id()) runner.join();
    else runner.detach();
  }
  // A server that never ran closes its listening socket here; a running
  // loop closes it itself as it returns.
  if (!st.running.load()) {
    boost::system::error_code ec;
    st.acceptor.close(ec);
  }
}

}  // namespace qel::http
