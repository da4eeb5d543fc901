// The HTTP client against a real loopback server: bodies, headers sent and
// received, ranges, redirects, and every way a request or a body can fail.
#include "common/http_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "common/tests/loopback_http_server.h"
#include "tests/support/scratch_dir.h"

namespace qel {
namespace {

using testing_support::LoopbackHttpServer;
using testing_support::ScratchDir;
using namespace std::chrono_literals;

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
                               "\nUser-Agent: qel-fetch/1.0\nAccept-Encoding: identity\n\n");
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

TEST_F(HttpClient, FailuresToOpenAreTyped) {
  using Reason = HttpFailure::Reason;
  const int closed = testing_support::closed_loopback_port();
  struct Case {
    std::string url;
    Reason reason;
    std::string kind, text_part;
  };
  const Case cases[] = {
      {url("/nope"), Reason::Status, "HTTPError", "HTTP Error 404: File not found"},
      {url("/redirect?to=file:///etc/passwd"), Reason::Connection, "URLError", "file"},
      {url("/loop"), Reason::Connection, "URLError", "redirects"},
      {"http://127.0.0.1:" + std::to_string(closed) + "/x", Reason::Connection, "URLError", ""},
      {"ftp://127.0.0.1/x", Reason::Connection, "URLError", "unsupported URL scheme 'ftp'"},
      {"file:///etc/passwd", Reason::Connection, "URLError", "unsupported URL scheme 'file'"},
      {url("/silent"), Reason::Timeout, "TimeoutError", "1.0 s"},
  };
  for (const auto& c : cases) {
    try {
      http_get(c.url, {}, 1s);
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
  };
  const Case cases[] = {
      {"/truncated/b.bin", HttpFailure::Reason::Incomplete},
      {"/truncated-chunked/b.bin", HttpFailure::Reason::Incomplete},
      {"/stall/b.bin", HttpFailure::Reason::Timeout},
  };
  for (const auto& c : cases) {
    auto r = http_get(url(c.path), {}, 1s);
    try {
      std::string got = r->read_all();
      ADD_FAILURE() << c.path << " ended quietly after " << got.size() << " bytes";
    } catch (const HttpFailure& e) {
      EXPECT_EQ(e.reason(), c.reason) << c.path << ": " << e.kind() << ": " << e.what();
    }
  }
}

TEST(HttpClientTls, SelfSignedCertificateIsRefused) {
  ScratchDir dir;
  const std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
  const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout '" + key +
                           "' -out '" + cert + "' >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "openssl cannot make a test certificate";
  dir.write("a.txt", "secret\n");
  LoopbackHttpServer server(dir.path(), cert, key);
  ASSERT_TRUE(server.running());
  try {
    http_get(server.url("/a.txt", true), {}, 5s);
    ADD_FAILURE() << "an unverifiable certificate was accepted";
  } catch (const HttpFailure& e) {
    EXPECT_EQ(e.reason(), HttpFailure::Reason::Tls) << e.what();
    EXPECT_STREQ(e.kind(), "SSLError");
  }
}

}  // namespace
}  // namespace qel
