// `qel vault serve` against a real grant authority (grant_authority.py) and
// real clients, all on 127.0.0.1. Every answer that must come through a
// grant check comes from a test build whose checks may last 10 minutes
// (qel_vault_long_deadline), so that no busy machine turns it into a
// time-out; the cases about the 10 s deadline itself run the shipped program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json_text.h"
#include "services/vault/grant_validation.h"
#include "services/vault/vault_endpoint.h"
#include "tests/support/another_user.h"
#include "tests/support/exact_query_cases.h"
#include "tests/support/generous_wait.h"
#include "tests/support/line_reporting_child.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/loopback_request.h"
#include "tests/support/number_table.h"
#include "tests/support/process_limits.h"
#include "tests/support/process_memory.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/small_file_system.h"
#include "tests/support/watched_child.h"

namespace qel::vault {
namespace {

using testing_support::ClosedLoopbackPort;
using testing_support::generous_wait_seconds;
using testing_support::kGenerousWait;
using testing_support::LineReportingChild;
using testing_support::LoopbackHttpServer;
using testing_support::run_program;
using testing_support::run_qel;
using testing_support::ScratchDir;
using testing_support::slurp_file;

// The servers go on printing (vault its closing line on SIGINT): their
// output stays open.
const LineReportingChild::Options kKeepOutput{{}, true};

const std::string kGrantAuthority = std::string(QEL_TEST_SOURCE_DIR) + "/services/vault/tests/grant_authority.py";

// Long enough for any exchange that must end in an answer.
constexpr std::chrono::milliseconds kGenerous = kGenerousWait;

// Which program serves: the shipped one (`qel vault`, grant checks bounded
// by GRANT_DEADLINE) or the test build whose checks may last 10 minutes.
enum class Vault { Shipped, LongDeadline };

class VaultEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string csv = "id,name\n";
    for (int i = 1; i <= 5; ++i) csv += std::to_string(i) + "," + (i == 2 ? "" : std::string(1, 'a' + i)) + "\n";
    dir_.write("t.csv", csv);
    const auto made = run_qel({"compress", "auto", dir_.file("t.csv"), dir_.file("t.qel"), "--optimize", "query",
                               "--keep-queryable"});
    ASSERT_EQ(made.status, 0) << made.err;
  }

  // `qel vault serve t.qel --vault-url URL --port 0` (or the test build with
  // the same words); the port from the first start line.
  std::unique_ptr<LineReportingChild> serve(const std::string& vault_url, const std::string& container = "t.qel",
                                            LineReportingChild::Options options = kKeepOutput,
                                            Vault vault = Vault::LongDeadline,
                                            const std::vector<std::string>& more_words = {}) {
    std::vector<std::string> argv{testing_support::qel_program(), "vault"};
    if (vault == Vault::LongDeadline) argv = {std::string(QEL_TEST_BINARY_DIR) + "/tests/qel_vault_long_deadline"};
    argv.insert(argv.end(), {"serve", dir_.file(container), "--vault-url", vault_url, "--port", "0"});
    argv.insert(argv.end(), more_words.begin(), more_words.end());
    auto child = std::make_unique<LineReportingChild>(argv, options);
    const std::string& first = child->first_line();
    port_ = std::atoi(first.c_str() + first.rfind(':') + 1);
    return child;
  }

  std::string curl(const std::vector<std::string>& args, const std::string& path) {
    std::vector<std::string> argv{"/usr/bin/curl", "-sS", "--max-time", generous_wait_seconds()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
    return run_program(argv).out;
  }
  std::string query(const std::string& body) { return curl({"--data-binary", body}, "/query"); }
  // `request` sent as it is; every byte of the answer.
  std::string raw(const std::string& request) {
    return run_program({"/usr/bin/python3", std::string(QEL_TEST_SOURCE_DIR) + "/server/tests/raw_client.py",
                        std::to_string(port_)},
                       "", request)
        .out;
  }
  // `count` grantees at once, each asking with `token` for a few rows
  // (server/tests/waiting_clients.py).
  std::unique_ptr<LineReportingChild> grantees(const char* token, int count = 100) const {
    const std::string query =
        nlohmann::json{{"token", token}, {"sql", "SELECT * WHERE id BETWEEN 1 AND 5"}}.dump();
    return std::make_unique<LineReportingChild>(
        std::vector<std::string>{"python3", std::string(QEL_TEST_SOURCE_DIR) + "/server/tests/waiting_clients.py",
                                 std::to_string(port_), std::to_string(count), "/query", query},
        kKeepOutput);
  }
  // The endpoint's resident memory (KiB) once a first grant check has run:
  // what the first check loads and sets up (the HTTP client and the
  // libraries it loads) is then not counted as what the checks a case
  // measures take. Its answer is not judged: under the shipped program's
  // deadline a busy machine may make it a time-out, which loads as much.
  std::optional<long> memory_after_a_first_check(pid_t vault) {
    query("{\"token\": \"deny\", \"sql\": \"SELECT * WHERE id BETWEEN 1 AND 5\"}");
    return testing_support::resident_kib(vault);
  }

  ScratchDir dir_;
  int port_ = 0;
};

// Grantees at once in the cases that bound what their checks make the
// endpoint hold. Were each grantee's grant reply read at the same time, the
// endpoint would hold that many replies of up to GRANT_REPLY_CAP (about two
// each, with the copy the reading makes: some 570 MiB for replies of 900,000
// bytes); it checks 16 at a time and holds some 40 MiB then. Half of
// kManyGrantees * GRANT_REPLY_CAP lies far from both, however the checks are
// scheduled and the allocator lays out their bytes.
constexpr int kManyGrantees = 300;
constexpr long kManyRepliesBoundKib = kManyGrantees * static_cast<long>(GRANT_REPLY_CAP >> 10) / 2;

// How many checks the authority has logged so far, one line each.
long checks_seen(const std::string& log) {
  const std::string seen = slurp_file(log);
  return std::count(seen.begin(), seen.end(), '\n');
}

TEST_F(VaultEndpoint, GrantDecidesWhatRunsAndWhatComesBack) {
  const std::string log = dir_.file("authority.log");
  LineReportingChild authority({"python3", kGrantAuthority, log}, kKeepOutput);
  auto vault = serve("http://127.0.0.1:" + authority.first_line() + "//");
  ASSERT_GT(port_, 0) << vault->first_line();
  EXPECT_EQ(vault->first_line(), "QEL Vault self-host: serving " + dir_.file("t.qel") + " on :" + std::to_string(port_));
  EXPECT_EQ(vault->next_line().rfind("  control plane: http://127.0.0.1:", 0), 0u);

  EXPECT_EQ(curl({}, "/health"), "{\"ok\": true}");
  EXPECT_EQ(curl({}, "/health?x"), "{\"error\": \"not_found\"}");
  EXPECT_EQ(curl({"-d", "{}"}, "/other"), "{\"error\": \"not_found\"}");
  // Refused by the server layer, in the endpoint's JSON as its own refusals.
  EXPECT_EQ(curl({"-w", " %{http_code}", "-X", "PUT"}, "/query"), "{\"error\": \"not_implemented\"} 501");
  const std::string sql = "\"sql\": \"SELECT * WHERE id BETWEEN 1 AND 5\"";
  // A body holds at most MAX_BODY_VALUES values in the members read, a
  // member given twice counting only its last value, the one that is used.
  // An array of n zeros is n + 1 values.
  const auto zeros = [](std::size_t n) {
    std::string text = "[0";
    for (std::size_t i = 1; i < n; ++i) text += ",0";
    return text + "]";
  };
  const std::string half = zeros(MAX_BODY_VALUES / 2 - 1), too_many = zeros(MAX_BODY_VALUES);
  const struct {
    std::string body;
    std::string reply;
  } cases[] = {
      {"", "{\"error\": \"token required\"}"},
      {"{}", "{\"error\": \"token required\"}"},
      {"{\"token\": 0, " + sql + "}", "{\"error\": \"token required\"}"},
      {"{\"token\": \"agg\"}", "{\"error\": \"sql required\"}"},
      {"[1]", "{\"error\": \"invalid_body\"}"},
      {"{oops", "{\"error\": \"invalid_body\"}"},
      {"{\"token\": \"agg\", " + sql + "}", "{\"ok\": true, \"mode\": \"aggregates\", \"matched\": 5, \"io_x\": 1.0}"},
      {"{\"token\": \"rows2\", \"sql\": \"\", \"query\": \"SELECT * WHERE id BETWEEN 1 AND 5\"}",
       "{\"ok\": true, \"mode\": \"rows\", \"rows\": [[\"1\", \"b\"], [\"2\", \"\"]], \"matched\": 5}"},
      {"{\"token\": \"fracrows\", " + sql + "}", "{\"ok\": true, \"mode\": \"rows\", \"rows\": [[\"1\", \"b\"]], \"matched\": 5}"},
      {"{\"token\": \"strrows\", " + sql + "}",
       "{\"ok\": true, \"mode\": \"rows\", \"rows\": [[\"1\", \"b\"], [\"2\", \"\"]], \"matched\": 5}"},
      {"{\"token\": \"negrows\", " + sql + "}", "{\"ok\": true, \"mode\": \"rows\", \"rows\": [], \"matched\": 5}"},
      {"{\"token\": \"nullmode\", \"sql\": \"SELECT * WHERE id BETWEEN 5 AND 5\"}",
       "{\"ok\": true, \"mode\": null, \"rows\": [[\"5\", \"f\"]], \"matched\": 1}"},
      {"{\"token\": \"e500ok\", " + sql + "}", "{\"ok\": true, \"mode\": \"rows\", \"rows\": [[\"1\", \"b\"]], \"matched\": 5}"},
      {"{\"token\": \"badrows\", " + sql + "}", "{\"error\": \"denied\"}"},
      {"{\"token\": \"notobj\", " + sql + "}", "{\"error\": \"denied\"}"},
      {"{\"token\": \"deny\", " + sql + "}", "{\"error\": \"grant revoked by the owner\"}"},
      {"{\"token\": \"deny0\", " + sql + "}", "{\"error\": \"denied\"}"},
      {"{\"token\": \"denynull\", " + sql + "}", "{\"error\": null}"},
      {"{\"token\": \"e401\", " + sql + "}", "{\"error\": \"http_401\"}"},
      {"{\"token\": \"agg\", \"sql\": \"DROP TABLE t\"}",
       "{\"error\": \"query_failed\", \"detail\": \"sql: expected SELECT, found 'DROP' at position 1\"}"},
      {"{\"token\": " + half + ", \"token\": " + half + ", \"token\": \"agg\", " + sql + "}",
       "{\"ok\": true, \"mode\": \"aggregates\", \"matched\": 5, \"io_x\": 1.0}"},
      {"{\"token\": " + too_many + ", " + sql + "}", "{\"error\": \"invalid_body\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(query(c.body), c.reply) << c.body;
  const std::string badjson = query("{\"token\": \"badjson\", " + sql + "}");
  EXPECT_EQ(badjson.rfind("{\"error\": \"control_plane_unreachable: ", 0), 0u) << badjson;

  // The authority saw exactly the token of each validated request, as JSON,
  // and nothing for the requests refused before validation.
  const std::string seen = slurp_file(log);
  EXPECT_EQ(seen.rfind("{\"token\": \"agg\"}\n{\"token\": \"rows2\"}\n", 0), 0u) << seen;
  EXPECT_EQ(seen.find("\"token\": 0"), std::string::npos);

  // A Content-Length that is no number, or too large a body.
  const std::string not_number = raw("POST /query HTTP/1.0\r\nContent-Length: abc\r\n\r\n");
  EXPECT_NE(not_number.find("{\"error\": \"invalid_body\"}"), std::string::npos) << not_number;
  EXPECT_EQ(not_number.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << not_number;
  const std::string big = raw("POST /query HTTP/1.0\r\nContent-Length: 1048577\r\n\r\n");
  EXPECT_NE(big.find("{\"error\": \"body_too_large\"}"), std::string::npos) << big;
  // A chunked body is read as one with a length, under the same limit: one
  // of exactly 1 MiB is read (and is no JSON), a chunk announced past it is
  // refused before its data comes.
  EXPECT_EQ(curl({"-H", "Transfer-Encoding: chunked", "--data-binary", "{\"token\": \"agg\", " + sql + "}"}, "/query"),
            "{\"ok\": true, \"mode\": \"aggregates\", \"matched\": 5, \"io_x\": 1.0}");
  const std::string chunked = "POST /query HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    std::string body;
    std::string status_line;
    std::string reply;
  } chunked_cases[] = {
      {"100000\r\n" + std::string(1 << 20, ' ') + "\r\n0\r\n\r\n", "HTTP/1.0 400 Bad Request",
       "{\"error\": \"invalid_body\"}"},
      {"100001\r\n", "HTTP/1.0 413 Payload Too Large", "{\"error\": \"body_too_large\"}"},
  };
  for (const auto& c : chunked_cases) {
    const std::string reply = raw(chunked + c.body);
    EXPECT_EQ(reply.rfind(c.status_line + "\r\n", 0), 0u) << reply;
    EXPECT_TRUE(reply.ends_with(c.reply)) << reply;
  }

  EXPECT_EQ(vault->signal_and_wait(SIGINT), 0);
}

// JSON nested past the parser's bound, in a request or in the authority's
// reply, is refused like any other unreadable JSON; the endpoint goes on.
TEST_F(VaultEndpoint, DeepJsonIsRefusedAndServingGoesOn) {
  const std::string log = dir_.file("authority.log");
  LineReportingChild authority({"python3", kGrantAuthority, log}, kKeepOutput);
  auto vault = serve("http://127.0.0.1:" + authority.first_line());
  ASSERT_GT(port_, 0) << vault->first_line();
  const std::string sql = "\"sql\": \"SELECT * WHERE id BETWEEN 1 AND 5\"";
  const auto token_nested = [&](std::size_t depth) {
    return "{\"token\": " + std::string(depth, '[') + "\"t\"" + std::string(depth, ']') + ", " + sql + "}";
  };
  // The body's object and 511 arrays: read, and its token sent for validation.
  EXPECT_EQ(query(token_nested(511)), "{\"error\": \"denied\"}");
  EXPECT_EQ(query(token_nested(512)), "{\"error\": \"invalid_body\"}");
  EXPECT_EQ(query(token_nested(35000)), "{\"error\": \"invalid_body\"}");
  EXPECT_EQ(curl({}, "/health"), "{\"ok\": true}");
  EXPECT_EQ(query("{\"token\": \"deep512\", " + sql + "}"),
            "{\"ok\": true, \"mode\": \"rows\", \"rows\": [[\"1\", \"b\"]], \"matched\": 5}");
  EXPECT_EQ(query("{\"token\": \"deep\", " + sql + "}"),
            "{\"error\": \"control_plane_unreachable: JSON text nested deeper than 512 levels\"}");
  EXPECT_EQ(curl({}, "/health"), "{\"ok\": true}");
  EXPECT_EQ(vault->signal_and_wait(SIGINT), 0);
}

// The faults of inexact numbers (an empty numeric cell, bounds at and
// beyond the int64 edges, long decimals, exponents): the endpoint counts the
// rows a plain filter of the source keeps.
TEST_F(VaultEndpoint, NumbersCompareExactly) {
  const std::string log = dir_.file("authority.log");
  LineReportingChild authority({"python3", kGrantAuthority, log}, kKeepOutput);
  for (const testing_support::FaultTable& t : testing_support::fault_tables()) {
    dir_.write(t.name + ".csv", t.csv);
    ASSERT_EQ(run_qel({"compress", "qcolumnar", dir_.file(t.name + ".csv"), dir_.file(t.name + ".qel"),
                       "--keep-queryable", "--row-group", "2"})
                  .status,
              0);
    auto vault = serve("http://127.0.0.1:" + authority.first_line(), t.name + ".qel");
    ASSERT_GT(port_, 0) << vault->first_line();
    for (const testing_support::FaultQuery& q : t.queries) {
      const std::string condition = testing_support::sql_condition(q);
      if (condition.empty()) continue;
      const std::string reply = query("{\"token\": \"agg\", \"sql\": \"SELECT * WHERE " + condition + "\"}");
      EXPECT_NE(reply.find("\"matched\": " + std::to_string(testing_support::plain_filter(t, q).size()) + ","),
                std::string::npos)
          << t.name << ": " << condition << "\n" << reply;
    }
    EXPECT_EQ(vault->signal_and_wait(SIGINT), 0);
  }
}

// The token reaches the authority as the grantee wrote it (numbers keep
// their digits, strings their text), and what the endpoint echoes of the
// authority's reply keeps the authority's digits.
TEST_F(VaultEndpoint, TokensAndRepliesKeepTheirDigits) {
  const std::string log = dir_.file("authority.log");
  LineReportingChild authority({"python3", kGrantAuthority, log}, kKeepOutput);
  auto vault = serve("http://127.0.0.1:" + authority.first_line());
  ASSERT_GT(port_, 0) << vault->first_line();
  const std::string sql = "\"sql\": \"SELECT * WHERE id BETWEEN 1 AND 5\"";
  const struct {
    std::string token, sent;  // as the grantee writes it, as the authority must receive it
  } tokens[] = {
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"123456789012345678901234567891", "123456789012345678901234567891"},
      {"1.50", "1.50"},
      {"-2.5E+3", "-2.5E+3"},
      {"1e-400", "1e-400"},
      {"18446744073709551616", "18446744073709551616"},
      {"[1.0E2, {\"k\":0.10}]", "[1.0E2, {\"k\": 0.10}]"},
      {"\"caf\u00e9 \\/ x\"", "\"caf\\u00e9 / x\""},
      {"\"caf\xC3\xA9\"", "\"caf\\u00e9\""},
  };
  std::string expected_log;
  for (const auto& t : tokens) {
    EXPECT_EQ(query("{\"token\": " + t.token + ", " + sql + "}"), "{\"error\": \"denied\"}") << t.token;
    expected_log += "{\"token\": " + t.sent + "}\n";
  }
  EXPECT_EQ(slurp_file(log), expected_log);
  // Zero in any spelling is no token; the authority is not asked.
  for (const std::string zero : {"0.0", "-0e5", "0E-7"})
    EXPECT_EQ(query("{\"token\": " + zero + ", " + sql + "}"), "{\"error\": \"token required\"}") << zero;
  EXPECT_EQ(slurp_file(log), expected_log);

  EXPECT_EQ(query("{\"token\": \"bigmode\", " + sql + "}"),
            "{\"ok\": true, \"mode\": 123456789012345678901234567890, \"rows\": [[\"1\", \"b\"]], \"matched\": 5}");
  EXPECT_EQ(query("{\"token\": \"numerror\", " + sql + "}"), "{\"error\": 1.50}");
  EXPECT_EQ(vault->signal_and_wait(SIGINT), 0);
}

// An authority that never stops answering ends as an unreachable one: the
// reply is read to 1 MiB at most, and the endpoint's memory stays near where
// it was (a few MiB above; a reply read on would take it past the bound, 64
// times the cap, within a second).
TEST_F(VaultEndpoint, AnEndlessAuthorityIsUnreachable) {
  const std::string log = dir_.file("authority.log");
  LineReportingChild authority({"python3", kGrantAuthority, log}, kKeepOutput);
  auto vault = serve("http://127.0.0.1:" + authority.first_line());
  ASSERT_GT(port_, 0) << vault->first_line();
  const std::string sql = "\"sql\": \"SELECT * WHERE id BETWEEN 1 AND 5\"";
  const auto before = memory_after_a_first_check(vault->pid());
  ASSERT_TRUE(before);
  EXPECT_EQ(query("{\"token\": \"endless\", " + sql + "}"),
            "{\"error\": \"control_plane_unreachable: the response body is longer than the 1048576 bytes "
            "accepted\"}");
  const auto peak = testing_support::peak_resident_kib(vault->pid());
  ASSERT_TRUE(peak);
  EXPECT_LT(*peak - *before, 64 * 1024) << "KiB before: " << *before << ", peak: " << *peak;
  EXPECT_EQ(curl({}, "/health"), "{\"ok\": true}");
  EXPECT_EQ(vault->signal_and_wait(SIGINT), 0);
}

// One that answers a byte a second (its reply would take 1000 s) ends at the
// program's grant deadline, 10 s, as an unreachable one.
TEST_F(VaultEndpoint, ATricklingAuthorityIsUnreachableAtTheDeadline) {
  const std::string log = dir_.file("authority.log");
  LineReportingChild authority({"python3", kGrantAuthority, log}, kKeepOutput);
  auto vault = serve("http://127.0.0.1:" + authority.first_line(), "t.qel", kKeepOutput, Vault::Shipped);
  ASSERT_GT(port_, 0) << vault->first_line();
  EXPECT_EQ(query("{\"token\": \"trickle\", \"sql\": \"SELECT * WHERE id BETWEEN 1 AND 5\"}"),
            "{\"error\": \"control_plane_unreachable: timed out: the exchange took longer than 10.0 s\"}");
  EXPECT_EQ(curl({}, "/health"), "{\"ok\": true}");
  EXPECT_EQ(vault->signal_and_wait(SIGINT), 0);
}

// A grant reply that lies about its length is no grant, whatever its body
// says: the authority counts as unreachable and no query runs.
TEST_F(VaultEndpoint, AnAuthorityThatLiesAboutItsReplyIsUnreachable) {
  const std::string log = dir_.file("authority.log");
  LineReportingChild authority({"python3", kGrantAuthority, log}, kKeepOutput);
  auto vault = serve("http://127.0.0.1:" + authority.first_line());
  ASSERT_GT(port_, 0) << vault->first_line();
  const std::string sql = "\"sql\": \"SELECT * WHERE id BETWEEN 1 AND 5\"";
  for (const std::string lie : {"twolengths", "lengthchunked", "shortbody", "longbody"}) {
    const std::string reply = query("{\"token\": \"" + lie + "\", " + sql + "}");
    EXPECT_EQ(reply.rfind("{\"error\": \"control_plane_unreachable: ", 0), 0u) << lie << ": " << reply;
    const GrantCheck check = validate_grant("http://127.0.0.1:" + authority.first_line(), lie, kGenerous);
    EXPECT_EQ(check.status, 0) << lie;
    EXPECT_EQ(check.reply.size(), 1u) << lie << ": " << check.reply.dump();
    EXPECT_EQ(check.reply["error"].get<std::string>().rfind("control_plane_unreachable: the response ", 0), 0u)
        << lie << ": " << check.reply.dump();
  }
  EXPECT_EQ(vault->signal_and_wait(SIGINT), 0);
}

// More grantees than the endpoint runs requests at once wait for an
// authority that never ends its replies or trickles them: /health is
// answered while every trickling one still waits, and what the endless
// replies take stays bounded however many come in at once. The checks last
// as long as the test needs (the test build's deadline), so "still waits"
// holds however slowly the test reaches its /health. (The C library's
// allocator is kept to two arenas, so that its caching of freed memory per
// arena, which grows with the machine's cores, does not hide what the
// endpoint itself holds.)
TEST_F(VaultEndpoint, GranteesWaitingForASlowAuthorityKeepNoOneWaiting) {
  const std::string log = dir_.file("authority.log");
  LineReportingChild authority({"python3", kGrantAuthority, log}, kKeepOutput);
  auto vault = serve("http://127.0.0.1:" + authority.first_line(), "t.qel", {{{"MALLOC_ARENA_MAX", "2"}}, true});
  ASSERT_GT(port_, 0) << vault->first_line();
  const auto before = memory_after_a_first_check(vault->pid());
  ASSERT_TRUE(before);
  {
    auto endless = grantees("endless", kManyGrantees);
    ASSERT_EQ(endless->first_line(), "sent " + std::to_string(kManyGrantees));
    EXPECT_EQ(curl({}, "/health"), "{\"ok\": true}");
    EXPECT_EQ(endless->next_line(), "answered " + std::to_string(kManyGrantees));
  }
  const auto peak = testing_support::peak_resident_kib(vault->pid());
  ASSERT_TRUE(peak);
  EXPECT_LT(*peak - *before, kManyRepliesBoundKib) << "KiB before: " << *before << ", peak: " << *peak;
  // The authority logs each check it gets. Once it has some of these (the
  // others wait their turn), the trickling ones wait until the test ends
  // them.
  const auto seen_before = checks_seen(log);
  auto trickling = grantees("trickle");
  ASSERT_EQ(trickling->first_line(), "sent 100");
  for (int waited = 0; waited < 3000 && checks_seen(log) < seen_before + 8; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(curl({}, "/health"), "{\"ok\": true}");
  ::kill(trickling->pid(), SIGTERM);
  EXPECT_EQ(trickling->next_line(), "answered 0");
  // Not waiting for the checks still held by the trickling authority.
  vault->signal_and_wait(SIGKILL);
}

// Replies held just under the cap (900,000 bytes at once, then a byte a
// second) by more grantees than the endpoint checks at once: every one is
// answered once its check reaches the program's deadline, and what the
// replies take stays bounded however many come in at once.
TEST_F(VaultEndpoint, RepliesHeldJustUnderTheCapStayBounded) {
  const std::string log = dir_.file("authority.log");
  LineReportingChild authority({"python3", kGrantAuthority, log}, kKeepOutput);
  auto vault =
      serve("http://127.0.0.1:" + authority.first_line(), "t.qel", {{{"MALLOC_ARENA_MAX", "2"}}, true}, Vault::Shipped);
  ASSERT_GT(port_, 0) << vault->first_line();
  const auto before = memory_after_a_first_check(vault->pid());
  ASSERT_TRUE(before);
  auto hoarding = grantees("hoard", kManyGrantees);
  ASSERT_EQ(hoarding->first_line(), "sent " + std::to_string(kManyGrantees));
  EXPECT_EQ(hoarding->next_line(), "answered " + std::to_string(kManyGrantees));
  const auto peak = testing_support::peak_resident_kib(vault->pid());
  ASSERT_TRUE(peak);
  EXPECT_LT(*peak - *before, kManyRepliesBoundKib) << "KiB before: " << *before << ", peak: " << *peak;
  EXPECT_EQ(curl({}, "/health"), "{\"ok\": true}");
  EXPECT_EQ(vault->signal_and_wait(SIGINT), 0);
}

// A table's container (200,000 rows of 20 numbers, 8 MB as text) queried
// under an address-space limit 400 MiB above what the endpoint maps at
// start (its decoders on two threads): once, by 12 grantees at once, then
// again: every aggregate after the burst is answered, however the burst
// itself was. Each was answered 503 for good after the burst ("not enough
// memory to decode an xz stream"): every thread that had allocated kept a
// heap of its own, 64 MiB of address space apiece for the life of the
// process, and those heaps, holding next to nothing, had spent the room.
TEST_F(VaultEndpoint, WhatABurstLeavesIsRoomForTheQueriesAfterIt) {
  ASSERT_EQ(run_qel({"compress", "qcolumnar", dir_.write("big.csv", testing_support::number_table_csv(200000, 20)),
                     dir_.file("big.qel"), "--keep-queryable"})
                .status,
            0);
  LineReportingChild authority({"python3", kGrantAuthority, dir_.file("authority.log")}, kKeepOutput);
  auto vault = serve("http://127.0.0.1:" + authority.first_line(), "big.qel", {{{"QEL_THREADS", "2"}}, true});
  ASSERT_GT(port_, 0) << vault->first_line();
  ASSERT_TRUE(testing_support::leave_address_space(vault->pid(), rlim_t{400} << 20)) << std::strerror(errno);
  const std::string aggregate = "{\"token\": \"agg\", \"sql\": \"SELECT * WHERE c0 BETWEEN 1 AND 5\"}";
  const std::string counted = "{\"ok\": true, \"mode\": \"aggregates\", \"matched\": 120000, ";
  const std::string first = query(aggregate);
  EXPECT_EQ(first.rfind(counted, 0), 0u) << first;
  std::vector<std::thread> burst;
  for (int k = 0; k < 12; ++k) burst.emplace_back([&] { query(aggregate); });
  for (std::thread& grantee : burst) grantee.join();
  for (int round = 0; round < 2; ++round) {
    const std::string again = query(aggregate);
    EXPECT_EQ(again.rfind(counted, 0), 0u) << "round " << round << ": " << again;
  }
  EXPECT_EQ(vault->signal_and_wait(SIGINT), 0);
}

TEST_F(VaultEndpoint, AnUnreachableAuthorityDeniesWithItsReason) {
  ClosedLoopbackPort closed;
  auto vault = serve(closed.url(""));
  const std::string reply = query("{\"token\": \"agg\", \"sql\": \"SELECT *\"}");
  EXPECT_EQ(reply.rfind("{\"error\": \"control_plane_unreachable: ", 0), 0u) << reply;
}

// Records the table keeps but answers as no row are counted in the reply of
// either mode whenever there are any.
TEST_F(VaultEndpoint, RecordsOfAnotherWidthAreCounted) {
  dir_.write("r.csv", "id,name\n1,b\n2\n3,d,x\n4,e\n");
  ASSERT_EQ(run_qel({"compress", "qcolumnar", dir_.file("r.csv"), dir_.file("r.qel"), "--keep-queryable"}).status, 0);
  const std::string authority_script = std::string(QEL_TEST_SOURCE_DIR) + "/services/vault/tests/grant_authority.py";
  LineReportingChild authority({"python3", authority_script, dir_.file("authority.log")}, kKeepOutput);
  auto vault = serve("http://127.0.0.1:" + authority.first_line() + "/", "r.qel");
  const std::string sql = "\"sql\": \"SELECT * WHERE id BETWEEN 1 AND 4\"";
  const std::string aggregates = query("{\"token\": \"agg\", " + sql + "}");
  EXPECT_EQ(aggregates.rfind("{\"ok\": true, \"mode\": \"aggregates\", \"matched\": 2, \"io_x\": ", 0), 0u)
      << aggregates;
  EXPECT_TRUE(aggregates.ends_with(", \"other_width_records\": 2}")) << aggregates;
  EXPECT_EQ(query("{\"token\": \"rows2\", " + sql + "}"),
            "{\"ok\": true, \"mode\": \"rows\", \"rows\": [[\"1\", \"b\"], [\"4\", \"e\"]], \"matched\": 2, "
            "\"other_width_records\": 2}");
  EXPECT_EQ(vault->signal_and_wait(SIGINT), 0);
}

// A query whose answer is wide: 500 rows, each its first column selected
// 4,000 times (2,000,000 cells, a reply of about 10 MB). Collected as rows
// and then as a JSON value before its text was written, such an answer took
// the endpoint past 200 MiB and most of it stayed held; written as its rows
// are found, it takes a few MiB, whatever the mode, and nothing stays.
constexpr int kWideRows = 500;
constexpr int kWideRepeats = 4000;
constexpr long kWideAnswerBoundKib = 64 * 1024;
constexpr long kHeldAfterBoundKib = 32 * 1024;

std::string wide_select() {
  std::string sql = "SELECT id";
  for (int i = 1; i < kWideRepeats; ++i) sql += ",id";
  return sql;
}

// wide.qel in `dir`: kWideRows rows of an id and a name.
void write_wide_container(const ScratchDir& dir) {
  std::string csv = "id,name\n";
  for (int i = 1; i <= kWideRows; ++i) csv += std::to_string(i) + ",n" + std::to_string(i) + "\n";
  dir.write("wide.csv", csv);
  ASSERT_EQ(run_qel({"compress", "qcolumnar", dir.file("wide.csv"), dir.file("wide.qel"), "--keep-queryable"}).status,
            0);
}

// The rows member as the endpoint writes it: every row the id kWideRepeats
// times.
std::string wide_rows_text() {
  std::string text = "[";
  for (int r = 1; r <= kWideRows; ++r) {
    text += r > 1 ? ", [" : "[";
    const std::string cell = "\"" + std::to_string(r) + "\"";
    for (int c = 0; c < kWideRepeats; ++c) text += c ? ", " + cell : cell;
    text += "]";
  }
  return text + "]";
}

TEST_F(VaultEndpoint, WideAnswersCostTheEndpointNoMemoryInTheirSize) {
  ASSERT_NO_FATAL_FAILURE(write_wide_container(dir_));
  LineReportingChild authority({"python3", kGrantAuthority, dir_.file("authority.log")}, kKeepOutput);
  auto vault = serve("http://127.0.0.1:" + authority.first_line(), "wide.qel");
  ASSERT_GT(port_, 0) << vault->first_line();
  const auto before = memory_after_a_first_check(vault->pid());
  ASSERT_TRUE(before);
  const std::string sql = "\"sql\": \"" + wide_select() + "\"";
  EXPECT_EQ(query("{\"token\": \"allrows\", " + sql + "}"),
            "{\"ok\": true, \"mode\": \"rows\", \"rows\": " + wide_rows_text() + ", \"matched\": 500}");
  const std::string aggregates = query("{\"token\": \"agg\", " + sql + "}");
  EXPECT_EQ(aggregates.rfind("{\"ok\": true, \"mode\": \"aggregates\", \"matched\": 500, \"io_x\": ", 0), 0u)
      << aggregates;
  const auto peak = testing_support::peak_resident_kib(vault->pid());
  const auto after = testing_support::resident_kib(vault->pid());
  ASSERT_TRUE(peak && after);
  EXPECT_LT(*peak - *before, kWideAnswerBoundKib) << "KiB before: " << *before << ", peak: " << *peak;
  EXPECT_LT(*after - *before, kHeldAfterBoundKib) << "KiB before: " << *before << ", after: " << *after;
  EXPECT_EQ(vault->signal_and_wait(SIGINT), 0);
}

// A reply that would pass --max-reply-mb is refused whole, 422 with its
// reason; aggregates of the same query, and smaller replies, still come.
TEST_F(VaultEndpoint, RepliesPastTheCapAreRefused) {
  ASSERT_NO_FATAL_FAILURE(write_wide_container(dir_));
  LineReportingChild authority({"python3", kGrantAuthority, dir_.file("authority.log")}, kKeepOutput);
  auto vault = serve("http://127.0.0.1:" + authority.first_line(), "wide.qel", kKeepOutput, Vault::LongDeadline,
                     {"--max-reply-mb", "1"});
  ASSERT_GT(port_, 0) << vault->first_line();
  const std::string sql = "\"sql\": \"" + wide_select() + "\"";
  const std::string refused =
      curl({"-w", " %{http_code}", "--data-binary", "{\"token\": \"allrows\", " + sql + "}"}, "/query");
  EXPECT_EQ(refused,
            "{\"error\": \"reply_too_large\", \"detail\": \"the reply would pass the 1 MiB this endpoint sends "
            "(--max-reply-mb); select fewer columns or rows\"} 422");
  EXPECT_EQ(
      query("{\"token\": \"agg\", " + sql + "}").rfind("{\"ok\": true, \"mode\": \"aggregates\", \"matched\": 500", 0),
      0u);
  EXPECT_EQ(query("{\"token\": \"rows2\", \"sql\": \"SELECT * WHERE id BETWEEN 7 AND 9\"}"),
            "{\"ok\": true, \"mode\": \"rows\", \"rows\": [[\"7\", \"n7\"], [\"8\", \"n8\"]], \"matched\": 3}");
  EXPECT_EQ(vault->signal_and_wait(SIGINT), 0);
  // The setting takes whole MiB from 1.
  for (const std::string bad : {"0", "-5", "abc", "1048577"}) {
    const auto r = run_qel({"vault", "serve", dir_.file("wide.qel"), "--port", "0", "--max-reply-mb", bad});
    EXPECT_EQ(r.status, 2) << bad << ": " << r.err;
  }
}

// No room left in the temporary folder while a reply spools is the
// endpoint's failure, never the grantee's: the same reply with 503, where it
// was 400. A reply that needs no room still comes.
TEST_F(VaultEndpoint, NoRoomLeftWhileAReplySpoolsIsTheEndpointsFailure) {
  testing_support::MountedTmpfs full(64 << 10);
  if (!full.mounted()) GTEST_SKIP() << full.why_not();
  ASSERT_NO_FATAL_FAILURE(write_wide_container(dir_));
  LineReportingChild authority({"python3", kGrantAuthority, dir_.file("authority.log")}, kKeepOutput);
  auto vault = serve("http://127.0.0.1:" + authority.first_line(), "wide.qel", {{{"TMPDIR", full.path()}}, true});
  ASSERT_GT(port_, 0) << vault->first_line();
  const std::string sql = "\"sql\": \"" + wide_select() + "\"";
  EXPECT_EQ(curl({"-w", " %{http_code}", "--data-binary", "{\"token\": \"allrows\", " + sql + "}"}, "/query"),
            "{\"error\": \"query_failed\", \"detail\": \"[Errno 28] No space left on device\"} 503");
  EXPECT_EQ(query("{\"token\": \"rows2\", \"sql\": \"SELECT * WHERE id BETWEEN 7 AND 9\"}"),
            "{\"ok\": true, \"mode\": \"rows\", \"rows\": [[\"7\", \"n7\"], [\"8\", \"n8\"]], \"matched\": 3}");
  EXPECT_EQ(vault->signal_and_wait(SIGINT), 0);
}

// A temporary folder that is missing is the endpoint's failure too, whatever
// the errno says: 503 naming the folder, where it was 400, with Retry-After:
// 10 as the other servers' own failures. A reply that needs no room still
// comes.
TEST_F(VaultEndpoint, AMissingTemporaryFolderIsTheEndpointsFailure) {
  ASSERT_NO_FATAL_FAILURE(write_wide_container(dir_));
  LineReportingChild authority({"python3", kGrantAuthority, dir_.file("authority.log")}, kKeepOutput);
  const std::string gone = dir_.file("gone");
  auto vault = serve("http://127.0.0.1:" + authority.first_line(), "wide.qel", {{{"TMPDIR", gone}}, true});
  ASSERT_GT(port_, 0) << vault->first_line();
  const std::string sql = "\"sql\": \"" + wide_select() + "\"";
  const std::string wide = curl({"-i", "--data-binary", "{\"token\": \"allrows\", " + sql + "}"}, "/query");
  const std::size_t head_end = wide.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << wide;
  const std::string head = wide.substr(0, head_end + 2), body = wide.substr(head_end + 4);
  EXPECT_EQ(head.rfind("HTTP/1.0 503 Service Unavailable\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nRetry-After: 10\r\n"), std::string::npos) << head;
  EXPECT_EQ(body.rfind("{\"error\": \"query_failed\", \"detail\": \"[Errno 2] No such file or directory", 0), 0u)
      << body;
  EXPECT_NE(body.find(json_quote(gone).substr(1, json_quote(gone).size() - 2)), std::string::npos) << body;
  EXPECT_EQ(query("{\"token\": \"rows2\", \"sql\": \"SELECT * WHERE id BETWEEN 7 AND 9\"}"),
            "{\"ok\": true, \"mode\": \"rows\", \"rows\": [[\"7\", \"n7\"], [\"8\", \"n8\"]], \"matched\": 3}");
  EXPECT_EQ(vault->signal_and_wait(SIGINT), 0);
}

// A grant check that can have no descriptor for its connection to the
// authority fails for the endpoint's own reason: 503 grant_check_failed,
// never the 403 control_plane_unreachable of an authority that cannot be
// reached. The endpoint is left two descriptors beyond those it holds, and
// 40 grantees ask at once: each is answered, with rows (200) when its check
// found a descriptor, else 503.
TEST_F(VaultEndpoint, NoDescriptorForAGrantCheckIsTheEndpointsFailure) {
  LineReportingChild authority({"python3", kGrantAuthority, dir_.file("authority.log")}, kKeepOutput);
  auto vault = serve("http://127.0.0.1:" + authority.first_line());
  ASSERT_GT(port_, 0) << vault->first_line();
  ASSERT_TRUE(testing_support::leave_descriptors(vault->pid(), 2));
  auto asking = grantees("rows2", 40);
  ASSERT_EQ(asking->first_line(), "sent 40");
  EXPECT_EQ(asking->next_line(), "answered 40");
  int answered = 0, failed = 0;
  for (std::string line = asking->next_line(); !line.empty(); line = asking->next_line()) {
    const int count = std::atoi(line.c_str() + line.find(' ') + 1);
    EXPECT_TRUE(line.rfind("200 ", 0) == 0 || line.rfind("503 ", 0) == 0) << line;
    if (line.rfind("503 ", 0) == 0) failed = count;
    answered += count;
  }
  EXPECT_EQ(answered, 40);
  EXPECT_GE(failed, 1);
  // One descriptor left, which the grantee's connection takes: the check
  // has none, and the grantee is asked to come back as after any failure
  // of the endpoint's own.
  ASSERT_TRUE(testing_support::leave_descriptors(vault->pid(), 1));
  const std::string refused =
      curl({"-i", "--data-binary", "{\"token\": \"rows2\", \"sql\": \"SELECT * WHERE id BETWEEN 1 AND 5\"}"}, "/query");
  EXPECT_EQ(refused.rfind("HTTP/1.0 503 Service Unavailable\r\n", 0), 0u) << refused;
  EXPECT_NE(refused.find("\r\nRetry-After: 10\r\n"), std::string::npos) << refused;
  EXPECT_NE(refused.find("{\"error\": \"grant_check_failed\", \"detail\": "), std::string::npos) << refused;
  EXPECT_EQ(vault->signal_and_wait(SIGINT), 0);
}

// Grantees whose checks wait, more of them than the endpoint lets wait
// (1,024): one more is asked to come back (503 with Retry-After) instead of
// holding a place of the running requests, and /health is answered
// meanwhile.
TEST_F(VaultEndpoint, GranteesPastTheWaitingPlacesAreAskedToComeBack) {
  constexpr int kWaiting = 1100;
  LineReportingChild authority({"python3", kGrantAuthority, dir_.file("authority.log")}, kKeepOutput);
  auto vault = serve("http://127.0.0.1:" + authority.first_line());
  ASSERT_GT(port_, 0) << vault->first_line();
  auto waiting = grantees("slow", kWaiting);
  ASSERT_EQ(waiting->first_line(), "sent " + std::to_string(kWaiting));
  EXPECT_EQ(curl({}, "/health"), "{\"ok\": true}");
  // The waiting grantees reach their wait one by one: asked until one more
  // finds no room to wait (each asking that finds room waits as they do).
  const std::string slow = "{\"token\": \"slow\", \"sql\": \"SELECT * WHERE id BETWEEN 1 AND 5\"}";
  std::string refused;
  const auto give_up = std::chrono::steady_clock::now() + testing_support::kGenerousWait;
  while (refused.rfind("HTTP/1.0 503 ", 0) != 0 && std::chrono::steady_clock::now() < give_up)
    refused = curl({"-i", "--max-time", "5", "--data-binary", slow}, "/query");
  EXPECT_EQ(refused.rfind("HTTP/1.0 503 Service Unavailable\r\n", 0), 0u) << refused;
  EXPECT_NE(refused.find("\r\nRetry-After: 5\r\n"), std::string::npos) << refused;
  EXPECT_TRUE(refused.ends_with(
      "{\"error\": \"busy\", \"detail\": \"too many queries are waiting for the grant authority; try again\"}"))
      << refused;
  EXPECT_EQ(curl({}, "/health"), "{\"ok\": true}");
  // Not waiting for the checks still held by the slow authority.
  vault->signal_and_wait(SIGKILL);
}

// A stop ends the endpoint though a grant check never ends (the authority
// answers after 10 minutes, and the test build waits for it): past the
// stop's 10 s grace the endpoint ends with its status and says so. Before,
// SIGTERM waited for the check.
TEST_F(VaultEndpoint, AStopEndsTheEndpointThoughAGrantCheckNeverEnds) {
  const std::string log = dir_.file("authority.log");
  LineReportingChild authority({"python3", kGrantAuthority, log}, kKeepOutput);
  auto vault = serve("http://127.0.0.1:" + authority.first_line());
  ASSERT_GT(port_, 0) << vault->first_line();
  auto waiting = grantees("slow", 1);
  ASSERT_EQ(waiting->first_line(), "sent 1");
  const auto give_up = std::chrono::steady_clock::now() + testing_support::kGenerousWait;
  while (checks_seen(log) < 1 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(checks_seen(log), 1) << vault->account();
  EXPECT_EQ(vault->signal_and_wait_at_most(SIGTERM, kGenerousWait), 0) << vault->account();
  EXPECT_NE(vault->standard_error().find(
                "http server: stopped with 1 request(s) still running after 10 s; leaving them unfinished\n"),
            std::string::npos)
      << vault->account();
}

// How a server that cannot start a thread it needs to serve says so.
const std::string kNoThreadLine =
    "error: OSError: [Errno 11] Resource temporarily unavailable: no thread can be started for the server's ";

// `/health` asked until its reply's status line begins with `status`
// ("HTTP/1.0 503 "), for an answer that may come only once another request
// has taken its place: the last reply.
std::string health_until(const std::function<std::string()>& health, const std::string& status) {
  std::string reply;
  const auto give_up = std::chrono::steady_clock::now() + kGenerousWait;
  while (reply.rfind(status, 0) != 0 && std::chrono::steady_clock::now() < give_up) reply = health();
  return reply;
}

// An endpoint that cannot have the threads it needs says so before it
// serves, and one that has no more than it needs answers every request: run
// as a user of its own under limits of processes and threads from 1 up.
// Below the least it starts with, it ends with status 1 and one line before
// its start-up lines (it printed them, then ended, aborted or never
// answered). At the least, with its one request thread held by a grant
// check that never ends, /health finds no thread and is answered 503 with
// Retry-After in the endpoint's JSON (it was never answered, then answered
// with the server layer's HTML page); once the check fails (the authority
// gone) it is served again, and SIGTERM ends the endpoint with status 0.
TEST_F(VaultEndpoint, TooFewThreadsIsSaidBeforeServingAndAnswered503) {
  const testing_support::AnotherUser user;
  ScratchDir tmp;
  if (const std::string why = user.why_not({dir_.path(), tmp.path()}); !why.empty()) GTEST_SKIP() << why;
  user.give(dir_.path());
  user.give(tmp.path());
  std::optional<LineReportingChild> authority(
      std::in_place, std::vector<std::string>{"python3", kGrantAuthority, tmp.file("log")}, kKeepOutput);
  const std::string authority_url = "http://127.0.0.1:" + authority->first_line();
  for (rlim_t threads = 1;; ++threads) {
    ASSERT_LE(threads, 64u) << "never started";
    SCOPED_TRACE("at most " + std::to_string(threads) + " processes and threads");
    LineReportingChild::Options options = kKeepOutput;
    options.environment = {{"TMPDIR", tmp.path()}};
    options.prepare = user.become(threads);
    auto vault = serve(authority_url, "t.qel", options);
    if (port_ == 0) {
      EXPECT_EQ(vault->first_line(), "");
      EXPECT_EQ(vault->signal_and_wait_at_most(SIGTERM, kGenerousWait), 1);
      const std::string err = vault->standard_error();
      EXPECT_EQ(err.rfind(kNoThreadLine, 0), 0u) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      continue;
    }
    EXPECT_EQ(curl({}, "/health"), "{\"ok\": true}");
    const std::string slow = "{\"token\": \"slow\", \"sql\": \"SELECT * WHERE id BETWEEN 1 AND 5\"}";
    const int held = testing_support::send_on_new_connection(
        port_, "POST /query HTTP/1.0\r\nContent-Length: " + std::to_string(slow.size()) + "\r\n\r\n" + slow);
    ASSERT_GE(held, 0) << std::strerror(errno);
    const auto health = [&] { return curl({"-i"}, "/health"); };
    const std::string refused = health_until(health, "HTTP/1.0 503 ");
    EXPECT_EQ(refused.rfind("HTTP/1.0 503 Service Unavailable\r\n", 0), 0u) << refused;
    EXPECT_NE(refused.find("\r\nRetry-After: 10\r\n"), std::string::npos) << refused;
    EXPECT_NE(refused.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << refused;
    EXPECT_TRUE(refused.ends_with(
        "\r\n\r\n{\"error\": \"service_unavailable\", \"detail\": \"[Errno 11] Resource temporarily unavailable\"}"))
        << refused;
    authority.reset();
    const std::string served = health_until(health, "HTTP/1.0 200 ");
    EXPECT_EQ(served.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << served;
    EXPECT_EQ(vault->signal_and_wait_at_most(SIGTERM, kGenerousWait), 0) << vault->account();
    ::close(held);
    break;
  }
}

// An endpoint with no descriptor left for a connection says so before it
// serves, and one with as few as it needs is still ended by SIGTERM: run
// under limits of open files from 4 up (those too low for the system's
// loader to start it aside). Below the least it starts with, it ends with
// status 1 and one line before its start-up lines (it listened
// and answered nothing, the listen queue filling up). At the least, with
// its last descriptor held by an idle client and another client left
// waiting in the listen queue, SIGTERM ends it with status 0 (it went on
// running: the copy of the signal's descriptor it waited on could not be
// made); and started so again, it answers /health.
TEST_F(VaultEndpoint, FewDescriptorsAreSaidBeforeServingAndSigtermStillEndsIt) {
  const auto under_files = [this](rlim_t files) {
    LineReportingChild::Options options = kKeepOutput;
    options.prepare = [files] {
      const rlimit limit{files, files};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(127);
    };
    return serve("http://127.0.0.1:1", "t.qel", options);
  };
  for (rlim_t files = 4;; ++files) {
    ASSERT_LE(files, 256u) << "never started";
    SCOPED_TRACE("at most " + std::to_string(files) + " open files");
    auto vault = under_files(files);
    if (port_ == 0) {
      EXPECT_EQ(vault->first_line(), "");
      const int status = vault->signal_and_wait_at_most(SIGTERM, kGenerousWait);
      const std::string err = vault->standard_error();
      // Too few for the loader to start the program at all: no word of it.
      if (status == 127 && err.find("error while loading shared libraries") != std::string::npos) continue;
      EXPECT_EQ(status, 1) << err;
      EXPECT_NE(err.find("[Errno 24] Too many open files"), std::string::npos) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      continue;
    }
    const int idle = testing_support::send_on_new_connection(port_, "");
    const int queued = testing_support::send_on_new_connection(port_, "GET /health HTTP/1.0\r\n\r\n");
    ASSERT_GE(idle, 0) << std::strerror(errno);
    ASSERT_GE(queued, 0) << std::strerror(errno);
    ASSERT_EQ(vault->signal_and_wait_at_most(SIGTERM, kGenerousWait), 0) << vault->account();
    ::close(idle);
    ::close(queued);
    auto again = under_files(files);
    ASSERT_GT(port_, 0) << again->account();
    EXPECT_EQ(curl({}, "/health"), "{\"ok\": true}");
    EXPECT_EQ(again->signal_and_wait_at_most(SIGTERM, kGenerousWait), 0) << again->account();
    break;
  }
}

// The threads of a burst go back once it is over: 300 grantees wait at once
// for an authority that does not answer, each on a thread of its own; once
// the authority has gone and every grantee is answered, the endpoint runs
// as many threads as before the burst (they all stayed, and with them
// gigabytes of address space).
TEST_F(VaultEndpoint, TheThreadsOfABurstGoBackOnceItIsOver) {
  constexpr int kGrantees = 300;
  std::optional<LineReportingChild> authority(
      std::in_place, std::vector<std::string>{"python3", kGrantAuthority, dir_.file("authority.log")}, kKeepOutput);
  auto vault = serve("http://127.0.0.1:" + authority->first_line());
  ASSERT_GT(port_, 0) << vault->first_line();
  // A first check sets up what every check uses.
  EXPECT_NE(query("{\"token\": \"deny\", \"sql\": \"SELECT * WHERE id BETWEEN 1 AND 5\"}"), "");
  const int before = testing_support::thread_count(vault->pid());
  ASSERT_GT(before, 0);
  auto waiting = grantees("slow", kGrantees);
  ASSERT_EQ(waiting->first_line(), "sent " + std::to_string(kGrantees));
  const auto ended = [&]() -> std::optional<std::string> {
    if (!vault->exit_status()) return std::nullopt;
    return vault->account();
  };
  testing_support::wait_until([&] { return testing_support::thread_count(vault->pid()) >= before + kGrantees - 1; },
                              ended, "every grantee waits on a thread of its own");
  authority.reset();
  EXPECT_EQ(waiting->next_line(), "answered " + std::to_string(kGrantees));
  testing_support::wait_until([&] { return testing_support::thread_count(vault->pid()) <= before; }, ended,
                              "the threads of the burst have gone (" + std::to_string(before) + " before it)");
  EXPECT_EQ(vault->signal_and_wait_at_most(SIGTERM, kGenerousWait), 0) << vault->account();
}

TEST_F(VaultEndpoint, StartRefusesWhatIsNotAQueryableContainer) {
  dir_.write("x.log", "one line\nanother line\n");
  ASSERT_EQ(run_qel({"compress", "log", dir_.file("x.log"), dir_.file("x.qel")}).status, 0);
  for (const std::string& file : {dir_.file("x.log"), dir_.file("x.qel")}) {
    const auto r = run_qel({"vault", "serve", file, "--port", "0"});
    EXPECT_EQ(r.status, 1) << file;
    EXPECT_EQ(r.out,
              "error: container is not a queryable .qel (compress with keep_queryable=True / --optimize query)\n");
  }
  // A file that cannot be read is not judged: the failure is named.
  const auto missing = run_qel({"vault", "serve", dir_.file("missing.qel"), "--port", "0"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("No such file or directory: '" + dir_.file("missing.qel") + "'"), std::string::npos)
      << missing.err;
  const auto bare = run_qel({"vault"});
  EXPECT_EQ(bare.status, 1);
  EXPECT_NE(bare.out.find("serve"), std::string::npos);
}

// Each way of asking for help shows the serve subcommand with its own words,
// and serve's help names the control-plane URL option as such.
TEST(VaultHelp, EveryHelpListsServeWithItsText) {
  const std::string serve_help = "self-host the clean-room query endpoint for a container";
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"vault"}, {"vault", "--help"}, {"vault", "serve", "--help"}}) {
    const auto r = run_qel(words);
    EXPECT_EQ(r.status, words.size() == 1 ? 1 : 0) << words.back();
    EXPECT_NE(r.out.find(serve_help), std::string::npos) << words.back() << ":\n" << r.out;
  }
  const auto serve = run_qel({"vault", "serve", "--help"});
  EXPECT_NE(serve.out.find("--vault-url"), std::string::npos) << serve.out;
  EXPECT_NE(serve.out.find("QEL Vault control plane base URL"), std::string::npos) << serve.out;
}

TEST(GrantValidation, SilenceIsATimeOutNeverAnError) {
  ScratchDir root;
  LoopbackHttpServer server(root.path());
  ASSERT_TRUE(server.running());
  // Silence, and a reply that starts but does not end in time.
  for (const std::string path : {"/silent", "/trickle"}) {
    const GrantCheck check = validate_grant(server.url(path), "agg", std::chrono::milliseconds(300));
    EXPECT_EQ(check.status, 0) << path;
    EXPECT_EQ(check.reply, nlohmann::ordered_json({{"error", "control_plane_unreachable: timed out: the exchange took "
                                                              "longer than 0.3 s"}}))
        << path;
  }
  const GrantCheck http502 = validate_grant(server.url("/status/502?body=down"), "agg", kGenerous);
  // The URL is extended with /api/vault/validate, so the route sees its own prefix.
  EXPECT_EQ(http502.status, 502);
  EXPECT_EQ(http502.reply, nlohmann::ordered_json({{"error", "http_502"}}));
}

}  // namespace
}  // namespace qel::vault
