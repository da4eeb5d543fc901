// qel_desktop against clients that go away: many that hang up in the middle
// of query results (a close, a shutdown, a reset), a result that stays in
// memory (within the 1 MiB a result is written in memory) and one written to
// a temporary file past it and sent from there. No client ends the server or
// another client's reply. Also what the server changes about its process
// at start (its soft limit of open files raised to the hard one, SIGPIPE
// ignored) and what the browser opener it starts gets back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/folder_taken_away.h"
#include "tests/support/generous_wait.h"
#include "tests/support/line_reporting_child.h"
#include "tests/support/process_limits.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace qel::desktop {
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

const std::string kProgram = std::string(QEL_TEST_BINARY_DIR) + "/bin/qel_desktop";
const std::string kHangingUpClients = std::string(QEL_TEST_SOURCE_DIR) + "/server/tests/hanging_up_clients.py";

// qel_desktop --port 0 --no-browser (unless `browser`) --outdir OUT, its
// temporary folder `tmp`, with `path_prefix` before PATH when given.
class Desktop {
 public:
  Desktop(const ScratchDir& out, const ScratchDir& tmp, LineReportingChild::Options options = {}, bool browser = false,
          const std::string& path_prefix = "")
      : child_(command(out, browser), with_environment(std::move(options), tmp, path_prefix)) {
    const std::string& line = child_.first_line();
    const std::size_t colon = line.rfind(':', line.find("  (auth="));
    if (colon != std::string::npos) port_ = std::to_string(std::atoi(line.c_str() + colon + 1));
  }
  const std::string& line() const { return child_.first_line(); }
  const std::string& port() const { return port_; }
  pid_t pid() const { return child_.pid(); }

 private:
  static std::vector<std::string> command(const ScratchDir& out, bool browser) {
    std::vector<std::string> argv{kProgram, "--port", "0", "--outdir", out.path()};
    if (!browser) argv.push_back("--no-browser");
    return argv;
  }
  static LineReportingChild::Options with_environment(LineReportingChild::Options options, const ScratchDir& tmp,
                                                      const std::string& path_prefix) {
    options.environment.emplace_back("TMPDIR", tmp.path());
    if (!path_prefix.empty()) options.environment.emplace_back("PATH", path_prefix + ":" + std::getenv("PATH"));
    return options;
  }

  LineReportingChild child_;
  std::string port_;
};

// A "Name:  value" line of /proc/PID/status (PID "self" for this process).
std::string status_line(const std::string& text, const std::string& name) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
  return "";
}

// Whether signal `sig` is in the signal set of a status line (hexadecimal).
bool in_signal_set(const std::string& hex, int sig) { return (std::stoull(hex, nullptr, 16) >> (sig - 1)) & 1; }

// Each way a result goes out is shown to be the one taken: with its
// temporary folder taken away, the server still sends the small result
// whole, and cannot send the large one.
TEST(DesktopHangUps, ClientsThatHangUpEndOnlyTheirOwnReplies) {
  ScratchDir tmp, out, work;
  // 100,000 rows of some 190 bytes each: all of them make a result of about
  // 19 MB, the first 4,000 one of about 760 KB.
  std::string csv = "id,name\n";
  for (int i = 0; i < 100000; ++i) {
    std::string name;
    for (int k = 0; k < 16; ++k) name += "row" + std::to_string(1000000 + i) + "-";
    csv += std::to_string(i) + "," + name + "\n";
  }
  work.write("t.csv", csv);
  const auto made =
      run_qel({"compress", "auto", work.file("t.csv"), work.file("t.qel"), "--optimize", "query", "--keep-queryable"});
  ASSERT_EQ(made.status, 0) << made.err;
  const Desktop desktop(out, tmp);
  ASSERT_FALSE(desktop.port().empty()) << desktop.line();
  const struct {
    std::string name;
    int last_id;
    std::size_t least_bytes, most_bytes;
  } results[] = {
      {"memory", 3999, 512 << 10, (1 << 20) - 1},
      {"spooled", 99999, 17 << 20, 64 << 20},
  };
  std::vector<std::string> argv{"/usr/bin/python3", kHangingUpClients, desktop.port(), "36"};
  const std::string url = "http://127.0.0.1:" + desktop.port() + "/api/query";
  // The result of `name` as a client gets it, in NAME.body or `to`.
  const auto fetch = [&](const std::string& name, const std::string& to = "") {
    return run_program({"/usr/bin/curl", "-sS", "-f", "--max-time", generous_wait_seconds(), "-o",
                        to.empty() ? work.file(name + ".body") : to, "--data-binary", "@" + work.file(name + ".json"),
                        url});
  };
  for (const auto& result : results) {
    const std::string body = "{\"path\": \"" + work.file("t.qel") + "\", \"where\": {\"id\": [0, " +
                             std::to_string(result.last_id) + "]}, \"limit\": 100000}";
    work.write(result.name + ".json", body);
    // A whole result as a client gets it, which every later one must equal.
    const ProgramResult got = fetch(result.name);
    ASSERT_EQ(got.status, 0) << got.err;
    const std::string text = slurp_file(work.file(result.name + ".body"));
    EXPECT_EQ(text.rfind("{\"rows\": [[\"0\", \"row1000000-", 0), 0u) << text.substr(0, 200);
    EXPECT_NE(text.find("\"row_count\": " + std::to_string(result.last_id + 1) + ", \"truncated\": false"),
              std::string::npos);
    EXPECT_GE(text.size(), result.least_bytes);
    EXPECT_LE(text.size(), result.most_bytes);
    const std::string request =
        "POST /api/query HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    argv.push_back(work.write(result.name + ".request", request) + "=" + work.file(result.name + ".body"));
  }
  {
    const FolderTakenAway no_temporary_files(tmp.path());
    const std::string again = work.file("again.body");
    EXPECT_EQ(fetch("memory", again).status, 0) << "not sent from memory";
    EXPECT_TRUE(slurp_file(again) == slurp_file(work.file("memory.body")));
    EXPECT_NE(fetch("spooled", again).status, 0) << "sent without a temporary file";
  }
  const ProgramResult r = run_program(argv);
  EXPECT_EQ(r.out, "hung up 36, steady 4 of 4 whole, later 2 of 2 whole\n") << r.err;
  EXPECT_EQ(::waitpid(desktop.pid(), nullptr, WNOHANG), 0) << "the server has ended";
  const std::string mode = "http://127.0.0.1:" + desktop.port() + "/api/mode";
  EXPECT_EQ(run_program({"/usr/bin/curl", "-sS", "--max-time", generous_wait_seconds(), mode}).out,
            "{\"mode\": \"dev (no auth, loopback only)\"}");
}

// Started with SIGPIPE ignored and a soft limit of 256 open files (a higher
// hard one), as some parents start programs: the server raises its soft
// limit to the hard one, and the browser opener it starts runs as from a
// shell, with SIGPIPE at its default action, SIGINT and SIGTERM not blocked,
// the soft limit the server started with and none of the server's sockets
// (a browser it starts would otherwise hold the server's port after it).
TEST(DesktopHangUps, TheBrowserOpenerRunsAsFromAShell) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max <= 256) GTEST_SKIP() << "hard limit " << files.rlim_max;
  ScratchDir tmp, out, bin;
  const std::string seen = bin.file("seen.txt");
  // The status is read by the shell itself: a child reading it could catch
  // the shell with every signal blocked while it waits for that child. The
  // file is found beside the script through $0: its path is never shell text.
  bin.write("xdg-open",
            "#!/bin/sh\nseen=\"${0%/*}/seen.txt\"\n"
            "{ while read -r line; do echo \"$line\"; done < /proc/$$/status;"
            " echo \"Files: $(ulimit -S -n)\"; echo \"Sockets: $(ls -l /proc/$$/fd | grep -c socket:)\"; }"
            " > \"$seen.part\" && mv \"$seen.part\" \"$seen\"\n");
  std::filesystem::permissions(bin.file("xdg-open"), std::filesystem::perms::owner_all);
  LineReportingChild::Options options;
  options.open_files_soft_limit = 256;
  options.pipe_signal_ignored = true;
  const Desktop desktop(out, tmp, options, true, bin.path());
  ASSERT_FALSE(desktop.port().empty()) << desktop.line();
  const std::string hard = files.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(files.rlim_max);
  EXPECT_EQ(open_files_limits(desktop.pid()), hard + " " + hard);
  for (int i = 0; i < 3000 && !std::filesystem::exists(seen); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string opener = slurp_file(seen);
  ASSERT_FALSE(opener.empty());
  EXPECT_FALSE(in_signal_set(status_line(opener, "SigIgn"), SIGPIPE)) << opener;
  for (int sig : {SIGINT, SIGTERM, SIGPIPE}) EXPECT_FALSE(in_signal_set(status_line(opener, "SigBlk"), sig)) << sig;
  EXPECT_EQ(status_line(opener, "Files"), " 256");
  // None of the server's sockets (its listening one) passed to the opener.
  EXPECT_EQ(status_line(opener, "Sockets"), " 0");
}

}  // namespace
}  // namespace qel::desktop
