// `qel vault serve` against grantees that go away: many that hang up in the
// middle of query results (a close, a shutdown, a reset), a result that
// stays in memory (within the 1 MiB a result is written in memory) and one
// written to a temporary file past it and sent from there. No grantee ends
// the endpoint or another grantee's result. Also the endpoint's soft limit
// of open files, raised to the hard one at start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/folder_taken_away.h"
#include "tests/support/generous_wait.h"
#include "tests/support/line_reporting_child.h"
#include "tests/support/process_limits.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace qel::vault {
namespace {

using testing_support::FolderTakenAway;
using testing_support::generous_wait_seconds;
using testing_support::LineReportingChild;
using testing_support::open_files_limits;
using testing_support::ProgramResult;
using testing_support::run_program;
using testing_support::run_qel;
using testing_support::ScratchDir;
using testing_support::slurp_file;

const std::string kGrantAuthority = std::string(QEL_TEST_SOURCE_DIR) + "/services/vault/tests/grant_authority.py";
const std::string kHangingUpClients = std::string(QEL_TEST_SOURCE_DIR) + "/server/tests/hanging_up_clients.py";
// The test build whose grant checks may last 10 minutes: every answer here
// must come through a check.
const std::string kVault = std::string(QEL_TEST_BINARY_DIR) + "/tests/qel_vault_long_deadline";

class VaultHangUps : public ::testing::Test {
 protected:
  void SetUp() override {
    authority_ = std::make_unique<LineReportingChild>(
        std::vector<std::string>{"python3", kGrantAuthority, dir_.file("authority.log")},
        LineReportingChild::Options{{}, true});
  }

  // t.qel, a queryable container of `rows` rows of some 190 bytes each.
  void make_table(int rows) {
    std::string csv = "id,name\n";
    for (int i = 0; i < rows; ++i) {
      std::string name;
      for (int k = 0; k < 16; ++k) name += "row" + std::to_string(1000000 + i) + "-";
      csv += std::to_string(i) + "," + name + "\n";
    }
    dir_.write("t.csv", csv);
    const auto made = run_qel(
        {"compress", "auto", dir_.file("t.csv"), dir_.file("t.qel"), "--optimize", "query", "--keep-queryable"});
    ASSERT_EQ(made.status, 0) << made.err;
  }

  // The endpoint over t.qel, asking the authority of SetUp, its temporary
  // files in tmp_.
  std::unique_ptr<LineReportingChild> serve(LineReportingChild::Options options = {{}, true}) {
    std::filesystem::create_directories(tmp_);
    options.environment.emplace_back("TMPDIR", tmp_);
    auto vault = std::make_unique<LineReportingChild>(
        std::vector<std::string>{kVault, "serve", dir_.file("t.qel"), "--vault-url",
                                 "http://127.0.0.1:" + authority_->first_line(), "--port", "0"},
        options);
    const std::string& first = vault->first_line();
    port_ = first.rfind(':') == std::string::npos ? "" : first.substr(first.rfind(':') + 1);
    return vault;
  }

  // The body of a query of `sql` with the token that allows every row.
  static std::string query_body(const std::string& sql) { return "{\"token\": \"rowsall\", \"sql\": \"" + sql + "\"}"; }

  ScratchDir dir_;
  const std::string tmp_ = dir_.file("tmp");
  std::unique_ptr<LineReportingChild> authority_;
  std::string port_;
};

// Each way a result goes out is shown to be the one taken: with its
// temporary folder taken away, the endpoint still sends the small result
// whole, and cannot send the large one.
TEST_F(VaultHangUps, GranteesThatHangUpEndOnlyTheirOwnResults) {
  // All rows make a result of about 20 MB, the first 4,000 one of about
  // 760 KB.
  ASSERT_NO_FATAL_FAILURE(make_table(100000));
  auto vault = serve();
  ASSERT_FALSE(port_.empty()) << vault->first_line();
  const struct {
    std::string name;
    std::string sql;
    std::string ending;
    std::size_t least_bytes, most_bytes;
  } results[] = {
      {"memory", "SELECT * WHERE id BETWEEN 0 AND 3999", "]], \"matched\": 4000}", 512 << 10, (1 << 20) - 1},
      {"spooled", "SELECT *", "]], \"matched\": 100000}", 17 << 20, 64 << 20},
  };
  std::vector<std::string> argv{"/usr/bin/python3", kHangingUpClients, port_, "36"};
  // The result of `name` as a grantee gets it, in NAME.body or `to`.
  const auto fetch = [&](const std::string& name, const std::string& to = "") {
    return run_program({"/usr/bin/curl", "-sS", "-f", "--max-time", generous_wait_seconds(), "-o",
                        to.empty() ? dir_.file(name + ".body") : to, "--data-binary", "@" + dir_.file(name + ".json"),
                        "http://127.0.0.1:" + port_ + "/query"});
  };
  for (const auto& result : results) {
    // A whole result as a grantee gets it, which every later one must equal.
    dir_.write(result.name + ".json", query_body(result.sql));
    const ProgramResult got = fetch(result.name);
    ASSERT_EQ(got.status, 0) << got.err;
    const std::string text = slurp_file(dir_.file(result.name + ".body"));
    EXPECT_EQ(text.rfind("{\"ok\": true, \"mode\": \"rows\", \"rows\": [[\"0\", \"row1000000-", 0), 0u)
        << text.substr(0, 200);
    EXPECT_TRUE(text.ends_with(result.ending)) << text.substr(text.size() - std::min<std::size_t>(text.size(), 200));
    EXPECT_GE(text.size(), result.least_bytes);
    EXPECT_LE(text.size(), result.most_bytes);
    const std::string request =
        "POST /query HTTP/1.0\r\nContent-Length: " + std::to_string(query_body(result.sql).size()) + "\r\n\r\n" +
        query_body(result.sql);
    argv.push_back(dir_.write(result.name + ".request", request) + "=" + dir_.file(result.name + ".body"));
  }
  {
    const FolderTakenAway no_temporary_files(tmp_);
    const std::string again = dir_.file("again.body");
    EXPECT_EQ(fetch("memory", again).status, 0) << "not sent from memory";
    EXPECT_TRUE(slurp_file(again) == slurp_file(dir_.file("memory.body")));
    EXPECT_NE(fetch("spooled", again).status, 0) << "sent without a temporary file";
  }
  const ProgramResult r = run_program(argv);
  EXPECT_EQ(r.out, "hung up 36, steady 4 of 4 whole, later 2 of 2 whole\n") << r.err;
  EXPECT_EQ(::waitpid(vault->pid(), nullptr, WNOHANG), 0) << "the endpoint has ended";
  EXPECT_EQ(run_program({"/usr/bin/curl", "-sS", "--max-time", generous_wait_seconds(), "http://127.0.0.1:" + port_ + "/health"}).out,
            "{\"ok\": true}");
  EXPECT_EQ(vault->signal_and_wait(SIGINT), 0);
}

// Started under a soft limit of 256 open files and a higher hard one, the
// endpoint raises the soft limit to the hard one.
TEST_F(VaultHangUps, RaisesItsSoftLimitOfOpenFilesToTheHardOne) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max <= 256) GTEST_SKIP() << "hard limit " << files.rlim_max;
  ASSERT_NO_FATAL_FAILURE(make_table(5));
  LineReportingChild::Options low{{}, true};
  low.open_files_soft_limit = 256;
  auto vault = serve(low);
  ASSERT_FALSE(port_.empty()) << vault->first_line();
  const std::string hard = files.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(files.rlim_max);
  EXPECT_EQ(open_files_limits(vault->pid()), hard + " " + hard);
  EXPECT_EQ(vault->signal_and_wait(SIGINT), 0);
}

}  // namespace
}  // namespace qel::vault
