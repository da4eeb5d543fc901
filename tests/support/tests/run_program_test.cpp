// The helpers that run a program as a child: a child that cannot be started
// or waited for fails the run with the reason, never lends it another
// child's status (or none, as 0); every child starts with the signals at
// their defaults, whatever this process ignores or blocks; and a failed
// assertion on a run's status shows what the program said.
#include "tests/support/run_program.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/killed_runs.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/watched_child.h"

namespace qel::testing_support {
namespace {

constexpr int kCannotFilter = 3;

// In the calling process: every new process or thread is refused (EAGAIN,
// as when a user's process limit is reached) and no signal can be sent
// (EPERM), so a helper that went on after a failed fork could signal no
// other process. False when the system does not allow the filter.
bool forbid_new_processes() {
#if defined(__x86_64__)
  constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  std::vector<sock_filter> program{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  const auto answer = [&](long call, int error) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)));
  };
  answer(SYS_clone, EAGAIN);
#ifdef SYS_clone3
  answer(SYS_clone3, EAGAIN);
#endif
#ifdef SYS_fork
  answer(SYS_fork, EAGAIN);
#endif
#ifdef SYS_vfork
  answer(SYS_vfork, EAGAIN);
#endif
  answer(SYS_kill, EPERM);
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

// What `attempt` returns, run in a child process of this test in which no
// process can be started; when `other_child` holds, that child first started
// one of its own that ended with status 42 and is not yet waited for. An
// empty optional when the system does not allow the filter.
std::optional<std::string> with_fork_refused(const std::function<std::string()>& attempt, bool other_child) {
  const int said = memory_file("what the attempt returned");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("cannot fork the test's own child");
  if (pid == 0) {
    if (other_child) {
      const pid_t other = ::fork();
      if (other == 0) ::_exit(42);
      siginfo_t info{};
      ::waitid(P_PID, static_cast<id_t>(other), &info, WEXITED | WNOWAIT);  // ended, not reaped
    }
    if (!forbid_new_processes()) ::_exit(kCannotFilter);
    std::string verdict;
    try {
      verdict = attempt();
    } catch (const std::exception& e) {
      verdict = std::string("threw: ") + e.what();
    }
    if (::write(said, verdict.data(), verdict.size()) < 0) ::_exit(1);
    ::_exit(0);
  }
  struct rusage usage {};
  const int wstatus = wait_for_run(pid, "the test's own child", &usage);
  const std::string verdict = whole_file_at(said);
  ::close(said);
  if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == kCannotFilter) return std::nullopt;
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0)
    return "the test's own child ended with status " + std::to_string(exit_status_of(wstatus));
  return verdict;
}

std::string status_of(const ProgramResult& r) {
  return "status " + std::to_string(r.status) + ", standard output '" + r.out + "'";
}

TEST(RunProgram, AFailedForkFailsTheRunAndNeverTakesAnotherChildsStatus) {
  ScratchDir dir;
  const std::string tmpdir = dir.path();
  struct Case {
    const char* helper;
    std::function<std::string()> attempt;
  };
  const Case cases[] = {
      {"run_program",
       [] {
         return status_of(run_program({"/bin/echo", "ran"}));
       }},
      {"run_program_fed",
       [] {
         return status_of(run_program_fed({"/bin/cat"}, [](std::string& piece) {
           piece = "ran";
           return false;
         }));
       }},
      {"passes_in_capped_child",
       [] { return std::string(passes_in_capped_child([] { return true; }, 1u << 30) ? "passed" : "did not pass"); }},
      {"run_killed_after",
       [&] {
         run_killed_after({"/bin/true"}, tmpdir, std::chrono::milliseconds(100));
         return std::string("returned");
       }},
      {"WatchedChild",
       [] {
         WatchedChild child({"/bin/true"});
         const int status = child.signal_and_wait(0);
         return "status " + std::to_string(status) + ": " + child.account();
       }},
  };
  for (const auto& c : cases) {
    for (bool other_child : {true, false}) {
      SCOPED_TRACE(std::string(c.helper) + (other_child ? ", another child ended with 42" : ", no other child"));
      const std::optional<std::string> verdict = with_fork_refused(c.attempt, other_child);
      if (!verdict) GTEST_SKIP() << "this system refuses a seccomp filter";
      const bool failed = verdict->rfind("threw: cannot start", 0) == 0 ||
                          verdict->rfind("status 127: /bin/true ended with status 127", 0) == 0;
      EXPECT_TRUE(failed) << *verdict;
      EXPECT_NE(verdict->find("fork: Resource temporarily unavailable"), std::string::npos) << *verdict;
    }
  }
}

// With SIGCHLD ignored, an ended child is reaped by the system and no wait
// finds it: that is a run that cannot be judged, never a status 0.
TEST(RunProgram, AChildThatCannotBeWaitedForFailsTheRun) {
  struct ChildSignalIgnored {
    void (*previous)(int) = ::signal(SIGCHLD, SIG_IGN);
    ~ChildSignalIgnored() { ::signal(SIGCHLD, previous); }
  } ignored;
  try {
    const ProgramResult r = run_program({"/bin/sh", "-c", "exit 3"});
    ADD_FAILURE() << "the run gave " << ::testing::PrintToString(r.status);
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot wait for /bin/sh: No child processes"), std::string::npos) << e.what();
  }
}

TEST(RunProgram, ARunThatOutlastsItsLimitIsKilledAndSaysSo) {
  WatchedChild sleeper({"/bin/sleep", "600"});
  const pid_t pid = sleeper.pid();
  struct rusage usage {};
  try {
    wait_for_run(pid, "/bin/sleep", &usage, std::chrono::milliseconds(50));
    ADD_FAILURE() << "the wait returned";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("/bin/sleep did not end within"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("was killed"), std::string::npos) << e.what();
  }
  EXPECT_EQ(::kill(pid, 0), -1) << "the child still exists";
}

// The signals a test may send its child, each ignored and blocked here (as
// in a program started from a background job, or by a launcher that blocks
// them): the children the helpers start have them at their defaults.
TEST(RunProgram, ChildrenStartWithTheSignalsAtTheirDefaults) {
  const std::vector<int> signals{SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ};
  std::vector<void (*)(int)> previous;
  for (int sig : signals) previous.push_back(::signal(sig, SIG_IGN));
  sigset_t blocked, before;
  ::sigemptyset(&blocked);
  for (int sig : signals) ::sigaddset(&blocked, sig);
  ::sigprocmask(SIG_BLOCK, &blocked, &before);
  struct PutBack {
    std::function<void()> put_back;
    ~PutBack() { put_back(); }
  } put_back{[&] {
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    for (std::size_t i = 0; i < signals.size(); ++i) ::signal(signals[i], previous[i]);
  }};

  ScratchDir dir;
  const std::string status_file = dir.file("status");
  // The child copies its own /proc status to `status_file` (no shell: one
  // shows its signals blocked while it waits for a command).
  const std::vector<std::string> copying{"/bin/dd", "if=/proc/self/status", "of=" + status_file, "status=none"};
  const auto masks = [&] {
    const std::string text = slurp_file(status_file);
    std::filesystem::remove(status_file);
    std::smatch m;
    unsigned long long ignored = ~0ull, blocked_mask = ~0ull;
    if (std::regex_search(text, m, std::regex("SigIgn:\t([0-9a-f]+)"))) ignored = std::stoull(m[1], nullptr, 16);
    if (std::regex_search(text, m, std::regex("SigBlk:\t([0-9a-f]+)"))) blocked_mask = std::stoull(m[1], nullptr, 16);
    return std::make_pair(ignored, blocked_mask);
  };
  struct Case {
    const char* helper;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"run_program", [&] { ASSERT_EQ(run_program(copying).status, 0); }},
      {"run_captured with a set-up of its own",
       [&] {
         ASSERT_EQ(run_captured(
                       copying, [] {}, [] {})
                       .status,
                   0);
       }},
      {"WatchedChild", [&] { ASSERT_EQ(WatchedChild(copying).signal_and_wait(0), 0); }},
      {"run_killed_after",
       [&] {
         run_killed_after(copying, dir.path(), kGenerousWait);
         ASSERT_TRUE(std::filesystem::exists(status_file));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.helper);
    c.run();
    const auto [ignored, blocked_mask] = masks();
    for (int sig : signals) {
      EXPECT_FALSE(ignored & (1ull << (sig - 1))) << "signal " << sig << " is ignored";
      EXPECT_FALSE(blocked_mask & (1ull << (sig - 1))) << "signal " << sig << " is blocked";
    }
  }
}

// A run's status, printed by a failed assertion, brings the end of what the
// program wrote to its standard error.
TEST(RunProgram, AFailedAssertionOnTheStatusShowsTheStandardError) {
  const ProgramResult r = run_program({"/bin/sh", "-c", "echo 'error: no space left for the index' >&2; exit 1"});
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(r.status, 0), "error: no space left for the index");
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(0, r.status), "error: no space left for the index");
  const ProgramResult silent = run_program({"/bin/sh", "-c", "exit 2"});
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(silent.status, 0), "2 (nothing on standard error)");
  // It still compares and converts as the int it holds.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.status != 0 && r.status == silent.status - 1);
  EXPECT_EQ(std::to_string(r.status), "1");

  const std::string flood(100000, 'x');
  const ProgramResult loud =
      run_program({"/bin/sh", "-c", "printf %s \"$1\" >&2; echo 'the last words' >&2; exit 1", "sh", flood});
  const std::string printed = ::testing::PrintToString(loud.status);
  EXPECT_NE(printed.find("the last words"), std::string::npos);
  EXPECT_LT(printed.size(), 10000u) << "the end of the text, never all of it";
}

}  // namespace
}  // namespace qel::testing_support
