#include "reports/rfc3161_timestamp.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/printed_forms.h"
#include "container/sha256.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace qel::reports {
namespace {

TEST(TimestampRequest, FixedBytesAroundTheDigest) {
  const std::string digest = sha256("");
  const std::string tsq = _build_tsq(digest);
  ASSERT_EQ(tsq.size(), 59u);
  EXPECT_EQ(to_hex(tsq.substr(0, 24)), "30390201013031300d060960864801650304020105000420");
  EXPECT_EQ(tsq.substr(24, 32), digest);
  EXPECT_EQ(to_hex(tsq.substr(56)), "0101ff");
  EXPECT_THROW(_build_tsq(digest.substr(1)), InvalidValue);
  EXPECT_THROW(_build_tsq(digest + "x"), InvalidValue);
}

TEST(TimestampRequest, EqualsTheRequestOpensslWrites) {
  testing_support::ScratchDir d;
  const std::string digest = sha256("qel");
  const auto openssl =
      testing_support::run_program({"/usr/bin/env", "openssl", "ts", "-query", "-digest", to_hex(digest), "-sha256",
                                    "-cert", "-no_nonce", "-out", d.file("q.tsq")});
  ASSERT_EQ(openssl.status, 0) << openssl.err;
  EXPECT_EQ(read_file(d.file("q.tsq")), _build_tsq(digest));
}

TEST(TimestampReply, SanityTestInItsOrder) {
  const std::string digest(32, '\xab');
  const std::string granted = std::string("\x30\x82\x01\x00\x30\x03\x02\x01\x00", 9);
  struct Case { const char* what; std::string reply; bool ok; };
  const Case cases[] = {
      {"granted, long, digest inside", granted + digest + std::string(200, 'x'), true},
      {"exactly 200 bytes", (granted + digest + std::string(200, 'x')).substr(0, 200), false},
      {"not DER", "\x31" + (granted + digest + std::string(200, 'x')).substr(1), false},
      {"digest missing", granted + std::string(232, 'x'), false},
      {"status rejection", std::string("\x30\x82\x01\x00\x30\x03\x02\x01\x02", 9) + digest + std::string(200, 'x'), false},
      {"granted too late", std::string(12, '\x30') + "\x02\x01" + std::string(1, '\0') + digest + std::string(200, 'x'),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(timestamp_reply_sane(c.reply, digest), c.ok) << c.what;
}

TEST(TimestampRequest, BadRootHashIsAnErrorAndWritesNothing) {
  testing_support::ScratchDir d;
  const testing_support::ClosedLoopbackPort nobody;  // never asked
  for (const char* bad : {"xyz", "abc", "00"}) {
    EXPECT_THROW(rfc3161_timestamp(bad, d.file("t.tsr"), nobody.url("/tsr")), InvalidValue) << bad;
    EXPECT_FALSE(path_exists(d.file("t.tsr")));
  }
}

// The exchange against the loopback server: what is sent, and that a failed
// exchange writes no token while a complete reply is always written.
TEST(TimestampExchange, PostsTheRequestAndKeepsWholeRepliesOnly) {
  testing_support::ScratchDir root, d;
  root.write("reply.bin", std::string(4000, 'r'));
  testing_support::LoopbackHttpServer server(root.path());
  ASSERT_TRUE(server.running());
  const std::string root_hash = to_hex(sha256("table"));

  TimestampResult echoed = rfc3161_timestamp(root_hash, d.file("echo.tsr"), server.url("/echo/tsr"));
  const std::string sent = read_file(d.file("echo.tsr"));
  EXPECT_EQ(echoed.length, sent.size());
  EXPECT_FALSE(echoed.ok);  // an echo is no time-stamp response
  EXPECT_TRUE(sent.starts_with("POST /echo/tsr\n")) << sent;
  EXPECT_NE(sent.find("Content-Type: application/timestamp-query\n"), std::string::npos) << sent;
  EXPECT_NE(sent.find("Content-Length: 59\n"), std::string::npos) << sent;
  EXPECT_TRUE(sent.ends_with("\n\n" + _build_tsq(from_hex(root_hash)))) << sent;

  testing_support::ClosedLoopbackPort closed;
  // Only the case about the time-out has a short one (its server never
  // answers); the others have one no slow machine comes near, so that each
  // fails for its own reason (the rest of a reply sent in two parts comes
  // 0.3 s after the first).
  const std::chrono::milliseconds generous = testing_support::kGenerousWait, short_wait = std::chrono::seconds(1);
  struct Case {
    const char* what;
    std::string url;
    const char* kind;
    std::chrono::milliseconds timeout;
  };
  const Case failures[] = {
      {"error status", server.url("/status/500"), "HTTPError", generous},
      {"reply cut short", server.url("/truncated/reply.bin"), "IncompleteRead", generous},
      {"two lengths", server.url("/framing/cl=full|half/reply.bin"), "ProtocolError", generous},
      {"longer than its length", server.url("/framing/cl=half&close=1&later=1/reply.bin"), "ProtocolError", generous},
      {"no answer in time", server.url("/silent"), "TimeoutError", short_wait},
      {"nobody listening", closed.url("/tsr"), "URLError", generous},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.what);
    try {
      rfc3161_timestamp(root_hash, d.file("t.tsr"), c.url, c.timeout);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_STREQ(e.kind(), c.kind) << e.what();
    }
    EXPECT_FALSE(path_exists(d.file("t.tsr")));
  }
}

// A redirect on a connection its server keeps open is followed as soon as
// its header section is in (waiting for the close would end in the time-out
// instead): the query is posted again, whole, where it points.
TEST(TimestampExchange, RedirectOnAConnectionKeptOpenIsFollowedAtOnce) {
  testing_support::ScratchDir root, d;
  testing_support::LoopbackHttpServer server(root.path());
  ASSERT_TRUE(server.running());
  const std::string root_hash = to_hex(sha256("table"));
  for (const std::string code : {"301", "302", "307", "308"}) {
    SCOPED_TRACE(code);
    rfc3161_timestamp(root_hash, d.file("moved.tsr"),
                      server.url("/redirect?to=/echo/tsr&hold=1&body=moved&code=" + code));
    const std::string sent = read_file(d.file("moved.tsr"));
    EXPECT_TRUE(sent.starts_with("POST /echo/tsr\n")) << sent;
    EXPECT_TRUE(sent.ends_with("\n\n" + _build_tsq(from_hex(root_hash)))) << sent;
  }
}

}  // namespace
}  // namespace qel::reports
