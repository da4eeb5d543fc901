// The remote reader against a real loopback HTTP server: opening in as few
// requests as the header needs, one request per block, per-query counters,
// the damaged-table failures, replies that do not answer the range asked
// for, and the qelremote program.
#include "readers/remote_qel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "common/errors.h"
#include "common/printed_forms.h"
#include "readers/qel_reader.h"
#include "readers/tests/container_fixtures.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/loopback_proxy.h"
#include "tests/support/run_program.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/test_certificates.h"

namespace qel {
namespace {

using readers_testing::make_container;
using readers_testing::table_entry;
using readers_testing::zoned_streams;
using testing_support::LoopbackHttpServer;
using testing_support::ScratchDir;

std::string csv_rows(int n) {
  std::string csv = "id,ts,name\n";
  for (int i = 0; i < n; ++i) csv += std::to_string(i) + "," + std::to_string(1000 + 7 * i) + ",n" + std::to_string(i % 13) + "\n";
  return csv;
}

class Remote : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    make_container(*dir_, "qcolumnar", csv_rows(200), 20, "s.qel");
    server_ = new LoopbackHttpServer(dir_->path());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  void SetUp() override { ASSERT_TRUE(server_->running()) << "python3 loopback server did not start"; }
  static std::string url(const std::string& name) { return server_->url("/" + name); }
  static std::string file(const std::string& name) { return dir_->file(name); }
  // A stream table written by hand: MAGIC, codec byte, count, entries, then
  // 36 bytes where the integrity trailer would be (the header walk asks for
  // a few bytes beyond each entry's start).
  static std::string table(const std::string& name, std::uint64_t count, const std::string& entries, int codec = 7) {
    dir_->write(name, MAGIC + std::string(1, static_cast<char>(codec)) + encode_varint(count) + entries +
                          std::string(INTEG_LEN, 't'));
    return url(name);
  }
  // Each way a range reply lies about its length, at the URLs `url_of`
  // gives for the server's paths: the open or the query fails with the HTTP
  // failure; the program prints one line and no row.
  static void expect_lying_ranges_fail(const std::function<std::string(const std::string&)>& url_of) {
    const std::string prog = std::string(QEL_TEST_BINARY_DIR) + "/bin/qelremote";
    const struct {
      std::string mode;
      HttpFailure::Reason reason;
      std::string kind;
    } cases[] = {
        {"lengths", HttpFailure::Reason::Framing, "ProtocolError"},
        {"overrun", HttpFailure::Reason::Framing, "ProtocolError"},
        {"chunked", HttpFailure::Reason::Framing, "ProtocolError"},
        {"cut", HttpFailure::Reason::Incomplete, "IncompleteRead"},
    };
    for (const auto& c : cases) {
      for (const std::string from : {"0", "1"}) {
        const std::string lying = url_of("/ranges/s.qel?mode=" + c.mode + "&from=" + from);
        SCOPED_TRACE(lying);
        try {
          RemoteQEL r(lying);
          EXPECT_EQ(from, "1") << "opened";
          const QueryResult got = r.query({{QueryValue(0), QueryValue::array({10, nullptr})}});
          ADD_FAILURE() << "answered " << got.rows.size() << " rows";
        } catch (const HttpFailure& e) {
          EXPECT_EQ(e.reason(), c.reason) << e.what();
        }
        const auto run = testing_support::run_program({prog, lying, R"({"0":[10,null]})"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind(c.kind + ": ", 0), 0u) << run.err;
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
      }
    }
  }
  static std::string stored(const std::string& name, const std::string& payload) {
    return table_entry(name, B_STORED, payload.size(), payload);
  }

  static ScratchDir* dir_;
  static LoopbackHttpServer* server_;
};
ScratchDir* Remote::dir_ = nullptr;
LoopbackHttpServer* Remote::server_ = nullptr;

TEST_F(Remote, OpensInOneRequestAndFetchesOneRequestPerBlock) {
  RemoteQEL r(url("s.qel"));
  const std::uint64_t size = std::filesystem::file_size(file("s.qel"));
  ASSERT_LT(size, HEADER_REQUEST_BYTES);
  EXPECT_EQ(r.http_requests(), 1u);
  EXPECT_EQ(r.http_bytes(), size);  // the whole small file came in the first reply
  EXPECT_EQ(r.file_size(), size);
  EXPECT_EQ(r.schema().dump(), R"({"rows":201,"structured":201,"columns":3,"row_groups":11,"row_group":20})");

  QELReader local(file("s.qel"));
  const Where where{{QueryValue(1), QueryValue::array({1500, 1600})}};
  const Select select = std::vector<QueryValue>{2, 0};
  const QueryResult got = r.query(where, select);
  const QueryResult want = local.scan(where, select);
  EXPECT_EQ(got.rows, want.rows);
  EXPECT_FALSE(got.rows.empty());
  EXPECT_EQ(got.stats["http_requests"], got.stats["blocks_read"]);
  EXPECT_EQ(got.stats["http_bytes_fetched"], got.stats["bytes_read"]);
  EXPECT_EQ(got.stats["file_bytes"], size);
  EXPECT_EQ(got.stats["matched"], want.stats["matched"]);

  // Running totals keep every fetch; each query reports only its own.
  const std::uint64_t before = r.http_requests();
  const QueryResult second = r.query({{QueryValue(0), QueryValue::array({"=", 3})}});
  EXPECT_EQ(second.rows, (std::vector<Row>{{"3", "1021", "n3"}}));
  EXPECT_EQ(r.http_requests(), before + second.stats["http_requests"].get<std::uint64_t>());
  EXPECT_EQ(r.http_bytes(), size + got.stats["http_bytes_fetched"].get<std::uint64_t>() +
                                second.stats["http_bytes_fetched"].get<std::uint64_t>());
  // A zero-length range costs no request.
  EXPECT_EQ(r._fetch(10, 0), "");
  EXPECT_EQ(r.http_requests(), before + second.stats["http_requests"].get<std::uint64_t>());
}

TEST_F(Remote, HeaderGrowthAsksForTheShortfallOrAtLeastAChunk) {
  // A large first stream, then meta, index and blocks. With a 128-byte first
  // chunk the large payload ends far beyond it: one request of exactly the
  // shortfall. The next entry needs 20 bytes more: one request of a chunk,
  // which holds the rest of the header.
  const StreamMap s = zoned_streams(T_INT, {{ZoneValue{1L}, ZoneValue{5L}}});
  const std::string extra = stored("extra", std::string(1000, 'b'));
  const std::string rest = stored("meta", s.get_or_empty("meta")) + stored("index", s.get_or_empty("index"));
  const std::string blocks = s.get_or_empty("blocks");
  ASSERT_LT(rest.size() + 20, 128u);
  const std::string u = table("grow.qel", 4, extra + rest + stored("blocks", blocks) + std::string(300, 'p'));
  const std::uint64_t end_of_extra = 6 + extra.size();
  RemoteQEL r(u, {}, 128);
  EXPECT_EQ(r.http_requests(), 3u);
  EXPECT_EQ(r.http_bytes(), end_of_extra + 128);
  EXPECT_EQ(r.streams().get_or_empty("extra"), std::string(1000, 'b'));
  EXPECT_EQ(r.blocks_offset(), end_of_extra + rest.size() + 1 + 6 + 1 + encode_varint(blocks.size()).size());
  EXPECT_EQ(r.query().rows, (std::vector<Row>{{"7"}, {"8"}}));
}

TEST_F(Remote, StreamCountsAndMissingStreams) {
  const StreamMap s = zoned_streams(T_INT, {{ZoneValue{1L}, ZoneValue{5L}}});
  const std::string needed = stored("meta", s.get_or_empty("meta")) + stored("index", s.get_or_empty("index")) +
                             stored("blocks", s.get_or_empty("blocks"));
  auto with_extras = [&](int extras) {
    std::string e;
    for (int i = 0; i < extras; ++i) e += stored("x" + std::to_string(i), "v");
    return e;
  };
  EXPECT_EQ(RemoteQEL(table("n64.qel", 64, with_extras(61) + needed)).streams().size(), 63u);
  const struct {
    const char* name;
    std::uint64_t count;
    std::string entries;
    std::string message;
  } cases[] = {
      {"65 streams", 65, with_extras(62) + needed, "bad stream count"},
      {"no streams", 0, "", "not a queryable container (missing meta/index/blocks)"},
      {"no blocks", 2, stored("meta", s.get_or_empty("meta")) + stored("index", s.get_or_empty("index")),
       "not a queryable container (missing meta/index/blocks)"},
      {"no index", 2, stored("meta", s.get_or_empty("meta")) + stored("blocks", "b"),
       "not a queryable container (missing meta/index/blocks)"},

      // Lengths whose sum passes 2^64.
      {"huge name length", 1, encode_varint(UINT64_MAX) + std::string(30, 'n'), "truncated container"},
      {"huge payload length", 2, stored("meta", s.get_or_empty("meta")) + "\x05index\x02" + encode_varint(UINT64_MAX),
       "truncated container"},
  };
  for (const auto& c : cases) {
    try {
      RemoteQEL r(table("c.qel", c.count, c.entries));
      ADD_FAILURE() << c.name << " opened";
    } catch (const QELError& e) {
      EXPECT_EQ(e.what(), c.message) << c.name;
    }
  }
  // A file smaller than a chunk whose walk needs bytes past its end: the
  // first reply stated the total, so no request goes beyond it.
  dir_->write("cut.qel", MAGIC + '\x07' + '\x03' + stored("meta", s.get_or_empty("meta")));
  try {
    RemoteQEL r(url("cut.qel"));
    ADD_FAILURE();
  } catch (const QELError& e) {
    EXPECT_STREQ(e.what(), "truncated container");
  }
}

TEST_F(Remote, FilesThatAreNotQueryableContainers) {
  dir_->write("plain.csv", "id,ts\n1,2\n");
  dir_->write("magic.qel", MAGIC);
  dir_->write("other.qel", MAGIC + '\x06' + pack(StreamMap{}).body);
  const struct {
    std::string name;
    std::string message;
  } refused[] = {
      {"plain.csv", url("plain.csv") + ": not an QEL file"},
      {"other.qel", url("other.qel") + ": codec 6 is not queryable (qcolumnar/qjson only)"},
  };
  for (const auto& c : refused) {
    try {
      RemoteQEL r(url(c.name));
      ADD_FAILURE() << c.name;
    } catch (const QELError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  EXPECT_THROW(RemoteQEL(url("magic.qel")), IndexLookup);
  EXPECT_THROW(RemoteQEL(table("u.qel", 1, table_entry("m\xff", B_STORED, 1, "x") + std::string(40, '\0'))),
               TextDecodingError);
  try {
    RemoteQEL r(url("missing.qel"));
    ADD_FAILURE();
  } catch (const HttpFailure& e) {
    EXPECT_EQ(e.reason(), HttpFailure::Reason::Status);
    EXPECT_EQ(e.status(), 404);
  }
}

TEST_F(Remote, FailedBlockFetchEndsTheQueryAndCountsNothing) {
  make_container(*dir_, "qcolumnar", csv_rows(50), 10, "gone.qel");
  RemoteQEL r(url("gone.qel"));
  const std::uint64_t bytes = r.http_bytes(), requests = r.http_requests();
  std::filesystem::remove(file("gone.qel"));
  EXPECT_THROW(r.query(), HttpFailure);
  EXPECT_EQ(r.http_bytes(), bytes);
  EXPECT_EQ(r.http_requests(), requests);
}

// A range reply that lies about its length, in the header fetch (from 0) or
// a block fetch (from 1), ends the open or the query with the HTTP failure;
// the program prints one line and no row.
TEST_F(Remote, RepliesThatLieAboutTheirLengthFail) {
  expect_lying_ranges_fail([](const std::string& path) { return server_->url(path); });
}

// Behind a proxy (https_proxy: a tunnel to a TLS server of an authority the
// run trusts through SSL_CERT_FILE), every reply judged is the server's own:
// the program answers exactly as it does without the proxy, one 206 per
// block, and the lies fail the same way.
TEST_F(Remote, ThroughAProxyEachRangeReplyIsTheServers) {
  ScratchDir certificates_dir;
  const auto certificates = testing_support::make_test_certificates(certificates_dir.path());
  LoopbackHttpServer origin(dir_->path(), certificates.certificate, certificates.key);
  ASSERT_TRUE(origin.running());
  testing_support::LoopbackProxy proxy;
  ASSERT_TRUE(proxy.running());
  const std::string prog = std::string(QEL_TEST_BINARY_DIR) + "/bin/qelremote";
  const std::string where = R"({"0":[10,null]})";
  const auto direct = testing_support::run_program({prog, url("s.qel"), where});
  ASSERT_EQ(direct.status, 0) << direct.err;

  testing_support::ScopedEnvironment through(proxy.environment(certificates.authority));
  const auto tls = [&origin](const std::string& path) { return origin.url(path, true); };
  const auto proxied = testing_support::run_program({prog, tls("/s.qel"), where});
  EXPECT_EQ(proxied.status, 0) << proxied.err;
  EXPECT_EQ(proxied.out, direct.out);
  RemoteQEL r(tls("/s.qel"));
  const QueryResult got = r.query({{QueryValue(0), QueryValue::array({10, nullptr})}});
  EXPECT_EQ(got.rows, QELReader(file("s.qel")).scan({{QueryValue(0), QueryValue::array({10, nullptr})}}).rows);
  EXPECT_GT(got.stats["http_requests"].get<std::uint64_t>(), 0u);
  expect_lying_ranges_fail(tls);
  for (const std::string& line : proxy.requests())
    EXPECT_EQ(line, "CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " HTTP/1.1");
}

// A redirect on a connection its server keeps open is followed as soon as
// its header section is in, for the header fetch and every block: waiting
// for the close would end in the reader's time-out instead.
TEST_F(Remote, RedirectOnAConnectionKeptOpenIsFollowedAtOnce) {
  const std::string prog = std::string(QEL_TEST_BINARY_DIR) + "/bin/qelremote";
  const std::string where = R"({"0":[10,null]})";
  const auto direct = testing_support::run_program({prog, url("s.qel"), where});
  ASSERT_EQ(direct.status, 0) << direct.err;
  const auto moved = testing_support::run_program({prog, url("redirect?to=/s.qel&hold=1&code=307&body=moved"), where});
  EXPECT_EQ(moved.status, 0) << moved.err;
  EXPECT_EQ(moved.out, direct.out);
}

TEST_F(Remote, HeaderCap) {
  // A stream after a large "blocks" payload makes the header walk span the
  // blocks; past the cap it stops.
  const StreamMap s = zoned_streams(T_INT, {{ZoneValue{1L}, ZoneValue{5L}}});
  const std::string u = table("after.qel", 4,
                              stored("meta", s.get_or_empty("meta")) + stored("blocks", s.get_or_empty("blocks") +
                                                                                         std::string(5000, 'z')) +
                                  stored("index", s.get_or_empty("index")) + stored("late", "L"));
  EXPECT_EQ(RemoteQEL(u, {}, 64).streams().get_or_empty("late"), "L");
  RemoteLimits small;
  small.header_cap = 2000;
  try {
    RemoteQEL r(u, {}, 64, small);
    ADD_FAILURE();
  } catch (const QELError& e) {
    EXPECT_STREQ(e.what(), "container header too large");
  }
}

TEST_F(Remote, RequestHeaders) {
  // The caller's headers in their order, then the reader's Accept-Encoding
  // and Range, each replacing a caller's header of that name.
  std::filesystem::remove(file("headers.log"));
  RemoteQEL r(server_->url("/ranges/s.qel?log=headers.log"),
              {{"X-Token", "abc"}, {"range", "bytes=5-9"}, {"Accept-Encoding", "gzip"}, {"X-Other", "1"}});
  const std::string log = testing_support::slurp_file(file("headers.log"));
  const std::size_t token = log.find("X-Token: abc"), other = log.find("X-Other: 1"),
                    identity = log.find("Accept-Encoding: identity"), range = log.find("Range: bytes=0-65535");
  ASSERT_NE(range, std::string::npos) << log;
  EXPECT_LT(token, other);
  EXPECT_LT(other, identity);
  EXPECT_LT(identity, range);
  EXPECT_EQ(log.find("gzip"), std::string::npos) << log;
  EXPECT_EQ(log.find("bytes=5-9"), std::string::npos) << log;
}

TEST_F(Remote, RepliesThatDoNotAnswerTheRange) {
  QELReader local(file("s.qel"));
  const Where where{{QueryValue(0), QueryValue::array({42, 42})}};
  const Select one_column = std::vector<QueryValue>{0};
  const QueryResult want = local.scan(where, one_column);

  // A server that ignores Range: the same rows, and no fetch reads past the
  // end of the bytes it wants (a block fetch receives start + len bytes).
  RemoteQEL ignoring(server_->url("/ranges/s.qel?mode=ignore"));
  EXPECT_EQ(ignoring.http_requests(), 1u);
  EXPECT_FALSE(ignoring.file_size());
  const QueryResult got = ignoring.query(where, one_column);
  EXPECT_EQ(got.rows, want.rows);
  ASSERT_EQ(got.stats["blocks_read"], 1);  // column 0 of the group holding 42
  std::uint64_t block_end = 0;
  {
    // Where that block ends in the file, from the local copy's index.
    const std::string path = file("s.qel");
    RemoteQEL honest(url("s.qel"));
    const QueryMeta& m = honest.meta();
    const std::uint64_t group = (42 + 1) / m.rg;  // row 0 of group 0 is the header
    StreamMap streams = unpack(testing_support::slurp_file(path), 5);
    const std::vector<IndexEntry> index = parse_index(streams.get_or_empty("index"), m);
    const IndexEntry& e = index[group * m.ncols];
    block_end = honest.blocks_offset() + e.off + e.clen;
  }
  EXPECT_EQ(got.stats["http_bytes_fetched"], block_end);
  EXPECT_TRUE(got.stats["file_bytes"].is_null());

  // A total the server does not state.
  RemoteQEL star(server_->url("/ranges/s.qel?mode=star"));
  EXPECT_FALSE(star.file_size());
  const QueryResult starred = star.query(where, one_column);
  EXPECT_EQ(starred.rows, want.rows);
  EXPECT_TRUE(starred.stats["file_bytes"].is_null());

  // A reply longer than asked, or starting elsewhere: refused.
  for (const char* mode : {"longer", "shifted"}) {
    try {
      RemoteQEL r(server_->url(std::string("/ranges/s.qel?mode=") + mode), {}, 64);
      ADD_FAILURE() << mode;
    } catch (const QELError& e) {
      EXPECT_NE(std::string(e.what()).find(": range reply for bytes 0-63 "), std::string::npos) << e.what();
    }
  }
  // Error statuses reach the caller as HTTP failures.
  for (int code : {403, 416, 500}) {
    try {
      RemoteQEL r(server_->url("/status/" + std::to_string(code)));
      ADD_FAILURE() << code;
    } catch (const HttpFailure& e) {
      EXPECT_EQ(e.status(), code);
    }
  }
}

TEST_F(Remote, Program) {
  const std::string prog = std::string(QEL_TEST_BINARY_DIR) + "/bin/qelremote";
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), prog);
    return testing_support::run_program(args);
  };
  const auto help = run({});
  EXPECT_EQ(help.status, 2);
  EXPECT_NE(help.out.find("range"), std::string::npos);

  const auto query = run({url("s.qel"), R"({"0":[10,null]})"});
  ASSERT_EQ(query.status, 0) << query.err;
  const std::uint64_t size = std::filesystem::file_size(file("s.qel"));
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < query.out.size();) {
    std::size_t nl = query.out.find('\n', at);
    lines.push_back(query.out.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 12u) << query.out;
  EXPECT_EQ(lines[0], "schema: {'rows': 201, 'structured': 201, 'columns': 3, 'row_groups': 11, 'row_group': 20}");
  EXPECT_EQ(lines[1], "['10', '1070', 'n10']");
  EXPECT_EQ(lines[10], "['19', '1133', 'n6']");
  EXPECT_EQ(lines[11].rfind("... 190 matched; fetched ", 0), 0u) << lines[11];
  EXPECT_NE(lines[11].find(" range-GETs (file: " + with_commas_u(size) + " B)"), std::string::npos) << lines[11];

  for (const char* none : {"[]", "{}", "null", "0", "false", "\"\""}) {
    const auto all = run({url("s.qel"), none, "ignored"});
    EXPECT_EQ(all.status, 0) << none << all.err;
    EXPECT_NE(all.out.find("... 200 matched;"), std::string::npos) << none;
  }
  for (const char* bad : {"\"x\"", R"({"a":[1,2]})", "[1]", "{not json", R"({"0":[1]})"}) {
    const auto r = run({url("s.qel"), bad});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_TRUE(r.out.empty()) << bad << r.out;
    EXPECT_FALSE(r.err.empty()) << bad;
  }
  // Predicates that are not JSON, or nest past the parser's bound, are a
  // ValueError in the program's "Kind: message" form.
  const std::string deep = "{\"0\": " + std::string(60000, '[') + std::string(60000, ']') + "}";  // one argument holds at most 128 KiB
  for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
           {"not json", "ValueError: predicates are not JSON: parse error at line 1, column 2"},
           {deep, "ValueError: predicates are not JSON: JSON text nested deeper than 512 levels\n"}}) {
    const auto r = run({url("s.qel"), text});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(message, 0), 0u) << r.err;
  }
  dir_->write("plain.txt", "hello\n");
  const auto plain = run({url("plain.txt")});
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.err, "QELError: " + url("plain.txt") + ": not an QEL file\n");
  dir_->write("magic4.qel", MAGIC);
  const auto magic = run({url("magic4.qel")});
  EXPECT_EQ(magic.status, 1);
  EXPECT_EQ(magic.err.rfind("IndexError: ", 0), 0u) << magic.err;
}

}  // namespace
}  // namespace qel
