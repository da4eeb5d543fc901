// `parquet_gateway serve` against clients that go away: many that hang up in
// the middle of large replies (a close, a shutdown, a reset) along each way
// a reply goes out (from a cache file an earlier run left, from memory, and
// from a temporary file once unsent replies pass the server's memory
// budget), and many slow ones at once under a low soft limit of open files.
// No client ends the gateway or another client's reply.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/line_reporting_child.h"
#include "tests/support/process_limits.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace qel {
namespace {

using testing_support::LineReportingChild;
using testing_support::open_files_limits;
using testing_support::ProgramResult;
using testing_support::run_program;
using testing_support::ScratchDir;
using testing_support::slurp_file;

const std::string kGateway = std::string(QEL_TEST_BINARY_DIR) + "/bin/parquet_gateway";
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
class Gateway {
 public:
  Gateway(const ScratchDir& root, const ScratchDir& cache, const ScratchDir& tmp,
          LineReportingChild::Options options = {})
      : child_({kGateway, "serve", root.path(), "--port", "0", "--cache", cache.path()},
               with_tmpdir(std::move(options), tmp)) {
    const std::string& line = child_.first_line();
    if (line.find("http://127.0.0.1:") != std::string::npos) port_ = line.substr(line.rfind(':') + 1);
  }

  bool serving() const { return !port_.empty(); }
  const std::string& first_line() const { return child_.first_line(); }
  const std::string& port() const { return port_; }
  pid_t pid() const { return child_.pid(); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + port_ + path; }
  // Still running: not ended, by a signal or otherwise.
  bool alive() const { return ::waitpid(child_.pid(), nullptr, WNOHANG) == 0; }

 private:
  static LineReportingChild::Options with_tmpdir(LineReportingChild::Options options, const ScratchDir& tmp) {
    options.environment.emplace_back("TMPDIR", tmp.path());
    return options;
  }

  LineReportingChild child_;
  std::string port_;
};

ProgramResult curl_to(const std::string& url, const std::string& output) {
  return run_program({"/usr/bin/curl", "-sS", "--max-time", "60", "-o", output, url});
}

// The reported case: a gateway restarted over the cache of an earlier run
// died of SIGPIPE on the first or second client that hung up on a reply
// from a cache file, and within a few dozen on replies from memory (sent
// from a temporary file once past the budget for unsent replies).
TEST(GatewayHangUps, ClientsThatHangUpEndOnlyTheirOwnReplies) {
  ScratchDir root, cache, tmp, work;
  root.write("cached.parquet", paged_bytes(32 << 20, 'c'));
  root.write("memory.parquet", paged_bytes(6 << 20, 'm'));    // within the 16 MiB for unsent replies
  root.write("spooled.parquet", paged_bytes(32 << 20, 's'));  // past them
  {
    const Gateway earlier(root, cache, tmp);
    ASSERT_TRUE(earlier.serving()) << earlier.first_line();
    ASSERT_EQ(curl_to(earlier.url("/cached.parquet"), work.file("got")).status, 0);
  }
  const Gateway gateway(root, cache, tmp);
  ASSERT_TRUE(gateway.serving()) << gateway.first_line();
  // Held in memory once fetched, and sent from there once no reply sends
  // from its cache file any more.
  for (const char* name : {"memory.parquet", "spooled.parquet"})
    ASSERT_EQ(curl_to(gateway.url(std::string("/") + name), work.file("got")).status, 0);
  std::vector<std::string> argv{"/usr/bin/python3", kHangingUpClients, gateway.port(), "54"};
  for (const char* name : {"cached", "memory", "spooled"}) {
    const std::string request =
        work.write(std::string(name) + ".request", "GET /" + std::string(name) + ".parquet HTTP/1.0\r\n\r\n");
    argv.push_back(request + "=" + root.file(std::string(name) + ".parquet"));
  }
  const ProgramResult r = run_program(argv);
  EXPECT_EQ(r.out, "hung up 54, steady 6 of 6 whole, later 3 of 3 whole\n") << r.err;
  EXPECT_TRUE(gateway.alive());
  ASSERT_EQ(curl_to(gateway.url("/cached.parquet"), work.file("got")).status, 0);
  EXPECT_TRUE(slurp_file(work.file("got")) == slurp_file(root.file("cached.parquet")));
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
