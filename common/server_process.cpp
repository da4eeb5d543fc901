// The process-wide settings of a server program, and the child's way back
// to how the program started.
#include "common/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>


namespace qel {
namespace {

// Written once by prepare_server_process(), before the program starts any
// child; only read after.
std::atomic<bool> g_prepared{false};
sigset_t g_mask_at_start;
bool g_files_known = false;
rlimit g_files_at_start{};

// The signals a write raises: a server ignores them, its children get them
// back at their default action.
void set_write_signals(void (*action)(int)) {
  struct sigaction sa {};
  sa.sa_handler = action;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGPIPE, SIGXFSZ}) ::sigaction(sig, &sa, nullptr);
}

void mark_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// The descriptor number a /proc/self/fd entry names, or -1 for "." and "..".
int descriptor_named(const char* name) {
  if (*name == '\0') return -1;
  int fd = 0;
  for (const char* c = name; *c; ++c) {
    if (*c < '0' || *c > '9' || fd > (1 << 30)) return -1;
    fd = fd * 10 + (*c - '0');
  }
  return fd;
}

// Marks every open descriptor from 3 up close-on-exec by walking the
// process's own list of them: as many steps as there are descriptors,
// whatever the limit of open files (some hard limits are near 2^30). The
// entries are read by the system call itself into a buffer on the stack, so
// nothing allocates. False when the list cannot be read (no /proc).
bool mark_open_descriptors_close_on_exec() {
#ifdef SYS_getdents64
  const int list = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list < 0) return false;
  alignas(8) char buffer[4096];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, list, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ::close(list);
      return got == 0;
    }
    for (long at = 0; at < got;) {
      // struct linux_dirent64: inode (8 bytes), offset (8), record length
      // (2), type (1), then the name.
      const char* entry = buffer + at;
      unsigned short length = 0;
      std::memcpy(&length, entry + 16, sizeof length);
      const int fd = descriptor_named(entry + 19);
      if (fd > 2 && fd != list) mark_close_on_exec(fd);
      at += length;
    }
  }
#else
  return false;
#endif
}

// Marks every descriptor from 3 up close-on-exec: at once where the kernel
// can (Linux 5.11 on), else by walking the open ones, and only where their
// list cannot be read one by one up to the soft limit.
void close_above_standard_error_at_exec() {
#ifdef SYS_close_range
  constexpr unsigned kCloseRangeCloexec = 1u << 2;  // CLOSE_RANGE_CLOEXEC
  if (::syscall(SYS_close_range, 3u, ~0u, kCloseRangeCloexec) == 0) return;
#endif
  if (mark_open_descriptors_close_on_exec()) return;
  rlimit files{};
  const rlim_t end =
      ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY ? files.rlim_cur : 1 << 20;
  for (rlim_t fd = 3; fd < end; ++fd) mark_close_on_exec(static_cast<int>(fd));
}

}  // namespace

void prepare_server_process() {
  if (g_prepared.load()) return;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &g_mask_at_start);
  g_files_known = ::getrlimit(RLIMIT_NOFILE, &g_files_at_start) == 0;
  g_prepared.store(true);
  set_write_signals(SIG_IGN);
  if (g_files_known && g_files_at_start.rlim_cur != g_files_at_start.rlim_max) {
    const rlimit raised{g_files_at_start.rlim_max, g_files_at_start.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &raised);  // refused: the server runs with the limit it has
  }
}

void restore_process_for_child() noexcept {
  close_above_standard_error_at_exec();
  set_write_signals(SIG_DFL);
  // The program's own handlers (the clean-up of its temporary files) must
  // not run in the child before the exec resets them: a signal then would
  // remove the program's files. An ignored signal stays ignored, as across
  // exec.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN || old.sa_handler == SIG_DFL) continue;
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    ::sigaction(sig, &plain, nullptr);
  }
  if (!g_prepared.load()) return;
  ::sigprocmask(SIG_SETMASK, &g_mask_at_start, nullptr);
  if (g_files_known) ::setrlimit(RLIMIT_NOFILE, &g_files_at_start);
}

}  // namespace qel
