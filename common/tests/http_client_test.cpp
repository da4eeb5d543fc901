// The HTTP client against a real loopback server: bodies, headers sent and
// received, ranges, redirects, and every way a request or a body can fail.
#include "common/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>

#include "tests/support/loopback_http_server.h"
#include "tests/support/loopback_proxy.h"
#include "tests/support/process_limits.h"
#include "tests/support/run_program.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_certificates.h"

namespace qel {
namespace {

using testing_support::LoopbackHttpServer;
using testing_support::LoopbackProxy;
using testing_support::run_program;
using testing_support::ScopedEnvironment;
using testing_support::ScratchDir;
using namespace std::chrono_literals;

HttpRequest request_to(const std::string& url) {
  HttpRequest request;
  request.url = url;
  return request;
}

class HttpClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    body_ = testing_support::noise(300000, 7);
    dir_->write("b.bin", body_);
    dir_->write("a.txt", "alpha\nbeta\n");
    server_ = new LoopbackHttpServer(dir_->path());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  void SetUp() override { ASSERT_TRUE(server_->running()) << "python3 loopback server did not start"; }
  static std::string url(const std::string& path) { return server_->url(path); }

  static ScratchDir* dir_;
  static LoopbackHttpServer* server_;
  static std::string body_;
};
ScratchDir* HttpClient::dir_ = nullptr;
LoopbackHttpServer* HttpClient::server_ = nullptr;
std::string HttpClient::body_;

TEST_F(HttpClient, BodyStatusAndHeadersWithoutRegardToCase) {
  auto r = http_get(url("/b.bin"));
  EXPECT_EQ(r->status(), 200);
  EXPECT_EQ(r->header("content-length"), "300000");
  EXPECT_EQ(r->header("CONTENT-LENGTH"), "300000");
  EXPECT_EQ(r->header("X-Not-There"), std::nullopt);
  // Small pulls through the reader see the same bytes.
  auto reader = r->body_reader();
  std::string got;
  char piece[7];
  while (std::size_t n = reader(piece, sizeof piece)) got.append(piece, n);
  EXPECT_EQ(got, body_);
  EXPECT_EQ(reader(piece, sizeof piece), 0u);

  EXPECT_EQ(http_get(url("/chunked/b.bin"))->read_all(), body_);
  // A body the server marks as compressed comes back exactly as sent.
  EXPECT_EQ(http_get(url("/typed/x?file=b.bin&enc=gzip"))->read_all(), body_);
}

TEST_F(HttpClient, SendsOnlyHostAndTheCallersHeaders) {
  auto r = http_get(url("/echo-headers"), {{"User-Agent", "qel-fetch/1.0"}, {"Accept-Encoding", "identity"}});
  EXPECT_EQ(r->read_all(), "Host: 127.0.0.1:" + std::to_string(server_->port()) +
                               "\nUser-Agent: qel-fetch/1.0\nAccept-Encoding: identity\nConnection: close\n\n");
}

TEST_F(HttpClient, RangeReplacesTheCallersRangeHeader) {
  auto r = http_get_range(url("/b.bin"), 10, 19, {{"range", "bytes=0-0"}});
  EXPECT_EQ(r->status(), 206);
  EXPECT_EQ(r->header("content-range"), "bytes 10-19/300000");
  EXPECT_EQ(r->read_all(), body_.substr(10, 10));
  std::string sent = http_get_range(url("/echo-headers"), 0, 99, {{"Range", "bytes=5-6"}})->read_all();
  EXPECT_NE(sent.find("Range: bytes=0-99\n"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("bytes=5-6"), std::string::npos) << sent;
}

TEST_F(HttpClient, HeadAndRedirects) {
  auto head = http_head(url("/b.bin"));
  EXPECT_EQ(head->status(), 200);
  EXPECT_EQ(head->header("Content-Length"), "300000");
  EXPECT_EQ(head->read_all(), "");

  auto moved = http_get(url("/redirect?to=/a.txt"));
  EXPECT_EQ(moved->read_all(), "alpha\nbeta\n");
  EXPECT_EQ(moved->final_url(), url("/a.txt"));
}

TEST_F(HttpClient, CredentialsStayWithTheirHost) {
  const std::string own = "http://u:pw@127.0.0.1:" + std::to_string(server_->port());
  EXPECT_NE(http_get(own + "/echo-headers")->read_all().find("Authorization: Basic "), std::string::npos);
  ScratchDir other_dir;
  LoopbackHttpServer other(other_dir.path());
  ASSERT_TRUE(other.running());
  std::string sent = http_get(own + "/redirect?to=" + other.url("/echo-headers"), {{"Authorization", "Bearer t"}})
                         ->read_all();
  EXPECT_EQ(sent.find("Authorization"), std::string::npos) << sent;
}

// Cases that are not about time-outs get the suite's limit: a slow machine
// never turns them into a time-out.
constexpr std::chrono::milliseconds kGenerous = testing_support::kGenerousWait;

TEST_F(HttpClient, FailuresToOpenAreTyped) {
  using Reason = HttpFailure::Reason;
  const testing_support::ClosedLoopbackPort closed;
  struct Case {
    std::string url;
    Reason reason;
    std::string kind, text_part;
    std::chrono::milliseconds timeout = kGenerous;
  };
  const Case cases[] = {
      {url("/nope"), Reason::Status, "HTTPError", "HTTP Error 404: File not found"},
      {url("/redirect?to=file:///etc/passwd"), Reason::Connection, "URLError", "file"},
      {url("/loop"), Reason::Connection, "URLError", "redirects"},
      {closed.url("/x"), Reason::Connection, "URLError", ""},
      {"ftp://127.0.0.1/x", Reason::Connection, "URLError", "unsupported URL scheme 'ftp'"},
      {"file:///etc/passwd", Reason::Connection, "URLError", "unsupported URL scheme 'file'"},
      {url("/silent"), Reason::Timeout, "TimeoutError", "1.0 s", 1s},
  };
  for (const auto& c : cases) {
    try {
      http_get(c.url, {}, c.timeout);
      ADD_FAILURE() << c.url << " opened";
    } catch (const HttpFailure& e) {
      EXPECT_EQ(e.reason(), c.reason) << c.url << ": " << e.what();
      EXPECT_STREQ(e.kind(), c.kind.c_str()) << c.url;
      EXPECT_NE(std::string(e.what()).find(c.text_part), std::string::npos) << c.url << ": " << e.what();
    }
  }
  EXPECT_THROW(http_get("127.0.0.1/x"), InvalidValue);
  EXPECT_THROW(http_get(url("/a.txt"), {{"X-Bad", "a\r\nInjected: 1"}}), InvalidValue);
}

// A connection that fails keeps the system's errno: the peer's refusal, or
// this process's own want of a descriptor, for its socket or for the thread
// that resolves a name (libcurl's threaded resolver), which libcurl alone
// reports as a connection that failed or a name it could not resolve, as
// it would a server's or the network's failure. The message says so too.
TEST_F(HttpClient, FailuresToConnectKeepTheirErrno) {
  const testing_support::ClosedLoopbackPort closed;
  try {
    http_get(closed.url("/x"));
    ADD_FAILURE() << "a closed port answered";
  } catch (const HttpFailure& e) {
    EXPECT_EQ(e.errno_value(), ECONNREFUSED) << e.what();
  }
  for (const std::string& to : {url("/a.txt"), std::string("http://qel-no-such-host.invalid/x")}) {
    http_get(url("/a.txt"));  // libcurl loaded while descriptors are to be had
    int seen = 0;
    std::string message;
    {
      testing_support::DescriptorsSpent spent;
      ASSERT_TRUE(spent.ok());
      try {
        http_get(to);
        message = "opened";
      } catch (const HttpFailure& e) {
        seen = e.errno_value();
        message = e.what();
      }
    }
    EXPECT_EQ(seen, EMFILE) << to << ": " << message;
    EXPECT_TRUE(message.ends_with(" ([Errno 24] Too many open files)")) << to << ": " << message;
  }
}

// http_get with a time-out that may be short enough to find a stalled body.
// It also bounds the wait for the head, which a busy machine can stretch past
// a short one, and an open that timed out says nothing of the body: it is
// tried again, so that the head has kGenerous in all.
std::unique_ptr<HttpResponse> get_with_time_for_the_head(const std::string& url, std::chrono::milliseconds timeout) {
  for (std::chrono::milliseconds given = timeout;; given += timeout) {
    try {
      return http_get(url, {}, timeout);
    } catch (const HttpFailure& e) {
      if (e.reason() != HttpFailure::Reason::Timeout || given >= kGenerous) throw;
    }
  }
}

TEST_F(HttpClient, BodyCutShortOrStalledIsAnErrorNotAnEnd) {
  struct Case {
    std::string path;
    HttpFailure::Reason reason;
    std::chrono::milliseconds timeout;  // short only to find the stall
  };
  const Case cases[] = {
      {"/truncated/b.bin", HttpFailure::Reason::Incomplete, kGenerous},
      {"/truncated-chunked/b.bin", HttpFailure::Reason::Incomplete, kGenerous},
      {"/stall/b.bin", HttpFailure::Reason::Timeout, 1s},
  };
  for (const auto& c : cases) {
    auto r = get_with_time_for_the_head(url(c.path), c.timeout);
    try {
      std::string got = r->read_all();
      ADD_FAILURE() << c.path << " ended quietly after " << got.size() << " bytes";
    } catch (const HttpFailure& e) {
      EXPECT_EQ(e.reason(), c.reason) << c.path << ": " << e.kind() << ": " << e.what();
    }
  }
}

// The deadline bounds the whole exchange, not each wait: a reply whose every
// byte comes well within the time-out still ends when the deadline passes.
TEST_F(HttpClient, DeadlineBoundsTheWholeExchange) {
  struct Case {
    std::string path;
    bool fails_at_send;
  };
  const Case cases[] = {
      {"/trickle?gap=0.05", false},
      {"/silent", true},
      {"/redirect?to=/silent", true},  // across a redirect
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HttpRequest request = request_to(url(c.path));
    request.timeout = kGenerous;
    request.deadline = 500ms;
    try {
      auto r = HttpResponse::send(request);
      EXPECT_FALSE(c.fails_at_send);
      std::string got = r->read_all();
      ADD_FAILURE() << "ended quietly after " << got.size() << " bytes";
    } catch (const HttpFailure& e) {
      EXPECT_EQ(e.reason(), HttpFailure::Reason::Timeout) << e.what();
      EXPECT_STREQ(e.kind(), "TimeoutError");
      EXPECT_EQ(std::string(e.what()), "timed out: the exchange took longer than 0.5 s");
    }
  }
  // A reply that completes within its deadline is whole.
  HttpRequest quick = request_to(url("/b.bin"));
  quick.deadline = kGenerous;
  EXPECT_EQ(HttpResponse::open(quick)->read_all(), body_);
}

// A cap on the body refuses a longer one, announced or not, at the first
// point it is known, and a body of exactly the cap passes.
TEST_F(HttpClient, BodyCapRefusesLongerBodies) {
  struct Case {
    std::string path;
    std::uint64_t cap;
    enum { Whole, RefusedAtSend, RefusedOnArrival } outcome;  // on arrival: at send or at a read
  };
  const Case cases[] = {
      {"/b.bin", 300000, Case::Whole},
      {"/chunked/b.bin", 300000, Case::Whole},
      {"/b.bin", 299999, Case::RefusedAtSend},
      {"/endless?length=18446744073709551615", 1 << 20, Case::RefusedAtSend},
      {"/chunked/b.bin", 299999, Case::RefusedOnArrival},
      {"/endless", 1 << 20, Case::RefusedOnArrival},
      {"/endless?length=5000000", 1 << 20, Case::RefusedAtSend},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " cap " + std::to_string(c.cap));
    HttpRequest request = request_to(url(c.path));
    request.timeout = kGenerous;
    request.max_body_bytes = c.cap;
    std::unique_ptr<HttpResponse> r;
    try {
      r = HttpResponse::send(request);
      EXPECT_NE(c.outcome, Case::RefusedAtSend);
      std::string got = r->read_all();
      EXPECT_EQ(c.outcome, Case::Whole) << "ended quietly after " << got.size() << " bytes";
      EXPECT_EQ(got, body_);
    } catch (const HttpFailure& e) {
      EXPECT_NE(c.outcome, Case::Whole) << e.what();
      if (c.outcome == Case::RefusedAtSend) {
        EXPECT_EQ(r, nullptr) << e.what();
      }
      EXPECT_EQ(e.reason(), HttpFailure::Reason::TooLarge) << e.what();
      EXPECT_STREQ(e.kind(), "ResponseTooLarge");
    }
  }
  // An endless header section is refused by libcurl itself, before any
  // body is read.
  EXPECT_THROW(HttpResponse::send(request_to(url("/endless-headers"))), HttpFailure);
}

// A reply whose framing contradicts itself is never data: it fails before
// the caller sees the end of its body, whether the lie is in the headers
// or in the bytes that follow them. Equal lengths given twice are one.
// `framing_url` gives the URL of the framing route for a query; `body` is
// the file it serves.
void expect_lies_refused_and_honest_framing_whole(const std::function<std::string(const std::string&)>& framing_url,
                                                  const std::string& body) {
  using Reason = HttpFailure::Reason;
  struct Case {
    std::string query;
    std::optional<Reason> reason;  // absent: the body arrives whole
  };
  const Case cases[] = {
      {"cl=full", std::nullopt},
      {"cl=full|full", std::nullopt},
      {"cl=full,%2520full", std::nullopt},
      {"cl=full&version=1.0", std::nullopt},
      {"cl=full&close=1&later=1", std::nullopt},
      {"close=1", std::nullopt},  // no length: the close ends the body
      {"te=chunked", std::nullopt},
      {"cl=full|half", Reason::Framing},
      {"cl=half|full", Reason::Framing},
      {"cl=full,half", Reason::Framing},
      {"cl=full&te=chunked", Reason::Framing},
      {"te=chunked&cl=full", Reason::Framing},
      {"cl=full&te=gzip", Reason::Framing},
      {"cl=12abc", Reason::Framing},
      {"cl=%252B300000", Reason::Framing},
      {"cl=-1", Reason::Framing},
      {"cl=", Reason::Framing},
      {"cl=0x10", Reason::Framing},
      {"cl=300%2520000", Reason::Framing},
      {"cl=99999999999999999999999", Reason::Framing},
      {"cl=half", Reason::Framing},
      {"cl=half&close=1&later=1", Reason::Framing},
      {"cl=half&version=1.0&later=1", Reason::Framing},
      {"cl=full&send=half", Reason::Incomplete},
      {"cl=full&send=half&close=1", Reason::Incomplete},
      {"cl=full&unended=1", Reason::Incomplete},
      {"unended=1", Reason::Incomplete},
      {"te=chunked&send=half", std::nullopt},  // chunked framing is honest at any length
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    HttpRequest request = request_to(framing_url(c.query));
    request.timeout = kGenerous;
    try {
      auto r = HttpResponse::send(request);
      const std::string got = r->read_all();
      EXPECT_FALSE(c.reason) << "taken as data: " << got.size() << " bytes";
      EXPECT_EQ(got, c.query.find("send=half") == std::string::npos ? body : body.substr(0, body.size() / 2));
    } catch (const HttpFailure& e) {
      ASSERT_TRUE(c.reason) << e.kind() << ": " << e.what();
      EXPECT_EQ(e.reason(), *c.reason) << e.what();
      EXPECT_STREQ(e.kind(), *c.reason == Reason::Framing ? "ProtocolError" : "IncompleteRead");
    }
  }
}

TEST_F(HttpClient, ReplyThatLiesAboutItsLengthIsAFailure) {
  expect_lies_refused_and_honest_framing_whole([](const std::string& q) { return url("/framing/" + q + "/b.bin"); },
                                               body_);
}

// The echo route answers "METHOD TARGET", the header lines and the body.
struct Echo {
  std::string request_line, headers, body;
};
Echo parse_echo(const std::string& text) {
  Echo e;
  const std::size_t eol = text.find('\n');
  const std::size_t blank = text.find("\n\n", eol);
  e.request_line = text.substr(0, eol);
  e.headers = text.substr(eol + 1, blank + 1 - (eol + 1));
  e.body = text.substr(blank + 2);
  return e;
}

// A byte source giving `text` in pieces of at most `piece` bytes.
ByteSource pieces_of(const std::string& text, std::size_t piece) {
  auto pos = std::make_shared<std::size_t>(0);
  return [text, piece, pos](char* buffer, std::size_t capacity) {
    const std::size_t n = std::min({capacity, piece, text.size() - *pos});
    std::copy_n(text.data() + *pos, n, buffer);
    *pos += n;
    return n;
  };
}

TEST_F(HttpClient, EveryMethodWithItsBody) {
  struct Case {
    std::string method;
    std::optional<HttpBody> body;
    std::string expected_body;
  };
  const Case cases[] = {
      {"GET", std::nullopt, ""},
      {"DELETE", std::nullopt, ""},
      {"PUT", HttpBody::from_bytes("put from memory"), "put from memory"},
      {"POST", HttpBody::from_bytes(std::string("a\0b\r\n", 5)), std::string("a\0b\r\n", 5)},
      {"PUT", HttpBody::from_source(body_.size(), pieces_of(body_, 777)), body_},
      {"POST", std::nullopt, ""},
      {"DELETE", HttpBody::from_bytes("gone"), "gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " with " + std::to_string(c.expected_body.size()) + " bytes");
    HttpRequest request;
    request.url = url("/echo/m");
    request.method = c.method;
    request.body = c.body;
    request.headers = {{"X-Caller", "kept"}};
    request.timeout = kGenerous;
    auto r = HttpResponse::send(request);
    ASSERT_EQ(r->status(), 200);
    Echo echo = parse_echo(r->read_all());
    EXPECT_EQ(echo.request_line, c.method + " /echo/m");
    EXPECT_EQ(echo.body, c.expected_body);
    const bool with_length = c.body || c.method == "PUT" || c.method == "POST";
    EXPECT_EQ(echo.headers.find("Content-Length: " + std::to_string(c.expected_body.size()) + "\n") !=
                  std::string::npos,
              with_length)
        << echo.headers;
    // Only Host, the length and the caller's headers go out.
    EXPECT_NE(echo.headers.find("X-Caller: kept\n"), std::string::npos) << echo.headers;
    for (const char* absent : {"Accept", "Expect", "Content-Type", "Transfer-Encoding"})
      EXPECT_EQ(echo.headers.find(absent), std::string::npos) << echo.headers;
  }
  HttpRequest head;
  head.url = url("/echo/h");
  head.method = "HEAD";
  auto r = HttpResponse::send(head);
  EXPECT_EQ(r->status(), 200);
  EXPECT_EQ(r->read_all(), "");
}

TEST_F(HttpClient, EveryStatusIsReadableBySend) {
  struct Case {
    std::string path, method;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {"/nope", "GET", 404, ""},  // the file server's own page: only the status is checked
      {"/status/404?body=no%20such%20key", "GET", 404, "no such key"},
      {"/status/500?body=boom", "POST", 500, "boom"},
      {"/status/403", "DELETE", 403, "status 403\n"},
      {"/status/204", "PUT", 204, ""},
      {"/status/201?body=made", "PUT", 201, "made"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    HttpRequest request;
    request.url = url(c.path);
    request.method = c.method;
    request.timeout = kGenerous;
    auto r = HttpResponse::send(request);
    EXPECT_EQ(r->status(), c.status);
    const std::string body = r->read_all();
    if (!c.body.empty() || c.status == 204) {
      EXPECT_EQ(body, c.body);
    }
  }
  // open() keeps refusing them before the body.
  try {
    HttpResponse::open(request_to(url("/status/500?body=boom")));
    ADD_FAILURE() << "a 500 opened";
  } catch (const HttpFailure& e) {
    EXPECT_EQ(e.reason(), HttpFailure::Reason::Status);
    EXPECT_EQ(e.status(), 500);
  }
}

TEST_F(HttpClient, RequestTargetIsSentAsGiven) {
  for (const std::string target : {"/echo/a/../b%2Fc/./d?x=%2F&y=..", "/echo//twice/%2e%2e/"}) {
    auto r = http_get(url(target));
    EXPECT_EQ(parse_echo(r->read_all()).request_line, "GET " + target);
  }
}

TEST_F(HttpClient, RedirectsUpToTheMaximum) {
  const std::string two_hops = url("/redirect?to=%2Fredirect%3Fto%3D%2Fa.txt");
  struct Case {
    std::string url;
    long max_redirects;
    long status;  // 0: the request fails
  };
  const Case cases[] = {
      {url("/redirect?to=/a.txt"), 0, 302},
      {url("/redirect?to=/a.txt&code=307"), 0, 307},
      {two_hops, 1, 0},
      {two_hops, 2, 200},
      {url("/a.txt"), 0, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " max " + std::to_string(c.max_redirects));
    HttpRequest request;
    request.url = c.url;
    request.max_redirects = c.max_redirects;
    request.timeout = kGenerous;
    if (c.status == 0) {
      EXPECT_THROW(HttpResponse::send(request), HttpFailure);
      continue;
    }
    auto r = HttpResponse::send(request);
    EXPECT_EQ(r->status(), c.status);
    if (c.status == 200) {
      EXPECT_EQ(r->read_all(), "alpha\nbeta\n");
    } else {
      EXPECT_EQ(r->header("Location"), "/a.txt");
    }
  }
  // Without following, open() sees the redirect as a status outside 2xx.
  HttpRequest request = request_to(url("/redirect?to=/a.txt"));
  request.max_redirects = 0;
  EXPECT_THROW(HttpResponse::open(request), HttpFailure);
}

// A 307 asks for the same request again: a body in memory is sent again
// whole; a pulled body cannot be, and the request fails instead of sending
// a short or empty body.
TEST_F(HttpClient, RedirectedBodyIsSentAgainOnlyFromMemory) {
  HttpRequest request = request_to(url("/redirect?to=/echo/after&code=307"));
  request.method = "PUT";
  request.timeout = kGenerous;
  request.body = HttpBody::from_bytes("twice sent");
  Echo echo = parse_echo(HttpResponse::send(request)->read_all());
  EXPECT_EQ(echo.request_line, "PUT /echo/after");
  EXPECT_EQ(echo.body, "twice sent");

  request.body = HttpBody::from_source(10, pieces_of("twice sent", 3));
  EXPECT_THROW(HttpResponse::send(request), HttpFailure);
}

// A redirect's body is never read: on a connection its server keeps open
// (ignoring "Connection: close"), the next request goes out as soon as the
// redirect's header section is in, whatever its body and framing. A client
// that waited for the close instead would end in the time-out.
TEST_F(HttpClient, RedirectOnAConnectionKeptOpenIsFollowedAtOnce) {
  for (const std::string code : {"301", "302", "303", "307", "308"}) {
    for (const std::string body : {"", "&body=moved%0A", "&body=moved%0A&frame=chunked", "&body=moved%0A&frame=none"}) {
      const std::string path = "/redirect?to=/a.txt&hold=1&code=" + code + body;
      SCOPED_TRACE(path);
      HttpRequest request = request_to(url(path));
      request.timeout = kGenerous;
      auto r = HttpResponse::open(request);
      EXPECT_EQ(r->read_all(), "alpha\nbeta\n");
      EXPECT_EQ(r->final_url(), url("/a.txt"));
    }
  }
}

// What a redirect asks of the method and the body: a 303 asks for GET (HEAD
// stays HEAD) without the body, which then need not be sent again; the
// others repeat both.
TEST_F(HttpClient, MethodAndBodyAcrossRedirects) {
  struct Case {
    std::string code, method;
    std::optional<HttpBody> body;
    std::string request_line, body_echoed;
  };
  const Case cases[] = {
      {"301", "PUT", HttpBody::from_bytes("sent twice"), "PUT /echo/after", "sent twice"},
      {"302", "POST", HttpBody::from_bytes("sent twice"), "POST /echo/after", "sent twice"},
      {"308", "DELETE", HttpBody::from_bytes("gone"), "DELETE /echo/after", "gone"},
      {"307", "POST", std::nullopt, "POST /echo/after", ""},
      {"303", "POST", HttpBody::from_bytes("form"), "GET /echo/after", ""},
      {"303", "PUT", HttpBody::from_source(10, pieces_of("twice sent", 3)), "GET /echo/after", ""},
      {"303", "DELETE", std::nullopt, "GET /echo/after", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code + " after " + c.method);
    HttpRequest request = request_to(url("/redirect?to=/echo/after&hold=1&code=" + c.code));
    request.method = c.method;
    request.body = c.body;
    request.timeout = kGenerous;
    Echo echo = parse_echo(HttpResponse::open(request)->read_all());
    EXPECT_EQ(echo.request_line, c.request_line);
    EXPECT_EQ(echo.body, c.body_echoed);
    const bool with_length = c.request_line.rfind("GET", 0) != 0;
    EXPECT_EQ(echo.headers.find("Content-Length:") != std::string::npos, with_length) << echo.headers;
  }
  HttpRequest head = request_to(url("/redirect?to=/a.txt&hold=1&code=303"));
  head.method = "HEAD";
  head.timeout = kGenerous;
  auto r = HttpResponse::open(head);
  EXPECT_EQ(r->header("Content-Length"), "11");
  EXPECT_EQ(r->read_all(), "");
}

// A Location resolves against the URL asked, as a browser resolves it,
// except that dot segments stay as given, like those of the URL asked.
TEST_F(HttpClient, LocationResolvesAgainstTheUrlAsked) {
  const std::string origin = "127.0.0.1:" + std::to_string(server_->port());
  struct Case {
    std::string path, request_line;
  };
  const Case cases[] = {
      {"/redirect?to=echo/q%3Fx%3D1", "GET /echo/q?x=1"},
      {"/redirect/a/b?to=../../echo/q", "GET /echo/q"},
      {"/redirect/a?to=/echo/q", "GET /echo/q"},
      {"/redirect?to=//" + origin + "/echo/q", "GET /echo/q"},
      {"/redirect?to=http://" + origin + "/echo/q", "GET /echo/q"},
      {"/redirect?to=/echo/a/../b/./c", "GET /echo/a/../b/./c"},
      {"/redirect?to=/echo/with%20space", "GET /echo/with%20space"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HttpRequest request = request_to(url(c.path));
    request.timeout = kGenerous;
    auto r = HttpResponse::open(request);
    EXPECT_EQ(parse_echo(r->read_all()).request_line, c.request_line);
    EXPECT_EQ(r->final_url(), "http://" + origin + c.request_line.substr(4));
  }
  HttpRequest nowhere = request_to(url("/redirect?to=http://%5B::1"));
  nowhere.timeout = kGenerous;
  try {
    HttpResponse::send(nowhere);
    ADD_FAILURE() << "followed a Location that is no URL";
  } catch (const HttpFailure& e) {
    EXPECT_EQ(e.reason(), HttpFailure::Reason::Connection) << e.what();
    EXPECT_NE(std::string(e.what()).find("Location is no URL"), std::string::npos) << e.what();
  }
}

// The caller's Authorization, Cookie and Host headers, and the user and
// password of the URL, go along to redirects of the same origin (scheme,
// host and port) only; the other headers go everywhere.
TEST_F(HttpClient, CredentialsFollowOnlyToTheirOrigin) {
  ScratchDir other_dir;
  LoopbackHttpServer other(other_dir.path());
  ASSERT_TRUE(other.running());
  const std::string own = "http://u:pw@127.0.0.1:" + std::to_string(server_->port());
  const HttpHeaders headers{{"Authorization", "Bearer t"}, {"Cookie", "c=1"}, {"X-Other", "kept"}};
  struct Case {
    std::string url;
    bool same_origin;
  };
  const Case cases[] = {
      {url("/redirect?to=/echo-headers"), true},
      {url("/redirect?to=/redirect%3Fto%3D/echo-headers"), true},
      {url("/redirect?to=" + other.url("/echo-headers")), false},
      {url("/redirect?to=" + other.url("/redirect?to=" + url("/echo-headers"))), true},  // back to the first
      {own + "/redirect?to=" + other.url("/echo-headers"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    HttpRequest request = request_to(c.url);
    request.headers = headers;
    request.timeout = kGenerous;
    const std::string sent = HttpResponse::open(request)->read_all();
    EXPECT_NE(sent.find("X-Other: kept\n"), std::string::npos) << sent;
    for (const char* credential : {"Authorization: Bearer t\n", "Cookie: c=1\n"})
      EXPECT_EQ(sent.find(credential) != std::string::npos, c.same_origin) << sent;
    EXPECT_EQ(sent.find("Basic"), std::string::npos) << sent;
  }
  HttpRequest host = request_to(url("/redirect?to=" + other.url("/echo-headers")));
  host.headers = {{"Host", "127.0.0.1:" + std::to_string(server_->port())}};
  const std::string sent = HttpResponse::open(host)->read_all();
  EXPECT_NE(sent.find("Host: 127.0.0.1:" + std::to_string(other.port()) + "\n"), std::string::npos) << sent;
}

TEST_F(HttpClient, RefusedRequestsSendNothing) {
  auto with = [&](auto change) {
    HttpRequest r = request_to(url("/echo/x"));
    change(r);
    return r;
  };
  const HttpRequest refused[] = {
      with([](HttpRequest& r) { r.headers = {{"X-Bad", "a\r\nInjected: 1"}}; }),
      with([](HttpRequest& r) { r.headers = {{"X-Bad", "a\nb"}}; }),
      with([](HttpRequest& r) { r.headers = {{"X-Bad", std::string("a\0b", 3)}}; }),
      with([](HttpRequest& r) { r.headers = {{"X-Bad\r\nInjected", "1"}}; }),
      with([](HttpRequest& r) { r.headers = {{"Bad:Name", "1"}}; }),
      with([](HttpRequest& r) { r.method = "GET /other HTTP/1.1\r\n"; }),
      with([](HttpRequest& r) { r.method = "P T"; }),
      with([](HttpRequest& r) {
        r.method = "HEAD";
        r.body = HttpBody::from_bytes("x");
      }),
      with([](HttpRequest& r) { r.max_redirects = -1; }),
      with([](HttpRequest& r) { r.url = "127.0.0.1/x"; }),
  };
  for (const auto& r : refused) EXPECT_THROW(HttpResponse::send(r), InvalidValue);
}

TEST_F(HttpClient, BodySourceFailuresEndTheRequest) {
  HttpRequest early = request_to(url("/echo/x"));
  early.method = "PUT";
  early.timeout = kGenerous;
  early.body = HttpBody::from_source(100, pieces_of("only ten b", 4));
  EXPECT_THROW(HttpResponse::send(early), EndOfData);

  HttpRequest throwing = early;
  throwing.body = HttpBody::from_source(100, [](char*, std::size_t) -> std::size_t {
    throw OSError("read error on the source");
  });
  EXPECT_THROW(HttpResponse::send(throwing), OSError);
}

TEST_F(HttpClient, SlowBodyArrivesWhole) {
  auto r = http_get(url("/slow/a.txt?pieces=3&gap=0.1"), {}, kGenerous);
  EXPECT_EQ(r->read_all(), "alpha\nbeta\n");
}

TEST(HttpClientTls, SelfSignedCertificateIsRefused) {
  ScratchDir dir;
  const std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
  const auto made = run_program({"/usr/bin/env", "openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                                 "1", "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert});
  // openssl is installed by the bootstrap: failing to make the certificate is a failure, not a skip.
  ASSERT_EQ(made.status, 0) << "openssl cannot make a test certificate: " << made.err;
  dir.write("a.txt", "secret\n");
  LoopbackHttpServer server(dir.path(), cert, key);
  ASSERT_TRUE(server.running());
  try {
    http_get(server.url("/a.txt", true), {}, kGenerous);
    ADD_FAILURE() << "an unverifiable certificate was accepted";
  } catch (const HttpFailure& e) {
    EXPECT_EQ(e.reason(), HttpFailure::Reason::Tls) << e.what();
    EXPECT_STREQ(e.kind(), "SSLError");
  }
}

// A private certificate authority named by SSL_CERT_FILE is trusted, as
// OpenSSL's own tools trust it; without it, its server is not.
TEST(HttpClientTls, AuthorityNamedBySslCertFileIsTrusted) {
  ScratchDir dir;
  const auto certificates = testing_support::make_test_certificates(dir.path());
  dir.write("a.txt", "secret\n");
  LoopbackHttpServer server(dir.path(), certificates.certificate, certificates.key);
  ASSERT_TRUE(server.running());
  {
    ScopedEnvironment trusting({{"SSL_CERT_FILE", certificates.authority}});
    EXPECT_EQ(http_get(server.url("/a.txt", true), {}, kGenerous)->read_all(), "secret\n");
  }
  ScopedEnvironment platform({{"SSL_CERT_FILE", std::nullopt}});
  try {
    http_get(server.url("/a.txt", true), {}, kGenerous);
    ADD_FAILURE() << "a certificate of an authority nobody named was accepted";
  } catch (const HttpFailure& e) {
    EXPECT_EQ(e.reason(), HttpFailure::Reason::Tls) << e.what();
  }
}

// Through a proxy that tunnels (CONNECT) to a TLS origin: the status,
// headers and framing judged are the origin's, exactly as without the
// proxy, and every request went through the tunnel.
class HttpClientThroughProxy : public HttpClient {
 protected:
  static void SetUpTestSuite() {
    HttpClient::SetUpTestSuite();
    certificates_dir_ = new ScratchDir;
    const auto certificates = testing_support::make_test_certificates(certificates_dir_->path());
    authority_ = certificates.authority;
    origin_ = new LoopbackHttpServer(dir_->path(), certificates.certificate, certificates.key);
  }
  static void TearDownTestSuite() {
    delete origin_;
    delete certificates_dir_;
    HttpClient::TearDownTestSuite();
  }
  void SetUp() override {
    HttpClient::SetUp();
    ASSERT_TRUE(origin_->running()) << "python3 TLS loopback server did not start";
  }
  static std::string origin_url(const std::string& path) { return origin_->url(path, true); }
  // Each request line a proxy received is a CONNECT to the origin, and
  // there was at least one.
  static void expect_only_tunnels(const LoopbackProxy& proxy) {
    const auto requests = proxy.requests();
    EXPECT_FALSE(requests.empty());
    for (const auto& line : requests)
      EXPECT_EQ(line, "CONNECT 127.0.0.1:" + std::to_string(origin_->port()) + " HTTP/1.1");
  }

  static ScratchDir* certificates_dir_;
  static std::string authority_;
  static LoopbackHttpServer* origin_;
};
ScratchDir* HttpClientThroughProxy::certificates_dir_ = nullptr;
std::string HttpClientThroughProxy::authority_;
LoopbackHttpServer* HttpClientThroughProxy::origin_ = nullptr;

TEST_F(HttpClientThroughProxy, OriginsFramingIsJudgedAsWithoutTheProxy) {
  LoopbackProxy proxy;
  ASSERT_TRUE(proxy.running());
  ScopedEnvironment through(proxy.environment(authority_));
  expect_lies_refused_and_honest_framing_whole(
      [](const std::string& q) { return origin_url("/framing/" + q + "/b.bin"); }, body_);
  expect_only_tunnels(proxy);
}

TEST_F(HttpClientThroughProxy, OriginsStatusRangeAndRedirectsComeThrough) {
  LoopbackProxy proxy;
  ASSERT_TRUE(proxy.running());
  ScopedEnvironment through(proxy.environment(authority_));
  auto range = http_get_range(origin_url("/b.bin"), 10, 19, {}, kGenerous);
  EXPECT_EQ(range->status(), 206);
  EXPECT_EQ(range->header("Content-Range"), "bytes 10-19/300000");
  EXPECT_EQ(range->read_all(), body_.substr(10, 10));

  HttpRequest missing = request_to(origin_url("/status/404?body=no%20such%20key"));
  missing.timeout = kGenerous;
  auto r = HttpResponse::send(missing);
  EXPECT_EQ(r->status(), 404);
  EXPECT_EQ(r->read_all(), "no such key");
  try {
    http_get(origin_url("/nope"), {}, kGenerous);
    ADD_FAILURE() << "a 404 opened";
  } catch (const HttpFailure& e) {
    EXPECT_EQ(e.reason(), HttpFailure::Reason::Status) << e.what();
    EXPECT_EQ(e.status(), 404);
  }

  auto moved = http_get(origin_url("/redirect?to=/a.txt&hold=1&body=moved"), {}, kGenerous);
  EXPECT_EQ(moved->read_all(), "alpha\nbeta\n");
  EXPECT_EQ(moved->final_url(), origin_url("/a.txt"));
  expect_only_tunnels(proxy);
  EXPECT_EQ(proxy.requests().size(), 5u);
}

// A proxy that refuses the tunnel fails the request; its status is never
// taken for the origin's.
TEST_F(HttpClientThroughProxy, RefusedTunnelIsAFailureNotAnAnswer) {
  for (const int refusal : {407, 403, 502}) {
    SCOPED_TRACE(refusal);
    LoopbackProxy proxy(refusal);
    ASSERT_TRUE(proxy.running());
    ScopedEnvironment through(proxy.environment(authority_));
    try {
      HttpResponse::send(request_to(origin_url("/a.txt")));
      ADD_FAILURE() << "the proxy's refusal was taken as a response";
    } catch (const HttpFailure& e) {
      EXPECT_EQ(e.reason(), HttpFailure::Reason::Connection) << e.what();
      EXPECT_EQ(e.status(), 0);
      EXPECT_NE(std::string(e.what()).find(std::to_string(refusal)), std::string::npos) << e.what();
    }
    expect_only_tunnels(proxy);
  }
}

// An http:// URL goes through the proxy as a plain request, its reply the
// origin's as it stands.
TEST_F(HttpClientThroughProxy, PlainProxyCarriesHttpUrls) {
  LoopbackProxy proxy;
  ASSERT_TRUE(proxy.running());
  ScopedEnvironment through(proxy.environment());
  EXPECT_EQ(http_get(url("/a.txt"), {}, kGenerous)->read_all(), "alpha\nbeta\n");
  HttpRequest missing = request_to(url("/nope"));
  missing.timeout = kGenerous;
  EXPECT_EQ(HttpResponse::send(missing)->status(), 404);
  HttpRequest lying = request_to(url("/framing/cl=half&close=1&later=1/b.bin"));
  lying.timeout = kGenerous;
  EXPECT_THROW(HttpResponse::send(lying)->read_all(), HttpFailure);
  const std::string origin = "http://127.0.0.1:" + std::to_string(server_->port());
  EXPECT_EQ(proxy.requests(),
            (std::vector<std::string>{"GET " + origin + "/a.txt HTTP/1.1", "GET " + origin + "/nope HTTP/1.1",
                                      "GET " + origin + "/framing/cl=half&close=1&later=1/b.bin HTTP/1.1"}));
}

}  // namespace
}  // namespace qel
