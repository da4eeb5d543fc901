// The qel_doctor program end to end: its output, statuses, report and the
// promise that nothing is written in the scanned folder or left in the
// temporary folder.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/file_io.h"
#include "common/printed_forms.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/small_file_system.h"
#include "tests/support/varying_figures.h"

namespace qel::reports {
namespace {

using testing_support::run_program;
using testing_support::ScratchDir;

std::string doctor() { return std::string(QEL_TEST_BINARY_DIR) + "/bin/qel_doctor"; }

std::set<std::string> listing(const std::string& root) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) names.insert(e.path().string());
  return names;
}

class DoctorProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    EXPECT_EQ(tmp_.entry_count(), 0u) << "temporary files left behind";
    if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  ScratchDir work_, tmp_;
  std::optional<std::string> old_tmpdir_;
};

// A temporary file the disk refuses (here the sample's container past a
// file-size limit the sample stays under, then a small file system as the
// temporary folder) says nothing of the file measured: the scan ends with
// status 1 and the reason, not with a row for the file and a total.
TEST_F(DoctorProgram, ATemporaryFileTheDiskRefusesEndsTheScan) {
  std::filesystem::create_directories(work_.file("d"));
  // 500 bytes that do not compress: their container takes some 600, and the
  // limit lies between (the captured error line stays under it too).
  work_.write("d/a.log", testing_support::noise(500));
  const struct rlimit limit {550, 550};
  const auto limited = testing_support::run_captured(
      {doctor(), "scan", work_.file("d")},
      [&] {
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::signal(SIGXFSZ, SIG_IGN);
      },
      [] {});
  EXPECT_EQ(limited.status, 1) << limited.out << limited.err;
  EXPECT_EQ(limited.out, "");
  EXPECT_EQ(limited.err.rfind("error: OSError: [Errno 27] File too large: '", 0), 0u) << limited.err;

  work_.write("d/noise.log", testing_support::noise(10 * 1024));
  const testing_support::SmallFileSystem full(tmp_.path(), 16 * 1024);
  const auto r = testing_support::run_captured({doctor(), "scan", work_.file("d")}, [&] { full.mount_in_child(); },
                                               [] {});
  if (r.status == testing_support::kNoSmallFileSystem) GTEST_SKIP() << "no small file system can be mounted here";
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("error: OSError: [Errno 28] No space left on device: '", 0), 0u) << r.err;
}

TEST_F(DoctorProgram, ScansAFolderInWalkOrderAndWritesTheReport) {
  std::string log, csv = "id,city,temp\n", nd;
  for (int i = 0; i < 400; ++i) {
    log += "2024-03-01 10:" + std::to_string(10 + i % 50) + ":00 web[42]: GET /item/" + std::to_string(i) + " 200\n";
    csv += std::to_string(i) + ",Oslo," + std::to_string(i % 30) + "\n";
    nd += "{\"id\":" + std::to_string(i) + ",\"ok\":true}\n";
  }
  std::filesystem::create_directories(work_.file("d/sub"));
  work_.write("d/b.csv", csv);
  work_.write("d/a.log", log);
  work_.write("d/x.GZ", "not really gzip\n");
  work_.write("d/empty.txt", "");
  work_.write("d/sub/c.ndjson", nd);
  const auto before = listing(work_.file("d"));

  auto r = run_program({doctor(), "scan", work_.file("d"), "--report", work_.file("r.html")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(listing(work_.file("d")), before);
  const std::size_t a = r.out.find("\na.log "), b = r.out.find("\nb.csv "), c = r.out.find("\nsub/c.ndjson ");
  ASSERT_NE(a, std::string::npos) << r.out;
  EXPECT_LT(a, b);
  ASSERT_NE(b, std::string::npos);
  EXPECT_LT(b, c);
  ASSERT_NE(c, std::string::npos);
  EXPECT_EQ(r.out.find("x.GZ"), std::string::npos);
  EXPECT_EQ(r.out.find("empty.txt"), std::string::npos);
  EXPECT_NE(r.out.find("\n\nscanned 3 file(s), 0.000 GB in "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("report written: " + work_.file("r.html") + "\n"), std::string::npos);

  const std::string page = read_file(work_.file("r.html"));
  EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), 11);
  EXPECT_NE(page.back(), '\n');

  // A file within the sample is measured whole: its ratio is the ratio of a
  // real automatic compression of the file.
  auto q = run_program({testing_support::qel_program(), "compress", "auto", work_.file("d/a.log"),
                        work_.file("a.qel")});
  ASSERT_EQ(q.status, 0) << q.err;
  const std::string ratio =
      fixed(static_cast<double>(log.size()) / static_cast<double>(file_size(work_.file("a.qel"))), 2) + "x  ";
  const std::string a_line = r.out.substr(a + 1, r.out.find('\n', a + 1) - a - 1);
  EXPECT_NE(a_line.find(ratio), std::string::npos) << a_line << " vs " << ratio;
}

TEST_F(DoctorProgram, AnEmptyFolderIsAnEmptyScan) {
  std::filesystem::create_directories(work_.file("empty"));
  auto r = run_program({doctor(), "scan", work_.file("empty")});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(
      testing_support::without_varying_figures(r.out).find("\n\nscanned 0 file(s), 0.000 GB in #s (sample=8 MB/file"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("projected after QEL: 0.000 GB  -> ~$0/yr storage at $0.023/GB-mo (assumption)\n"),
            std::string::npos);
}

TEST_F(DoctorProgram, StatusesOfUsageAndFailures) {
  struct Case { std::vector<std::string> args; int status; };
  const Case cases[] = {
      {{"scan", "d", "--sample-mb", "x"}, 2},
      {{"scan", "d", "--sample-mb", "0x10"}, 2},
      {{"scan", "d", "--max-files", "1.5"}, 2},
      {{"scan", "d", "--rate-storage", "cheap"}, 2},
      {{"scan"}, 2},
      {{}, 2},
      {{"scan", "d", "--bogus"}, 2},
      {{"--help"}, 0},
      {{"scan", "--help"}, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{doctor()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run_program(argv, work_.path());
    EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args) << r.err;
  }
  // A report whose folder is missing is refused before the scan.
  std::filesystem::create_directories(work_.file("d"));
  work_.write("d/a.txt", "hello\nworld\n");
  auto r = run_program({doctor(), "scan", work_.file("d"), "--report", work_.file("no/such/r.html")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: OSError: [Errno 2] No such file or directory: '" + work_.file("no/such/r.html") + "'\n");
}

// The edge values of the scan's numbers: a --max-files of 1 or less measures
// the first candidate alone; a negative --sample-mb measures each file
// whole, where a sample of 1 MB measures a head (the page says how many
// bytes were measured); a --sample-mb of 0 would measure nothing and is
// refused.
TEST_F(DoctorProgram, EdgeValuesOfTheFileCountAndTheSample) {
  std::filesystem::create_directories(work_.file("few"));
  for (const char* name : {"a.log", "b.log", "c.log"}) work_.write(std::string("few/") + name, "one\ntwo\n");
  const struct {
    std::string max_files;
    int files;
  } counts[] = {{"0", 1}, {"-3", 1}, {"-9223372036854775808", 1}, {"1", 1}, {"2", 2}};
  for (const auto& c : counts) {
    SCOPED_TRACE("--max-files " + c.max_files);
    auto r = run_program({doctor(), "scan", work_.file("few"), "--max-files=" + c.max_files});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\n\nscanned " + std::to_string(c.files) + " file(s), "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\na.log "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\nc.log "), std::string::npos) << r.out;
  }

  std::filesystem::create_directories(work_.file("big"));
  std::string csv = "id,name,score\n";
  for (int i = 0; csv.size() < 1536 * 1024; ++i)
    csv += std::to_string(i) + ",name" + std::to_string(i % 7) + "," + std::to_string(i * 3) + "\n";
  work_.write("big/t.csv", csv);
  const std::string whole = "measured on first " + std::to_string(csv.size()) + " bytes";
  const struct {
    std::vector<std::string> sample;
    bool whole;
  } samples[] = {
      {{"--sample-mb", "-1"}, true},
      {{"--sample-mb=-1"}, true},
      {{"--sample-mb", "-9223372036854775808"}, true},
      {{"--sample-mb", "1"}, false},
  };
  for (const auto& c : samples) {
    SCOPED_TRACE(c.sample.back());
    std::vector<std::string> argv{doctor(), "scan", work_.file("big"), "--report", work_.file("r.html")};
    argv.insert(argv.end(), c.sample.begin(), c.sample.end());
    auto r = run_program(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string page = read_file(work_.file("r.html"));
    EXPECT_NE(page.find("measured on first "), std::string::npos) << page;
    EXPECT_EQ(page.find(whole) != std::string::npos, c.whole) << page;
  }

  auto zero = run_program({doctor(), "scan", work_.file("big"), "--sample-mb", "0"});
  EXPECT_EQ(zero.status, 2);
  EXPECT_EQ(zero.out, "");
  EXPECT_EQ(zero.err,
            "Usage: qel_doctor scan [OPTIONS] path\nqel_doctor scan: error: --sample-mb: 0 is out of range (1 to "
            "8796093022207, or negative for the whole file)\n");
}

// SIGINT while a sample is being measured: the program ends by the signal
// and its two temporary files (and the compressor's partial output) are gone.
// Should the scan finish before the signal lands, it must still leave none.
TEST_F(DoctorProgram, InterruptLeavesNoTemporaryFile) {
  std::string log;
  for (int i = 0; log.size() < 8u << 20; ++i)
    log += "2024-03-01 10:00:" + std::to_string(i % 60) + " host app[" + std::to_string(i % 977) + "]: event " +
           std::to_string(i * 7919 % 100003) + " done\n";
  std::filesystem::create_directories(work_.file("d"));
  work_.write("d/big.log", log);
  const std::string program = doctor(), folder = work_.file("d");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0) << "fork: " << std::strerror(errno);
  if (pid == 0) {
    ::execl(program.c_str(), program.c_str(), "scan", folder.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Wait (bounded) until the measurement has made its temporary files.
  const auto give_up = std::chrono::steady_clock::now() + testing_support::kGenerousWait;
  while (tmp_.entry_count() == 0 && std::chrono::steady_clock::now() < give_up) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (pid > 0) {
    ::kill(pid, SIGINT);
    struct rusage usage {};
    const int status = testing_support::wait_for_run(pid, "qel_doctor", &usage);
    EXPECT_TRUE(WIFSIGNALED(status) || WEXITSTATUS(status) == 0) << status;
  }
  // TearDown checks that the temporary folder is empty.
}

}  // namespace
}  // namespace qel::reports
