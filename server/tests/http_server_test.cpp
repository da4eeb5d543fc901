// The server layer against real clients on 127.0.0.1: raw python3 sockets
// to see the literal bytes of replies, many slow python3 clients at once,
// and curl.
#include "server/http_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/interrupts.h"
#include "common/json_text.h"
#include "server/reply_file.h"
#include "tests/support/http_replies.h"
#include "tests/support/line_reporting_child.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/run_program.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_thread.h"

namespace qel::http {
namespace {

using testing_support::generous_wait_seconds;
using testing_support::LineReportingChild;
using testing_support::run_program;
using testing_support::ScratchDir;

const std::string kRawClient = std::string(QEL_TEST_SOURCE_DIR) + "/server/tests/raw_client.py";
const std::string kSlowClients = std::string(QEL_TEST_SOURCE_DIR) + "/server/tests/slow_clients.py";
const std::string kWaitingClients = std::string(QEL_TEST_SOURCE_DIR) + "/server/tests/waiting_clients.py";
const std::string kServerProbe = std::string(QEL_TEST_BINARY_DIR) + "/tests/server_probe";

// Sends `request` as it is and returns every byte received until the close.
std::string raw_exchange(int port, const std::string& request, bool pause_after_head = false) {
  std::vector<std::string> argv{"/usr/bin/python3", kRawClient, std::to_string(port)};
  if (pause_after_head) argv.push_back("--pause-after-head");
  return run_program(argv, "", request).out;
}

// Header names of a reply head, in order.
std::vector<std::string> header_names(const std::string& reply) {
  std::vector<std::string> names;
  std::size_t pos = reply.find("\r\n") + 2;
  const std::size_t end = reply.find("\r\n\r\n");
  while (pos < end) {
    const std::size_t eol = reply.find("\r\n", pos);
    names.push_back(reply.substr(pos, reply.find(':', pos) - pos));
    pos = eol + 2;
  }
  return names;
}

int count_of(const std::string& text, const std::string& piece) {
  int n = 0;
  for (std::size_t p = text.find(piece); p != std::string::npos; p = text.find(piece, p + 1)) ++n;
  return n;
}

// What the echo handler answers: method, raw target, version, the headers
// as received, and the body when Content-Length is a plain number. A
// request with "X-Refuse" is refused before its body is read.
void echo_handler(HttpExchange& ex) {
  if (ex.header("X-Refuse")) {
    ex.close_after_reply();
    ex.reply(401, {{"Content-Type", "text/plain"}}, "refused\n");
    return;
  }
  if (ex.header("X-Throw")) throw InvalidValue("handler failed");
  std::string text = ex.method() + " " + ex.target() + " " + std::to_string(ex.version()) + "\n";
  for (const auto& [n, v] : ex.headers()) text += n + "=" + v + "\n";
  const auto length = ex.content_length_text();
  if (length && !length->empty() && length->find_first_not_of("0123456789") == std::string::npos &&
      length->size() < 10) {
    const std::uint64_t n = std::stoull(*length);
    // "X-Split": read in two pieces, the first of 10 bytes.
    const std::uint64_t first = ex.header("X-Split") ? std::min<std::uint64_t>(n, 10) : n;
    text += "body:" + ex.read_body(first);
    text += ex.read_body(n - first) + "\n";
  }
  ex.reply(200, {{"X-First", "1"}, {"Content-Type", "text/plain"}}, text);
}

struct Served {
  explicit Served(ServerOptions options, Handler handler = echo_handler)
      : server(std::make_unique<HttpServer>(std::move(options), std::move(handler))) {
    server->start();
  }
  int port() const { return server->port(); }
  std::unique_ptr<HttpServer> server;
};

// Time-outs far beyond what any exchange of these tests takes on a busy
// machine (a connection that must keep its place, a head or a body that
// must be read); the cases about a time-out set their own.
ServerOptions http10() {
  ServerOptions o;
  o.methods = {"GET", "HEAD", "POST"};
  o.header_timeout = std::chrono::minutes(2);
  o.io_timeout = std::chrono::minutes(2);
  return o;
}

ServerOptions http11() {
  ServerOptions o = http10();
  o.http11 = true;
  return o;
}

TEST(HttpServer, Http10RepliesWithExactHeadAndRawTargetThenCloses) {
  Served s(http10());
  const std::string reply = raw_exchange(s.port(), "GET //x%2F..y.parquet?v=2 HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply;
  EXPECT_EQ(header_names(reply), (std::vector<std::string>{"Server", "Date", "X-First", "Content-Type",
                                                           "Content-Length"}));
  EXPECT_NE(reply.find("\r\n\r\nGET //x%2F..y.parquet?v=2 11\nHost=h\n"), std::string::npos) << reply;
}

TEST(HttpServer, StandardErrorsAndUnsupportedMethods) {
  Served s(http10());
  struct Case {
    std::string request;
    std::string status_line;
    bool body;
  } cases[] = {
      {"PUT /x HTTP/1.0\r\nContent-Length: 0\r\n\r\n", "HTTP/1.0 501 Not Implemented\r\n", true},
      {"GARBAGE\r\n\r\n", "HTTP/1.0 400 Bad Request\r\n", true},
      {"GET /x HTTP/1.1\r\nno colon here\r\n\r\n", "HTTP/1.0 400 Bad Request\r\n", true},
  };
  for (const auto& c : cases) {
    const std::string reply = raw_exchange(s.port(), c.request);
    ASSERT_EQ(reply.rfind(c.status_line, 0), 0u) << reply;
    EXPECT_EQ(header_names(reply),
              (std::vector<std::string>{"Server", "Date", "Connection", "Content-Type", "Content-Length"}));
    EXPECT_NE(reply.find("Content-Type: text/html;charset=utf-8\r\n"), std::string::npos);
  }
}

TEST(HttpServer, SendErrorWithOwnReasonAndHeadWithoutBody) {
  ServerOptions o = http10();
  Served s(o, [](HttpExchange& ex) { ex.send_error(ex.target() == "/r" ? 400 : 404, ex.target() == "/r" ? "malformed Range" : ""); });
  const std::string get = raw_exchange(s.port(), "GET /r HTTP/1.0\r\n\r\n");
  EXPECT_EQ(get.rfind("HTTP/1.0 400 malformed Range\r\n", 0), 0u) << get;
  EXPECT_NE(get.find("</html>"), std::string::npos);
  const std::string head = raw_exchange(s.port(), "HEAD /missing HTTP/1.0\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.0 404 Not Found\r\n", 0), 0u) << head;
  EXPECT_EQ(header_names(head),
            (std::vector<std::string>{"Server", "Date", "Connection", "Content-Type", "Content-Length"}));
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");  // no body after the head
}

TEST(HttpServer, Http11KeepsConnectionsUntilTheClientAsksToClose) {
  Served s(http11());
  const std::string two = raw_exchange(
      s.port(), "GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(count_of(two, "HTTP/1.1 200 OK\r\n"), 2) << two;
  EXPECT_NE(two.find("GET /b 11"), std::string::npos);
  // HTTP/1.0 without keep-alive: one reply, then the close (the second
  // request is never answered).
  const std::string old = raw_exchange(s.port(), "GET /a HTTP/1.0\r\n\r\nGET /b HTTP/1.0\r\n\r\n");
  EXPECT_EQ(count_of(old, "HTTP/1.1 200 OK"), 1) << old;
  const std::string kept =
      raw_exchange(s.port(), "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /b HTTP/1.0\r\n\r\n");
  EXPECT_EQ(count_of(kept, "HTTP/1.1 200 OK"), 2) << kept;
}

TEST(HttpServer, ARefusedBodyIsNeverReadAsTheNextRequest) {
  Served s(http11());
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string request = "POST /up HTTP/1.1\r\nHost: h\r\nX-Refuse: 1\r\nContent-Length: " +
                              std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled;
  const std::string reply = raw_exchange(s.port(), request);
  EXPECT_EQ(count_of(reply, "HTTP/1.1 "), 1) << reply;
  EXPECT_EQ(reply.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
  // Framing the server does not parse itself also ends the connection.
  const std::string chunked = raw_exchange(
      s.port(), "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string("0\r\n\r\n") + smuggled);
  EXPECT_EQ(count_of(chunked, "HTTP/1.1 "), 1) << chunked;
}

// Framing on which the server and a proxy in front of it could disagree is
// answered once, before any handler, and the connection closed: the request
// behind it is never read.
TEST(HttpServer, UntrustworthyFramingIsAnswered400AndTheConnectionClosed) {
  Served s(http11());
  const std::string next = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string post = "POST /x HTTP/1.1\r\nHost: h\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {post + "Content-Length: 5\r\nContent-Length: 60\r\n\r\nhello", 400},
      {post + "Content-Length: 5\r\ncontent-length: 5\r\n\r\nhello", 400},
      {post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {post + "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n0\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET /x HTTP/1.0\r\nHost: a\r\nHOST: a\r\n\r\n", 400},
      {chunked + "zz\r\nhello\r\n0\r\n\r\n", 400},          // size not hexadecimal
      {chunked + "\r\nhello\r\n0\r\n\r\n", 400},            // no size
      {chunked + "-5\r\nhello\r\n0\r\n\r\n", 400},          // signed size
      {chunked + "10000000000000000\r\n", 400},               // beyond 64 bits
      {chunked + "5\r\nhelloXX\r\n0\r\n\r\n", 400},         // data longer than its size
      {chunked + "0\r\nnot a field\r\n\r\n", 400},            // malformed trailer
      {chunked + "200000\r\n", 413},                          // past the chunked body cap
      {post + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
  };
  for (const auto& c : cases) {
    const std::string reply = raw_exchange(s.port(), c.request + next);
    EXPECT_EQ(reply.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << c.request << "\n" << reply;
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << c.request;
    EXPECT_EQ(count_of(reply, "HTTP/1.1 "), 1) << c.request << "\n" << reply;
  }
  // A sound chunked body reaches the handler decoded, as a body of its
  // decoded length; the connection closes after the reply.
  const std::string decoded =
      raw_exchange(s.port(), chunked + "5;name=value\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: 1\r\n\r\n" + next);
  EXPECT_EQ(decoded.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << decoded;
  EXPECT_NE(decoded.find("Transfer-Encoding=chunked\n"), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("body:hello world\n"), std::string::npos) << decoded;
  EXPECT_EQ(count_of(decoded, "HTTP/1.1 "), 1) << decoded;
}

TEST(HttpServer, ContentLengthIsTheHandlersToJudge) {
  Served s(http11());
  for (const std::string value : {"-5", "abc", "99999999999999999999999", "2147483649"}) {
    const std::string reply = raw_exchange(
        s.port(), "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: " + value + "\r\n\r\nGET /next HTTP/1.1\r\n\r\n");
    EXPECT_NE(reply.find("Content-Length=" + value + "\n"), std::string::npos) << reply;
    EXPECT_EQ(count_of(reply, "HTTP/1.1 200"), 1) << reply;  // closed: the rest is not parsed
  }
}

// The client sends its body only after the first reply bytes (raw_client
// fails when none come): "100 Continue" once the handler asks for the body,
// or the handler's refusal, the body never read. Alike for a body with a
// length and one in chunks.
TEST(HttpServer, ExpectContinueIsAnsweredOnlyWhenTheBodyIsRead) {
  Served s(http11());
  const std::string body(3000, 'z');
  const std::string head = "POST /up HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nConnection: close\r\n";
  const struct {
    const char* name;
    std::string framed;  // the end of the head and the body
  } cases[] = {
      {"with a length", "Content-Length: 3000\r\n\r\n" + body},
      {"chunked", "Transfer-Encoding: chunked\r\n\r\n7d0\r\n" + body.substr(0, 2000) + "\r\n3e8\r\n" +
                      body.substr(2000) + "\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    const std::string read = raw_exchange(s.port(), head + c.framed, true);
    EXPECT_EQ(read.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0u) << c.name << "\n"
                                                                                     << read.substr(0, 200);
    EXPECT_NE(read.find("body:" + body), std::string::npos) << c.name;
    const std::string refused = raw_exchange(s.port(), head + "X-Refuse: 1\r\n" + c.framed, true);
    EXPECT_EQ(refused.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << c.name << "\n" << refused;
    EXPECT_EQ(refused.find("100 Continue"), std::string::npos) << c.name;
  }
}

// A chunked body follows the server's limit for it as a body with a length
// follows the handler's: up to the limit it is read whole, one byte past it
// the handler refuses it by its own rules as soon as the chunk that passes
// the limit is announced, the rest never sent.
TEST(HttpServer, AChunkedBodyFollowsTheServersOwnLimit) {
  constexpr std::uint64_t kLimit = 3 << 20;  // past what a body keeps in memory
  ServerOptions o = http11();
  o.max_chunked_body_bytes = kLimit;
  Served s(o, [](HttpExchange& ex) {
    const std::uint64_t length = std::stoull(ex.content_length_text().value_or("0"));
    if (length > kLimit) return ex.reply(413, {}, "own refusal");
    const std::string body = ex.read_body(length);
    ex.reply(
        200, {},
        std::to_string(body.size()) + " bytes, " + std::to_string(std::count(body.begin(), body.end(), 'x')) + " x");
  });
  const std::string head = "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The limit exactly, in chunks of 64 KiB and a last one of 1 byte.
  std::string whole;
  const std::string piece(65536, 'x');
  for (std::uint64_t sent = 0; sent + piece.size() < kLimit; sent += piece.size())
    whole += "10000\r\n" + piece + "\r\n";
  const std::string at_limit = whole + "ffff\r\n" + piece.substr(1) + "\r\n1\r\nx\r\n0\r\n\r\n";
  const std::string read = raw_exchange(s.port(), head + at_limit);
  EXPECT_EQ(read.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << read.substr(0, 200);
  EXPECT_NE(read.find("\r\n\r\n" + std::to_string(kLimit) + " bytes, " + std::to_string(kLimit) + " x"),
            std::string::npos)
      << read;
  // One byte more, and a chunk announced past the limit whose data never
  // comes: both refused by the handler at once.
  for (const std::string& past : {whole + "10001\r\n" + piece + "x", std::string("300001\r\n")}) {
    const std::string refused = raw_exchange(s.port(), head + past);
    EXPECT_EQ(refused.rfind("HTTP/1.1 413 Payload Too Large\r\n", 0), 0u) << refused.substr(0, 200);
    EXPECT_TRUE(refused.ends_with("\r\n\r\nown refusal")) << refused;
  }
}

// A route's own limit for bodies, below the server's, holds for a chunked
// body too: once its chunks pass it the rest is not read, and the handler
// sees that limit plus one and refuses it; the route of the server's limit
// still reads up to that.
TEST(HttpServer, AChunkedBodyFollowsItsRoutesLimit) {
  constexpr std::uint64_t kServerLimit = 1 << 20;
  constexpr std::uint64_t kRouteLimit = 1000;
  ServerOptions o = http11();
  o.max_chunked_body_bytes = kServerLimit;
  Served s(o, [](HttpExchange& ex) {
    const std::uint64_t limit = ex.target() == "/small" ? kRouteLimit : kServerLimit;
    ex.limit_body(limit);
    const std::uint64_t length = std::stoull(ex.content_length_text().value_or("0"));
    if (length > limit) return ex.reply(413, {}, "refused at " + std::to_string(length));
    ex.reply(200, {}, std::to_string(ex.read_body(length).size()) + " bytes");
  });
  const auto post = [&](const std::string& target, const std::string& chunks) {
    return raw_exchange(s.port(),
                        "POST " + target + " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks);
  };
  const std::string at_limit = "3e8\r\n" + std::string(kRouteLimit, 'x') + "\r\n0\r\n\r\n";
  const struct {
    std::string target;
    std::string chunks;
    std::string reply_end;
  } cases[] = {
      {"/small", at_limit, "\r\n\r\n1000 bytes"},
      // A chunk announced past the route's limit, its data never sent.
      {"/small", "3e9\r\n", "\r\n\r\nrefused at 1001"},
      {"/small", "3e8\r\n" + std::string(kRouteLimit, 'x') + "\r\n1\r\n", "\r\n\r\nrefused at 1001"},
      {"/large", "3e9\r\n" + std::string(kRouteLimit + 1, 'x') + "\r\n0\r\n\r\n", "\r\n\r\n1001 bytes"},
      {"/large", "100001\r\n", "\r\n\r\nrefused at 1048577"},
  };
  for (const auto& c : cases) {
    const std::string reply = post(c.target, c.chunks);
    EXPECT_TRUE(reply.ends_with(c.reply_end)) << c.target << ": " << reply;
  }
}

// A handler that never asks for a chunked body (a server that takes no
// bodies) has it never decoded: its own reply, not the server's 400 for the
// bad chunk behind the head, and the connection closed after it.
TEST(HttpServer, AChunkedBodyNobodyAsksForIsNeverRead) {
  Served s(http11(), [](HttpExchange& ex) { ex.reply(200, {}, "not read"); });
  const std::string reply = raw_exchange(s.port(),
                                         "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                                         "zz\r\nGET /next HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_EQ(count_of(reply, "HTTP/1.1 "), 1) << reply;
  EXPECT_EQ(reply.substr(reply.size() - 8), "not read");
}

TEST(HttpServer, CurlUploadsAndReadsThroughTheServer) {
  Served s(http11());
  ScratchDir dir;
  const std::string upload = dir.write("up.bin", std::string(5000, 'q'));
  // With "Expect: 100-continue" curl waits a second for the interim reply
  // before it sends the body anyway; the reply comes at once here.
  const auto r = run_program({"/usr/bin/curl", "-sS", "--max-time", generous_wait_seconds(), "-H",
                              "Expect: 100-continue", "--data-binary", "@" + upload,
                              "http://127.0.0.1:" + std::to_string(s.port()) + "/upload"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Expect=100-continue"), std::string::npos) << r.out.substr(0, 300);
  EXPECT_NE(r.out.find("body:" + std::string(5000, 'q')), std::string::npos);
  const auto raw = run_program({"/usr/bin/curl", "-sS", "-i", "--path-as-is", "--max-time", generous_wait_seconds(),
                                "http://127.0.0.1:" + std::to_string(s.port()) + "//a/../b"});
  EXPECT_NE(raw.out.find("GET //a/../b 11"), std::string::npos) << raw.out;
}

TEST(HttpServer, AFailingHandlerClosesWithoutReplyAndServingGoesOn) {
  ServerOptions o = http11();
  o.report_handler_errors = false;
  Served s(o);
  EXPECT_EQ(raw_exchange(s.port(), "GET /x HTTP/1.1\r\nX-Throw: 1\r\n\r\n"), "");
  EXPECT_EQ(raw_exchange(s.port(), "GET /x HTTP/1.1\r\nConnection: close\r\n\r\n").rfind("HTTP/1.1 200 OK", 0), 0u);
}

// A failure of the server's own that escapes a handler before it replied
// (no memory, no descriptor, no thread to be had) is answered as such, 503
// with Retry-After, where the connection was closed without a word; one
// that escapes after the head still ends the connection, the reply cut
// short.
TEST(HttpServer, AnOwnFailureEscapingAHandlerIsAnswered503) {
  const std::vector<std::function<void()>> failures = {
      [] { throw std::bad_alloc(); },
      [] { throw_os_error(EMFILE, ""); },
      [] { throw std::system_error(EAGAIN, std::generic_category(), "thread"); },
  };
  ServerOptions o = http10();
  o.report_handler_errors = false;
  Served s(o, [&](HttpExchange& ex) {
    if (ex.target() == "/late") {
      ex.send_head(200, {{"Content-Length", "10"}});
      ex.send_body("12345");
      throw std::bad_alloc();
    }
    failures.at(std::stoul(ex.target().substr(1)))();
  });
  for (std::size_t i = 0; i < failures.size(); ++i) {
    SCOPED_TRACE("failure " + std::to_string(i));
    const std::string reply = raw_exchange(s.port(), "GET /" + std::to_string(i) + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.0 503 Service Unavailable\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\nRetry-After: 10\r\n"), std::string::npos) << reply;
  }
  const std::string late = raw_exchange(s.port(), "GET /late HTTP/1.0\r\n\r\n");
  EXPECT_EQ(late.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << late;
  EXPECT_TRUE(late.ends_with("\r\n\r\n12345")) << late;
}

TEST(HttpServer, IncompleteHeadsTimeOutAndOversizedHeadsAreRefused) {
  // The client sends half a head and waits: the server closes the
  // connection on its own (raw_client would otherwise wait 20 s). Its short
  // head time-out bounds that one request: a head that must be read, sent
  // whole at once, might still come after it on a busy machine.
  ServerOptions short_wait = http10();
  short_wait.header_timeout = std::chrono::milliseconds(300);
  Served cut(short_wait);
  EXPECT_EQ(raw_exchange(cut.port(), "GET /x HTTP/1.0\r\nHost: h\r\n"), "");
  ServerOptions o = http10();
  o.max_header_bytes = 1024;
  Served s(o);
  const std::string big = raw_exchange(s.port(), "GET /x HTTP/1.0\r\nX-Big: " + std::string(4000, 'b') + "\r\n\r\n");
  EXPECT_EQ(big.rfind("HTTP/1.0 431 Request Header Fields Too Large\r\n", 0), 0u) << big.substr(0, 100);
  // A target too long for any head is named as what is too long.
  for (const std::string& head :
       {"GET /" + std::string(4000, 'a') + " HTTP/1.0\r\n\r\n", "GET /" + std::string(4000, 'a') + " HTTP/1.0\r\n"}) {
    const std::string long_target = raw_exchange(s.port(), head);
    EXPECT_EQ(long_target.rfind("HTTP/1.0 414 URI Too Long\r\n", 0), 0u) << long_target.substr(0, 100);
  }
  EXPECT_EQ(raw_exchange(s.port(), "GET /ok HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200 OK", 0), 0u);
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Hundreds of clients that send their heads a byte at a time hold no thread
// each and keep no one waiting; each is cut off at the head deadline however
// it trickles. The deadline also bounds the head of the request that must be
// answered, so it is far longer than a busy machine takes to send one.
TEST(HttpServer, SlowClientsHoldNoThreadAndKeepNoOneWaiting) {
  ServerOptions o = http11();
  o.header_timeout = std::chrono::seconds(30);
  Served s(o);
  LineReportingChild slow({"/usr/bin/python3", kSlowClients, std::to_string(s.port()), "500"}, {{}, true});
  ASSERT_EQ(slow.first_line(), "open 500");
  EXPECT_LT(thread_count(), 64u);
  const std::string reply = raw_exchange(s.port(), "GET /normal HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("GET /normal 11"), std::string::npos);
  EXPECT_EQ(slow.next_line(), "closed 500");
}

// Clients that send a large body a byte now and then hold no handler
// thread: with four of them and a hundred such bodies coming in, a normal
// request is answered while every one of those is still open. (The body
// time-out is far longer than the test takes on any machine, so "still
// open" holds however slowly it reaches its normal request.)
TEST(HttpServer, TricklingBodiesHoldNoHandlerThread) {
  ServerOptions o = http11();
  o.max_active_requests = 4;
  o.io_timeout = std::chrono::minutes(10);
  Served s(o);
  LineReportingChild slow({"/usr/bin/python3", kSlowClients, std::to_string(s.port()), "100", "--body"}, {{}, true});
  ASSERT_EQ(slow.first_line(), "open 100");
  const std::string reply = raw_exchange(s.port(), "GET /normal HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  slow.signal_and_wait(SIGTERM);
  EXPECT_EQ(slow.next_line(), "still open 100");
}

// Bodies reach the handler whole however the server keeps them: in memory,
// in a temporary file (a large one, or any once the memory for bodies is
// spent), decoded from chunks, read in one piece or two.
TEST(HttpServer, BodiesReachTheHandlerWholeFromMemoryOrATemporaryFile) {
  ScratchDir dir;
  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  const std::string small = big.substr(0, 5000);
  const struct {
    const char* name;
    const std::string& body;
    std::size_t max_body_memory;
    std::vector<std::string> curl_options;
  } cases[] = {
      {"small, in memory", small, 64 << 20, {}},
      {"large, in a file", big, 64 << 20, {}},
      {"large, waiting for 100 Continue", big, 64 << 20, {"-H", "Expect: 100-continue"}},
      {"large, in two pieces", big, 64 << 20, {"-H", "X-Split: 1"}},
      {"small, memory spent", small, 0, {"-H", "X-Split: 1"}},
      {"chunked, memory spent", small, 0, {"-H", "Transfer-Encoding: chunked"}},
      {"chunked, large, in a file", big, 64 << 20, {"-H", "Transfer-Encoding: chunked"}},
      {"chunked, continued", big, 64 << 20, {"-H", "Transfer-Encoding: chunked", "-H", "Expect: 100-continue"}},
  };
  for (const auto& c : cases) {
    ServerOptions o = http11();
    o.max_body_memory = c.max_body_memory;
    o.max_chunked_body_bytes = big.size();
    Served s(o);
    const std::string upload = dir.write("up.bin", c.body);
    std::vector<std::string> argv{"/usr/bin/curl", "-sS", "--max-time", generous_wait_seconds(), "--data-binary",
                                  "@" + upload};
    argv.insert(argv.end(), c.curl_options.begin(), c.curl_options.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(s.port()) + "/up");
    const auto r = run_program(argv);
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    const std::size_t at = r.out.find("body:");
    ASSERT_NE(at, std::string::npos) << c.name << ": " << r.out.substr(0, 300);
    EXPECT_TRUE(r.out.compare(at + 5, std::string::npos, c.body + "\n") == 0) << c.name;
  }
}

// A handler that works long runs on its own thread: other requests are
// answered meanwhile.
TEST(HttpServer, ALongHandlerDoesNotHoldUpOtherRequests) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  Served s(http10(), [&entered, released](HttpExchange& ex) {
    if (ex.target() == "/long") {
      entered.set_value();
      released.wait();
    }
    ex.reply(200, {}, ex.target());
  });
  std::string long_reply;
  bool let_go = false;
  const auto let_the_long_one_go = [&] {
    if (!std::exchange(let_go, true)) release.set_value();
  };
  // Joined on every way out, the long request let go first.
  testing_support::TestThread waiting([&] { long_reply = raw_exchange(s.port(), "GET /long HTTP/1.0\r\n\r\n"); },
                                      let_the_long_one_go);
  ASSERT_EQ(entered.get_future().wait_for(testing_support::kGenerousWait), std::future_status::ready)
      << "the long request never reached its handler";
  const std::string quick = raw_exchange(s.port(), "GET /quick HTTP/1.0\r\n\r\n");
  let_the_long_one_go();
  waiting.join();
  EXPECT_NE(quick.find("\r\n\r\n/quick"), std::string::npos) << quick;
  EXPECT_NE(long_reply.find("\r\n\r\n/long"), std::string::npos) << long_reply;
}

// Handlers waiting for a peer of their own step aside: with two places and
// ten requests waiting so, a quick request is answered meanwhile, and each
// waiting one finishes once its peer answers.
TEST(HttpServer, HandlersWaitingOutsideLeaveTheirPlaceToOthers) {
  ServerOptions o = http10();
  o.max_active_requests = 2;
  std::mutex mutex;
  std::condition_variable changed;
  int outside = 0;
  bool answered = false;
  Served s(o, [&](HttpExchange& ex) {
    if (ex.target() == "/wait") {
      const auto waiting = ex.wait_outside();
      std::unique_lock<std::mutex> lock(mutex);
      ++outside;
      changed.notify_all();
      changed.wait(lock, [&] { return answered; });
    }
    ex.reply(200, {}, ex.target());
  });
  std::vector<std::future<std::string>> waiting;
  for (int i = 0; i < 10; ++i)
    waiting.push_back(
        std::async(std::launch::async, [&] { return raw_exchange(s.port(), "GET /wait HTTP/1.0\r\n\r\n"); }));
  bool all_outside = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    all_outside = changed.wait_for(lock, testing_support::kGenerousWait, [&] { return outside == 10; });
  }
  const std::string quick = all_outside ? raw_exchange(s.port(), "GET /quick HTTP/1.0\r\n\r\n") : "";
  {
    std::lock_guard<std::mutex> lock(mutex);
    answered = true;
  }
  changed.notify_all();
  EXPECT_TRUE(all_outside) << outside << " of 10 waited outside";
  EXPECT_NE(quick.find("\r\n\r\n/quick"), std::string::npos) << quick;
  for (auto& reply : waiting) EXPECT_NE(reply.get().find("\r\n\r\n/wait"), std::string::npos);
}

// A client that does not read its reply holds no handler thread: with a
// single one, the next client is answered while the first reply waits.
TEST(HttpServer, ASlowReaderHoldsNoHandlerThread) {
  ServerOptions o = http10();
  o.max_active_requests = 1;
  auto pattern = std::make_shared<std::string>(32 << 20, '\0');
  for (std::size_t i = 0; i < pattern->size(); ++i) (*pattern)[i] = static_cast<char>('a' + i % 23);
  const std::shared_ptr<const std::string> big = pattern;
  Served s(o, [big](HttpExchange& ex) {
    if (ex.target() != "/big") return ex.reply(200, {}, "small");
    ex.send_head(200, {{"Content-Length", std::to_string(big->size())}});
    ex.send_body(big, 0, big->size());
  });
  const std::string script =
      "import socket,sys\n"
      "a=socket.create_connection(('127.0.0.1'," + std::to_string(s.port()) + "),timeout=" +
      generous_wait_seconds() + ")\n"
      "a.sendall(b'GET /big HTTP/1.0\\r\\n\\r\\n')\n"
      "first=a.recv(100)\n"  // the reply has begun; the rest is left unread
      "b=socket.create_connection(('127.0.0.1'," + std::to_string(s.port()) + "),timeout=" +
      generous_wait_seconds() + ")\n"
      "b.sendall(b'GET /small HTTP/1.0\\r\\n\\r\\n')\n"
      "d=b''\n"
      "while True:\n"
      "  c=b.recv(4096)\n"
      "  if not c: break\n"
      "  d+=c\n"
      "sys.stdout.write(first[:15].decode()+'|'+d.decode('latin-1'))\n";
  const auto r = run_program({"/usr/bin/python3", "-c", script});
  EXPECT_EQ(r.out.rfind("HTTP/1.0 200 OK|HTTP/1.0 200 OK\r\n", 0), 0u) << r.out << r.err;
  EXPECT_EQ(r.out.substr(r.out.size() - 5), "small");
  // A reply read whole arrives intact after its handler has returned.
  ScratchDir dir;
  const auto got = run_program({"/usr/bin/curl", "-sS", "--max-time", generous_wait_seconds(), "-o", dir.file("big"),
                                "http://127.0.0.1:" + std::to_string(s.port()) + "/big"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_TRUE(testing_support::slurp_file(dir.file("big")) == *big);
}

// A reply sent from a file with a check (send_file's `unchanged`): its last
// byte is read after every other one and sent only when the check holds;
// when it does not, the connection ends without it, so the client sees the
// reply cut short. Sent at once (a small file), or as the client takes it
// after the handler returned (a large one); the check is made once.
TEST(HttpServer, AFileReplyEndsShortOfItsLastByteWhenItsCheckFails) {
  ScratchDir dir;
  for (const std::size_t size : {std::size_t{1000}, std::size_t{32} << 20}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
    const std::string path = dir.write("f" + std::to_string(size), bytes);
    for (const bool holds : {true, false}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, the check " + (holds ? "holds" : "fails"));
      std::atomic<int> checks{0};
      Served s(http10(), [&checks, holds, path](HttpExchange& ex) {
        auto file = ReplyFile::open(path);
        ex.send_head(200, {{"Content-Length", std::to_string(file->size())}});
        ex.send_file(file, 0, file->size(), [&checks, holds] {
          ++checks;
          return holds;
        });
      });
      const std::string out = dir.file("got");
      const auto got = run_program({"/usr/bin/curl", "-sS", "--max-time", "120", "-o", out,
                                    "http://127.0.0.1:" + std::to_string(s.port()) + "/f"});
      const std::string received = testing_support::slurp_file(out);
      if (holds) {
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_TRUE(received == bytes);
      } else {
        EXPECT_EQ(got.status, 18) << "curl: transfer closed with bytes remaining; " << got.err;
        EXPECT_TRUE(received == bytes.substr(0, size - 1)) << received.size() << " bytes received";
      }
      EXPECT_EQ(checks.load(), 1);
    }
  }
}

// A body that stops arriving ends the connection at the body time-out,
// without a reply and without reaching the handler (a chunked one reaches
// only its run that judges the head).
TEST(HttpServer, AStalledBodyEndsTheConnection) {
  ServerOptions o = http10();
  o.io_timeout = std::chrono::milliseconds(300);
  std::atomic<int> handled{0};
  Served s(o, [&handled](HttpExchange& ex) {
    echo_handler(ex);
    ++handled;
  });
  EXPECT_EQ(raw_exchange(s.port(), "POST /x HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc"), "");
  EXPECT_EQ(raw_exchange(s.port(), "POST /x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"), "");
  EXPECT_EQ(handled.load(), 0);
  EXPECT_EQ(raw_exchange(s.port(), "GET /ok HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200 OK", 0), 0u);
}

// What a connection past the cap of a server on `port` that takes one at
// most gets: one connection holds the only slot (its head never ends), the
// next is accepted after it and refused at once.
testing_support::ProgramResult past_the_cap(int port) {
  const std::string script =
      "import socket,sys\n"
      "a=socket.create_connection(('127.0.0.1'," + std::to_string(port) + "),timeout=" +
      generous_wait_seconds() + ")\n"
      "a.sendall(b'GET /held HTTP/1.0\\r\\n')\n"
      "b=socket.create_connection(('127.0.0.1'," + std::to_string(port) + "),timeout=" +
      generous_wait_seconds() + ")\n"
      "d=b''\n"
      "while True:\n"
      "  c=b.recv(4096)\n"
      "  if not c: break\n"
      "  d+=c\n"
      "sys.stdout.write(d.decode('latin-1'))\n";
  return run_program({"/usr/bin/python3", "-c", script});
}

TEST(HttpServer, ConnectionsBeyondTheCapGet503) {
  ServerOptions o = http10();
  o.max_connections = 1;
  Served s(o);
  const auto r = past_the_cap(s.port());
  EXPECT_EQ(r.out.rfind("HTTP/1.0 503 Service Unavailable\r\n", 0), 0u) << r.out << r.err;
  EXPECT_NE(r.out.find("\r\nRetry-After: 5\r\n"), std::string::npos) << "a busy server's 503: " << r.out;
}

// A request body the server has no room to keep (its temporary folder is
// gone) is the server's own failure: 503, with the Retry-After every qel
// server gives such a failure, for GET's head and HEAD's alike.
TEST(HttpServer, ABodyWithNoRoomToKeepItIs503WithRetryAfter) {
  const ScratchDir tmp;
  const testing_support::ScopedEnvironment gone({{"TMPDIR", tmp.file("gone")}});
  ServerOptions o = http10();
  o.max_body_memory = 0;  // every body goes to a temporary file
  o.report_handler_errors = false;
  std::atomic<int> handled{0};
  Served s(o, [&](HttpExchange& ex) {
    const std::string body = ex.read_body(5);
    ++handled;
    ex.reply(200, {}, body);
  });
  const std::string reply = raw_exchange(s.port(), "POST /x HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(reply.rfind("HTTP/1.0 503 Service Unavailable\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("\r\nRetry-After: 10\r\n"), std::string::npos) << reply;
  EXPECT_EQ(handled.load(), 0);
}

// A form that tells all the server gives it, as a JSON object.
std::string told(int status, const char* cause, const std::string& reason, const std::string& kind,
                 const std::string& message, int retry_after) {
  return json_text(nlohmann::ordered_json{{"status", status},
                                          {"cause", cause},
                                          {"reason", reason},
                                          {"kind", kind},
                                          {"message", message},
                                          {"retry_after", retry_after}});
}

ErrorBody telling_form(const ServerError& e) {
  const char* cause = e.cause == ServerError::Cause::Refused ? "refused"
                      : e.cause == ServerError::Cause::Busy  ? "busy"
                                                             : "own failure";
  return {"application/json", told(e.status, cause, e.reason, e.failure_kind, e.message, e.retry_after_seconds)};
}

// Every reply the server makes itself, before or instead of its handler,
// takes the server's error form: the status and headers of the standard
// page (Retry-After where it has one), the form's body and Content-Type
// (announced, not sent, for HEAD). They were the HTML page, whatever the
// server's errors look like.
TEST(HttpServer, TheServersOwnRepliesTakeItsErrorForm) {
  const ScratchDir tmp;
  // Every body goes to a temporary file, which cannot be made.
  const testing_support::ScopedEnvironment gone({{"TMPDIR", tmp.file("gone")}});
  ServerOptions o = http11();
  o.max_header_bytes = 1024;
  o.max_body_memory = 0;
  o.report_handler_errors = false;
  o.error_form = telling_form;
  Served s(o, [](HttpExchange& ex) {
    if (ex.target() == "/fail") throw_os_error(EMFILE, "");
    if (ex.target() == "/send_error") return ex.send_error(404, "nothing here");
    echo_handler(ex);
  });
  const std::string post = "POST /x HTTP/1.1\r\nHost: h\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  const auto refused = [](int status, const std::string& reason) {
    return told(status, "refused", reason, "", reason, 0);
  };
  // The spool file the body could not be kept in, named as it was made.
  const std::string spool = tmp.file("gone") + "/qel-spool-";
  const std::string no_room_named = told(503, "own failure", "Service Unavailable", "OSError",
                                         "[Errno 2] No such file or directory: '" + spool + "...'", 10);
  const std::string no_room = no_room_named.substr(0, no_room_named.find("qel-spool-") + 10);
  const std::string own_failure =
      told(503, "own failure", "Service Unavailable", "OSError", "[Errno 24] Too many open files", 10);
  const struct {
    std::string request;
    std::string status_line;
    int retry_after;
    std::string body;
    bool whole = true;  // else the body's start, up to a name made up as the request is served
  } cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request", 0, refused(400, "Bad Request")},
      {post + "Content-Length: 5\r\nContent-Length: 60\r\n\r\nhello", "HTTP/1.1 400 Bad Request", 0,
       refused(400, "Bad Request")},
      {chunked + "zz\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request", 0, refused(400, "Bad Request")},
      {chunked + "200000\r\n", "HTTP/1.1 413 Payload Too Large", 0, refused(413, "Payload Too Large")},
      {"GET /" + std::string(4000, 'a') + " HTTP/1.1\r\n", "HTTP/1.1 414 URI Too Long", 0,
       refused(414, "URI Too Long")},
      {"GET /x HTTP/1.1\r\nX-Big: " + std::string(4000, 'b') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", 0, refused(431, "Request Header Fields Too Large")},
      {post + "Transfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 501 Not Implemented", 0, refused(501, "Not Implemented")},
      {"PUT /x HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 501 Not Implemented", 0, refused(501, "Not Implemented")},
      {post + "Content-Length: 5\r\n\r\nhello", "HTTP/1.1 503 Service Unavailable", 10, no_room, false},
      {"GET /fail HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 503 Service Unavailable", 10, own_failure},
      {"GET /send_error HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 404 nothing here", 0, refused(404, "nothing here")},
  };
  const auto expect_own_reply = [](const std::string& raw, const std::string& status_line, int retry_after,
                                   const std::string& body, bool whole, bool head_request) {
    const testing_support::HttpReply reply = testing_support::split_http_reply(raw);
    EXPECT_EQ(testing_support::status_line(reply.head), status_line) << raw;
    std::vector<std::string> names{"Server", "Date", "Connection"};
    if (retry_after) names.push_back("Retry-After");
    names.insert(names.end(), {"Content-Type", "Content-Length"});
    EXPECT_EQ(header_names(raw), names) << raw;
    EXPECT_NE(reply.head.find("\r\nConnection: close\r\n"), std::string::npos) << raw;
    if (retry_after) {
      EXPECT_NE(reply.head.find("\r\nRetry-After: " + std::to_string(retry_after) + "\r\n"), std::string::npos) << raw;
    }
    EXPECT_NE(reply.head.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << raw;
    const std::size_t length = whole ? body.size() : reply.body.size();
    EXPECT_NE(reply.head.find("\r\nContent-Length: " + std::to_string(length) + "\r\n"), std::string::npos) << raw;
    if (head_request) EXPECT_EQ(reply.body, "");
    else if (whole) EXPECT_EQ(reply.body, body);
    else EXPECT_EQ(reply.body.rfind(body, 0), 0u) << reply.body;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    expect_own_reply(raw_exchange(s.port(), c.request), c.status_line, c.retry_after, c.body, c.whole, false);
  }
  expect_own_reply(raw_exchange(s.port(), "HEAD /fail HTTP/1.1\r\nHost: h\r\n\r\n"), "HTTP/1.1 503 Service Unavailable",
                   10, own_failure, true, true);
  ServerOptions capped = o;
  capped.max_connections = 1;
  Served busy(capped);
  const auto r = past_the_cap(busy.port());
  expect_own_reply(r.out, "HTTP/1.1 503 Service Unavailable", 5,
                   told(503, "busy", "Service Unavailable", "", "too many connections", 5), true, false);
}

TEST(HttpServer, StopFromAnotherThreadEndsIdleConnectionsAndClosesTheSocket) {
  // The server listens on a port the test holds, so that once it has closed
  // its socket no server of another test can be listening there instead.
  const testing_support::ClosedLoopbackPort held;
  ServerOptions options = http11();
  options.port = held.port();
  auto server = std::make_unique<HttpServer>(options, echo_handler);
  const int port = server->port();
  ASSERT_EQ(port, held.port());
  server->start();
  // An idle persistent connection is open while the server stops.
  const std::string script =
      "import socket,sys\n"
      "a=socket.create_connection(('127.0.0.1'," + std::to_string(port) + "),timeout=" +
      generous_wait_seconds() + ")\n"
      "a.sendall(b'GET /a HTTP/1.1\\r\\n\\r\\n')\n"
      "d=a.recv(4096)\n"
      "sys.stdout.write('replied\\n'); sys.stdout.flush()\n"
      "while a.recv(4096): pass\n"
      "sys.stdout.write('closed\\n')\n";
  LineReportingChild client({"/usr/bin/python3", "-c", script}, {{}, true});
  ASSERT_EQ(client.first_line(), "replied");
  server->stop();
  server->stop();  // idempotent
  EXPECT_EQ(client.next_line(), "closed");
  server.reset();
  const std::string after = raw_exchange(port, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(after, "");
}

TEST(HttpServer, SigintEndsRunInGracefulMode) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0) << "fork: " << std::strerror(errno);
  if (pid == 0) {
    testing_support::end_with_parent(parent);
    ::close(fds[0]);
    enable_graceful_interrupts();
    HttpServer server(http10(), echo_handler);
    const std::string port = std::to_string(server.port()) + "\n";
    if (::write(fds[1], port.data(), port.size()) < 0) ::_exit(3);
    const auto ended = server.run();
    ::_exit(ended == HttpServer::Ended::Interrupted ? 0 : 4);
  }
  // Killed and waited for on every way out that did not wait for it.
  struct Reaped {
    pid_t pid;
    ~Reaped() {
      if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    }
  } child{pid};
  ::close(fds[1]);
  std::string port;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') port += c;
  ::close(fds[0]);
  ASSERT_FALSE(port.empty());
  EXPECT_EQ(raw_exchange(std::stoi(port), "GET /x HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200 OK", 0), 0u);
  ::kill(pid, SIGINT);
  struct rusage usage {};
  const int status = testing_support::wait_for_run(pid, "the serving child", &usage);
  child.pid = -1;
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The layer run as a program (server_probe, with `args`), its port read
// from its first line; its later lines and standard error kept.
struct ProbeServer {
  explicit ProbeServer(const std::vector<std::string>& args = {},
                       const std::vector<std::pair<std::string, std::string>>& environment = {})
      : child(command(args), {environment, true}) {
    port = std::atoi(child.first_line().c_str());
  }
  static std::vector<std::string> command(const std::vector<std::string>& args) {
    std::vector<std::string> all{kServerProbe};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  LineReportingChild child;
  int port = 0;
};

// `count` clients at once asking for `target` (waiting_clients.py).
std::unique_ptr<LineReportingChild> waiting_clients(int port, int count, const std::string& target) {
  return std::make_unique<LineReportingChild>(
      std::vector<std::string>{"/usr/bin/python3", kWaitingClients, std::to_string(port), std::to_string(count),
                               target},
      LineReportingChild::Options{{}, true});
}

// A stopped server ends its program with the program's status even while a
// handler never returns: the stop waits out its grace, says so in one line,
// and the program ends (the handler's client then sees its connection end
// without a reply). Before, the program waited for that handler for good.
TEST(HttpServer, AStopEndsTheProgramThoughAHandlerNeverReturns) {
  ProbeServer probe({"500"});
  ASSERT_GT(probe.port, 0) << probe.child.account();
  auto client = waiting_clients(probe.port, 1, "/never");
  ASSERT_EQ(client->first_line(), "sent 1");
  ASSERT_EQ(probe.child.next_line(), "entered") << probe.child.account();
  EXPECT_EQ(probe.child.signal_and_wait_at_most(SIGTERM, testing_support::kGenerousWait), 0) << probe.child.account();
  EXPECT_EQ(probe.child.next_line(), "stopped");
  EXPECT_NE(probe.child.standard_error().find(
                "http server: stopped with 1 request(s) still running after 0.5 s; leaving them unfinished\n"),
            std::string::npos)
      << probe.child.account();
  EXPECT_EQ(client->next_line(), "answered 1");
  EXPECT_EQ(client->next_line(), "none 1");
}

// The stop that leaves a handler running ends the program without the
// unwinding that removes temporaries: what that handler registered for
// removal goes all the same, as on a signal's ending. Before, its
// temporary stayed in $TMPDIR.
TEST(HttpServer, AStopLeavingAHandlerRunningLeavesNoTemporary) {
  ScratchDir tmp;
  ProbeServer probe({"500"}, {{"TMPDIR", tmp.path()}});
  ASSERT_GT(probe.port, 0) << probe.child.account();
  auto client = waiting_clients(probe.port, 1, "/temporary");
  ASSERT_EQ(client->first_line(), "sent 1");
  ASSERT_EQ(probe.child.next_line(), "entered") << probe.child.account();
  ASSERT_EQ(tmp.entry_count(), 1u) << "the handler's temporary";
  EXPECT_EQ(probe.child.signal_and_wait_at_most(SIGTERM, testing_support::kGenerousWait), 0) << probe.child.account();
  EXPECT_EQ(probe.child.next_line(), "stopped");
  EXPECT_NE(probe.child.standard_error().find("leaving them unfinished"), std::string::npos) << probe.child.account();
  EXPECT_EQ(tmp.entry_count(), 0u);
}

// Request threads reporting at once: every line on standard error is whole,
// however many pieces each was printed in.
TEST(HttpServer, ReportLinesOfRequestThreadsStayWhole) {
  constexpr int kClients = 400;
  ProbeServer probe;
  ASSERT_GT(probe.port, 0) << probe.child.account();
  {
    auto clients = waiting_clients(probe.port, kClients, "/report?{i}");
    ASSERT_EQ(clients->first_line(), "sent " + std::to_string(kClients));
    EXPECT_EQ(clients->next_line(), "answered " + std::to_string(kClients));
    EXPECT_EQ(clients->next_line(), "200 " + std::to_string(kClients));
  }
  EXPECT_EQ(probe.child.signal_and_wait(SIGTERM), 0);
  std::set<int> reported;
  std::istringstream lines(probe.child.standard_error());
  for (std::string line; std::getline(lines, line);) {
    const std::string head = "server_probe: report ";
    ASSERT_EQ(line.rfind(head, 0), 0u) << line;
    const int n = std::atoi(line.c_str() + head.size());
    std::string whole = head + std::to_string(n) + ":";
    for (int piece = 0; piece < 40; ++piece) whole += " " + std::to_string(n) + "." + std::to_string(piece);
    ASSERT_EQ(line, whole);
    reported.insert(n);
  }
  EXPECT_EQ(reported.size(), static_cast<std::size_t>(kClients));
}

// An error escaping a handler is reported in one line that quotes its
// message, cut after 1,000 characters when it is longer (a message naming a
// request's 60 KB target took 60 KB of the log).
TEST(HttpServer, ReportLinesQuoteLongMessagesCutShort) {
  ProbeServer probe;
  ASSERT_GT(probe.port, 0) << probe.child.account();
  const std::string name = "/fail/" + std::string(60000, 'a');
  EXPECT_EQ(raw_exchange(probe.port, "GET /fail/short HTTP/1.0\r\n\r\n"), "");
  EXPECT_EQ(raw_exchange(probe.port, "GET " + name + " HTTP/1.0\r\n\r\n"), "");
  EXPECT_EQ(probe.child.signal_and_wait(SIGTERM), 0);
  const std::string message = "cannot serve " + name;
  EXPECT_EQ(probe.child.standard_error(),
            "http server: ValueError: cannot serve /fail/short\n"
            "http server: ValueError: " +
                message.substr(0, 1000) + "[... 60,019 bytes in all]\n");
}

}  // namespace
}  // namespace qel::http
