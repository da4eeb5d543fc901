// `parquet_gateway serve` under a limit of processes and threads (`prlimit
// --nproc`), run as a user of its own: a gateway that cannot have the
// threads it needs says so before it serves, and one that has no more than
// it needs answers every request.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/another_user.h"
#include "tests/support/gateway_process.h"
#include "tests/support/line_reporting_child.h"
#include "tests/support/scratch_dir.h"

namespace qel {
namespace {

using testing_support::LineReportingChild;
using testing_support::ScratchDir;

const std::string kWaitingClients = std::string(QEL_TEST_SOURCE_DIR) + "/server/tests/waiting_clients.py";

// How a server that cannot start a thread it needs to serve says so.
const std::string kNoThreadLine =
    "error: OSError: [Errno 11] Resource temporarily unavailable: no thread can be started for the server's ";

// What the gateway wrote to standard error but for the lines of Arrow's
// allocator, which says for itself that it could not start its own thread.
std::string own_lines(const std::string& err) {
  std::istringstream lines(err);
  std::string own;
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("<jemalloc>: ", 0) != 0) own += line + "\n";
  return own;
}

// Under limits from 1 up. Below the least it starts with, the gateway ends
// with status 1 and one line before it prints its address (it printed it,
// then aborted, or answered nothing). At the least, 40 clients ask at once
// for a file: each is answered, with the file when a thread was free for
// it, else 503 (they were left unanswered); SIGTERM then ends it with
// status 0.
TEST(GatewayProcessLimits, TooFewThreadsIsSaidBeforeServingAndEveryRequestIsAnswered) {
  const testing_support::AnotherUser user;
  ScratchDir root, cache, tmp;
  if (const std::string why = user.why_not({root.path(), cache.path(), tmp.path()}); !why.empty()) GTEST_SKIP() << why;
  root.write("stable.parquet", std::string(4096, 's'));
  for (const ScratchDir* folder : {&root, &cache, &tmp}) user.give(folder->path());
  for (rlim_t threads = 1;; ++threads) {
    ASSERT_LE(threads, 64u) << "never started";
    SCOPED_TRACE("at most " + std::to_string(threads) + " processes and threads");
    LineReportingChild::Options child;
    child.environment = {{"TMPDIR", tmp.path()}};
    child.keep_output = true;  // its second line is printed, not refused
    child.prepare = user.become(threads);
    testing_support::GatewayProcess gateway(root.path(), cache.path(), {{}, {}, child});
    if (!gateway.serving()) {
      EXPECT_EQ(gateway.first_line(), "");
      EXPECT_EQ(gateway.terminate(), 1);
      const std::string err = own_lines(gateway.standard_error());
      EXPECT_EQ(err.rfind(kNoThreadLine, 0), 0u) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      continue;
    }
    LineReportingChild clients({"/usr/bin/python3", kWaitingClients, gateway.port(), "40", "/stable.parquet"},
                               {{}, true});
    ASSERT_EQ(clients.first_line(), "sent 40");
    std::map<std::string, int> statuses;
    for (std::string line = clients.next_line(); !line.empty(); line = clients.next_line())
      statuses[line.substr(0, line.find(' '))] = std::atoi(line.c_str() + line.find(' ') + 1);
    EXPECT_EQ(statuses["answered"], 40);
    EXPECT_GE(statuses["200"], 1);
    EXPECT_EQ(statuses["200"] + statuses["503"], 40);
    EXPECT_EQ(gateway.terminate(), 0) << gateway.standard_error();
    break;
  }
}

}  // namespace
}  // namespace qel
