// The HTTP client against a real loopback server: bodies, headers sent and
// received, ranges, redirects, and every way a request or a body can fail.
#include "common/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "tests/support/loopback_http_server.h"
#include "tests/support/scratch_dir.h"

namespace qel {
namespace {

using testing_support::LoopbackHttpServer;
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

// Cases that are not about time-outs get a time-out only long enough to end
// a broken run; a slow machine never turns them into a time-out.
constexpr auto kGenerous = 120s;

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

TEST_F(HttpClient, BodyCutShortOrStalledIsAnErrorNotAnEnd) {
  struct Case {
    std::string path;
    HttpFailure::Reason reason;
    std::chrono::milliseconds timeout;
  };
  const Case cases[] = {
      {"/truncated/b.bin", HttpFailure::Reason::Incomplete, kGenerous},
      {"/truncated-chunked/b.bin", HttpFailure::Reason::Incomplete, kGenerous},
      {"/stall/b.bin", HttpFailure::Reason::Timeout, 1s},
  };
  for (const auto& c : cases) {
    auto r = http_get(url(c.path), {}, c.timeout);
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
TEST_F(HttpClient, ReplyThatLiesAboutItsLengthIsAFailure) {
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
    HttpRequest request = request_to(url("/framing/" + c.query + "/b.bin"));
    request.timeout = kGenerous;
    try {
      auto r = HttpResponse::send(request);
      const std::string got = r->read_all();
      EXPECT_FALSE(c.reason) << "taken as data: " << got.size() << " bytes";
      EXPECT_EQ(got, c.query.find("send=half") == std::string::npos ? body_ : body_.substr(0, body_.size() / 2));
    } catch (const HttpFailure& e) {
      ASSERT_TRUE(c.reason) << e.kind() << ": " << e.what();
      EXPECT_EQ(e.reason(), *c.reason) << e.what();
      EXPECT_STREQ(e.kind(), *c.reason == Reason::Framing ? "ProtocolError" : "IncompleteRead");
    }
  }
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
  const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout '" + key +
                           "' -out '" + cert + "' >/dev/null 2>&1";
  // openssl is installed by the bootstrap: failing to make the certificate is a failure, not a skip.
  ASSERT_EQ(std::system(make.c_str()), 0) << "openssl cannot make a test certificate";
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

}  // namespace
}  // namespace qel
