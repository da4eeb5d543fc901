// The process-wide settings of a server program, and the child's way back
// to how the program started.
#include "common/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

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

// Marks every descriptor from 3 up close-on-exec: at once where the kernel
// can (Linux 5.11 on), else one by one up to the soft limit.
void close_above_standard_error_at_exec() {
#ifdef SYS_close_range
  constexpr unsigned kCloseRangeCloexec = 1u << 2;  // CLOSE_RANGE_CLOEXEC
  if (::syscall(SYS_close_range, 3u, ~0u, kCloseRangeCloexec) == 0) return;
#endif
  rlimit files{};
  const rlim_t end =
      ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY ? files.rlim_cur : 1 << 20;
  for (rlim_t fd = 3; fd < end; ++fd) {
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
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
  close_above_standard_error_at_exec();
  set_pipe_signal(SIG_DFL);
  if (!g_prepared.load()) return;
  ::sigprocmask(SIG_SETMASK, &g_mask_at_start, nullptr);
  if (g_files_known) ::setrlimit(RLIMIT_NOFILE, &g_files_at_start);
}

}  // namespace qel
