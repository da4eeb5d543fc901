// The process-wide settings of a server program, and the child's way back
// to how the program started.
#include "common/server_process.h"

#include <signal.h>
#include <sys/resource.h>

#include <atomic>

namespace qel {
namespace {

// Written once by prepare_server_process(), before the program starts any
// child; only read after.
std::atomic<bool> g_prepared{false};
sigset_t g_mask_at_start;
bool g_files_known = false;
rlimit g_files_at_start{};

void set_pipe_signal(void (*action)(int)) {
  struct sigaction sa {};
  sa.sa_handler = action;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace

void prepare_server_process() {
  if (g_prepared.load()) return;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &g_mask_at_start);
  g_files_known = ::getrlimit(RLIMIT_NOFILE, &g_files_at_start) == 0;
  g_prepared.store(true);
  set_pipe_signal(SIG_IGN);
  if (g_files_known && g_files_at_start.rlim_cur != g_files_at_start.rlim_max) {
    const rlimit raised{g_files_at_start.rlim_max, g_files_at_start.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &raised);  // refused: the server runs with the limit it has
  }
}

void restore_process_for_child() noexcept {
  set_pipe_signal(SIG_DFL);
  if (!g_prepared.load()) return;
  ::sigprocmask(SIG_SETMASK, &g_mask_at_start, nullptr);
  if (g_files_known) ::setrlimit(RLIMIT_NOFILE, &g_files_at_start);
}

}  // namespace qel
