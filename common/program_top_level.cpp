#include "common/program_top_level.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>
#include <optional>

#include "common/checked_standard_output.h"
#include "common/errors.h"
#include "common/heap_policy.h"
#include "common/interrupts.h"
#include "common/library_teardown.h"
#include "common/standard_error_lines.h"
#include "common/standard_output.h"

namespace qel {
namespace {

std::atomic<bool> g_threads_left_running{false};
std::atomic<int> g_runs_in_progress{0};
std::terminate_handler g_previous_terminate = nullptr;

// Counts a run while it lasts: a run inside another one (a module's program
// run by a subcommand) leaves the ending of the process to the outer one.
class RunInProgress {
 public:
  RunInProgress() : outermost_(g_runs_in_progress.fetch_add(1) == 0) {}
  ~RunInProgress() { g_runs_in_progress.fetch_sub(1); }
  RunInProgress(const RunInProgress&) = delete;
  RunInProgress& operator=(const RunInProgress&) = delete;
  bool outermost() const { return outermost_; }

 private:
  const bool outermost_;
};

// A terminate (an exception that left a thread's function) ends the program
// without unwinding: the registered temporaries go first, then the usual
// report and abort.
[[noreturn]] void terminate_after_clean_up() {
  clean_up_before_abrupt_exit();
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

// Never throws: a report that cannot be written still ends with the status.
void report(const std::string& head, const char* kind = "", const char* separator = "",
            const char* text = "") noexcept {
  try {
    std::cout.flush();
    std::cerr << head << kind << separator << text << std::endl;
  } catch (...) {
  }
}

// Ends the process with `status`, skipping the exit-time handlers and
// destructors, once what the run printed has gone out (standard output is
// flushed by then) and its registered temporaries are removed. Threads left
// running may hold the lock of a C stream: only standard error is flushed
// then; otherwise every C stream is, as exit() would.
[[noreturn]] void end_without_teardown(int status, bool threads_still_running) noexcept {
  StandardErrorLines::flush_pending();
  std::fflush(threads_still_running ? stderr : nullptr);
  clean_up_before_abrupt_exit();
  std::_Exit(status);
}

// The status for main() to return, unless the libraries' teardown must not
// run: the outermost run then ends the process here.
int leave_run(int status, const RunInProgress& run) {
  if (run.outermost() && unsafe_library_teardown_loaded()) end_without_teardown(status, false);
  return status;
}

}  // namespace

int run_top_level(const std::function<int()>& body, const TopLevelReporting& reporting) {
  // Before anything is opened: a closed standard descriptor must not be
  // taken by the first file the program opens.
  hold_standard_descriptors();
  return_large_blocks_when_freed();
  share_one_heap_among_threads();
  static const bool terminate_set = [] {
    g_previous_terminate = std::set_terminate(terminate_after_clean_up);
    return true;
  }();
  (void)terminate_set;
  const RunInProgress run;
  // Under a tight address-space limit even the buffers of standard output
  // and error may not be had: the run then fails for want of memory, with
  // its line, never by a crash.
  std::optional<CheckedStandardOutput> printed;
  std::optional<StandardErrorLines> reported;
  try {
    printed.emplace();
    reported.emplace();
  } catch (const std::bad_alloc&) {
    report(reporting.out_of_memory_line);
    return leave_run(1, run);
  }
  int status = 0;
  try {
    status = body();
  } catch (const ExitRequest& e) {
    status = e.status;
  } catch (const Interrupted& e) {
    status = 128 + e.signal_number;
  } catch (const Error& e) {
    report(reporting.error_prefix, e.kind(), ": ", e.what());
    status = 1;
  } catch (const std::bad_alloc&) {
    report(reporting.out_of_memory_line);
    status = 1;
  } catch (const std::exception& e) {
    report("error: ", "", "", e.what());
    status = 1;
  } catch (...) {
    report("error: unexpected failure");
    status = 1;
  }
  // What was printed is part of the result: a run that could not print all
  // of it failed. A run failing already keeps its own status and line.
  if (const int failure = printed->finish(); failure != 0 && status == 0) {
    report(reporting.error_prefix, "OSError", ": ", os_error_text(failure, "standard output").c_str());
    status = 1;
  }
  // Those threads hold temporaries that no unwinding will remove.
  if (g_threads_left_running.load()) end_without_teardown(status, true);
  return leave_run(status, run);
}

void note_threads_left_running() noexcept { g_threads_left_running.store(true); }

bool threads_left_running() noexcept { return g_threads_left_running.load(); }

}  // namespace qel
