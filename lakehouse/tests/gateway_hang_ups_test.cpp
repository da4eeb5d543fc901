// `parquet_gateway serve` against clients that go away: many that hang up in
// the middle of large replies (a close, a shutdown, a reset) along each way
// a reply goes out: from a cache file an earlier run left, from memory (a
// conversion the cache folder cannot take), and from a temporary file (such
// a conversion past the 16 MiB the server keeps in memory for unsent
// replies); and many slow ones at once under a low soft limit of open
// files. No client ends the gateway or another client's reply.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <arrow/api.h>

#include "tests/support/arrow_tables.h"
#include "tests/support/folder_taken_away.h"
#include "tests/support/gateway_process.h"
#include "tests/support/generous_wait.h"
#include "tests/support/line_reporting_child.h"
#include "tests/support/process_limits.h"
#include "tests/support/quick_container.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace qel {
namespace {

using testing_support::arrow_ok;
using testing_support::FolderTakenAway;
using testing_support::generous_wait_seconds;
using testing_support::LineReportingChild;
using testing_support::open_files_limits;
using testing_support::ProgramResult;
using testing_support::run_program;
using testing_support::ScratchDir;
using testing_support::slurp_file;

const std::string kHangingUpClients = std::string(QEL_TEST_SOURCE_DIR) + "/server/tests/hanging_up_clients.py";
const std::string kUnreadReplies = std::string(QEL_TEST_SOURCE_DIR) + "/server/tests/unread_replies.py";

// Bytes that differ from page to page, so a piece sent twice or skipped shows.
std::string paged_bytes(std::size_t size, char fill) {
  std::string bytes(size, fill);
  for (std::size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(i / 4096);
  return bytes;
}

// The gateway program serving `root` with its cache in `cache` and its
// temporary files in `tmp`.
class Gateway : public testing_support::GatewayProcess {
 public:
  Gateway(const ScratchDir& root, const ScratchDir& cache, const ScratchDir& tmp,
          LineReportingChild::Options options = {})
      : GatewayProcess(root.path(), cache.path(), {{}, {}, with_tmpdir(std::move(options), tmp)}) {}

 private:
  static LineReportingChild::Options with_tmpdir(LineReportingChild::Options options, const ScratchDir& tmp) {
    options.environment.emplace_back("TMPDIR", tmp.path());
    return options;
  }
};

ProgramResult curl_to(const std::string& url, const std::string& output) {
  return run_program({"/usr/bin/curl", "-sS", "--max-time", generous_wait_seconds(), "-o", output, url});
}

// Whether the reply to `url` comes whole, with the bytes of the file `whole`.
bool comes_whole(const std::string& url, const std::string& whole, const ScratchDir& work) {
  const std::string got = work.file("got");
  std::filesystem::remove(got);
  return curl_to(url, got).status == 0 && slurp_file(got) == slurp_file(whole);
}

// NAME.parquet.qel and its sidecar in `root`: a table of `rows` rows, each
// with a text of its own (some 56 bytes of Parquet a row once converted).
void quick_table(const ScratchDir& root, const std::string& name, int rows) {
  arrow::Int64Builder ids;
  arrow::StringBuilder names;
  for (int i = 0; i < rows; ++i) {
    arrow_ok(ids.Append(i));
    std::string own = std::to_string(1000000 + i);
    arrow_ok(names.Append("row" + own + "-row" + own + "-row" + own + "-row" + own + "-"));
  }
  std::vector<std::shared_ptr<arrow::Array>> columns(2);
  arrow_ok(ids.Finish(&columns[0]));
  arrow_ok(names.Finish(&columns[1]));
  const auto table = arrow::Table::Make(
      arrow::schema({arrow::field("id", arrow::int64()), arrow::field("name", arrow::utf8())}), columns);
  testing_support::write_quick_container(*table, root.file(name + ".parquet.qel"));
}

// The clients of hanging_up_clients.py (`rounds` of them) asking `gateway`
// for each of `names`, whose whole replies are in `work`: what they report.
std::string hanging_up(const Gateway& gateway, int rounds, const std::vector<std::string>& names,
                       const ScratchDir& work) {
  std::vector<std::string> argv{"/usr/bin/python3", kHangingUpClients, gateway.port(), std::to_string(rounds)};
  for (const std::string& name : names)
    argv.push_back(work.write(name + ".request", "GET /" + name + ".parquet HTTP/1.0\r\n\r\n") + "=" +
                   work.file(name + ".whole"));
  const ProgramResult r = run_program(argv);
  return r.out + r.err;
}

// The reported case: a gateway restarted over the cache of an earlier run
// died of SIGPIPE on the first or second client that hung up on a reply
// from a cache file, and within a few dozen on replies from memory (sent
// from a temporary file once past the budget for unsent replies). Each way
// is shown to be the one taken: with its temporary folder taken away, the
// gateway still sends what comes from the cache file or from memory within
// the budget whole, and what would go to a temporary file too, kept in
// memory instead within the conversion allowance (it was cut short).
TEST(GatewayHangUps, ClientsThatHangUpEndOnlyTheirOwnReplies) {
  ScratchDir root, cache, tmp, work;
  root.write("cached.parquet", paged_bytes(32 << 20, 'c'));
  {
    const Gateway earlier(root, cache, tmp);
    ASSERT_TRUE(earlier.serving()) << earlier.first_line();
    ASSERT_EQ(curl_to(earlier.url("/cached.parquet"), work.file("cached.whole")).status, 0);
  }
  const Gateway restarted(root, cache, tmp);
  ASSERT_TRUE(restarted.serving()) << restarted.first_line();
  {
    const FolderTakenAway no_temporary_files(tmp.path());
    // 32 MiB: from memory it would pass the budget for unsent replies.
    EXPECT_TRUE(comes_whole(restarted.url("/cached.parquet"), work.file("cached.whole"), work))
        << "not sent from its cache file";
  }
  EXPECT_EQ(hanging_up(restarted, 18, {"cached"}, work), "hung up 18, steady 2 of 2 whole, later 1 of 1 whole\n");
  EXPECT_TRUE(restarted.alive());

  // Conversions the cache folder cannot take are served from memory: some
  // 6 MiB within the budget for unsent replies, some 26 MiB past it.
  quick_table(root, "memory", 100000);
  quick_table(root, "spooled", 450000);
  ScratchDir no_cache;
  const Gateway gateway(root, no_cache, tmp);
  ASSERT_TRUE(gateway.serving()) << gateway.first_line();
  std::filesystem::remove_all(no_cache.path());
  // Converted once, then sent from what memory holds.
  for (const char* name : {"memory", "spooled"})
    ASSERT_EQ(
        curl_to(gateway.url(std::string("/") + name + ".parquet"), work.file(std::string(name) + ".whole")).status, 0);
  EXPECT_GE(std::filesystem::file_size(work.file("memory.whole")), 4u << 20);
  EXPECT_LT(std::filesystem::file_size(work.file("memory.whole")), 12u << 20);
  EXPECT_GT(std::filesystem::file_size(work.file("spooled.whole")), 20u << 20);
  {
    const FolderTakenAway no_temporary_files(tmp.path());
    EXPECT_TRUE(comes_whole(gateway.url("/memory.parquet"), work.file("memory.whole"), work)) << "not sent from memory";
    EXPECT_TRUE(comes_whole(gateway.url("/spooled.parquet"), work.file("spooled.whole"), work))
        << "not kept in memory where no temporary file can take it";
  }
  EXPECT_EQ(hanging_up(gateway, 36, {"memory", "spooled"}, work),
            "hung up 36, steady 4 of 4 whole, later 2 of 2 whole\n");
  EXPECT_TRUE(gateway.alive());
  EXPECT_TRUE(restarted.alive());
  EXPECT_TRUE(comes_whole(restarted.url("/cached.parquet"), work.file("cached.whole"), work));
}

// A gateway started under a soft limit of 256 open files (and a higher hard
// one) raises it to the hard limit, so 600 clients at once, each holding a
// reply from the cache file of an earlier run unread (a socket and the file
// each), all get their reply.
TEST(GatewayHangUps, ManySlowClientsAreAnsweredUnderALowSoftLimitOfOpenFiles) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < 2048) GTEST_SKIP() << "hard limit " << files.rlim_max;
  ScratchDir root, cache, tmp;
  root.write("r.parquet", paged_bytes(8 << 20, 'r'));  // more than the sockets take at once
  {
    const Gateway earlier(root, cache, tmp);
    ASSERT_TRUE(earlier.serving()) << earlier.first_line();
    ASSERT_EQ(curl_to(earlier.url("/r.parquet"), tmp.file("got")).status, 0);
    std::filesystem::remove(tmp.file("got"));
  }
  LineReportingChild::Options low;
  low.open_files_soft_limit = 256;
  const Gateway gateway(root, cache, tmp, low);
  ASSERT_TRUE(gateway.serving()) << gateway.first_line();
  const std::string hard = files.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(files.rlim_max);
  EXPECT_EQ(open_files_limits(gateway.pid()), hard + " " + hard);
  const LineReportingChild clients({"python3", kUnreadReplies, gateway.port(), "600", "/r.parquet"});
  EXPECT_EQ(clients.first_line(), "heads 600");
  EXPECT_TRUE(gateway.alive());
}

}  // namespace
}  // namespace qel
