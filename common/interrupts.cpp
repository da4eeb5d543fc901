#include "common/interrupts.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/errors.h"

namespace qel {
namespace {

// Signal-safe registry: fixed slots of heap-owned C strings, read by the
// handler with atomic loads only.
constexpr std::size_t kSlots = 256;
std::array<std::atomic<char*>, kSlots> g_cleanup{};
std::array<std::atomic<char*>, kSlots> g_cleanup_folders{};
// Process groups signalled before the program dies; 0 marks a free slot.
std::array<std::atomic<pid_t>, kSlots> g_child_groups{};
std::atomic<bool> g_interrupted{false};
std::atomic<int> g_signal{0};
std::atomic<bool> g_graceful{false};
// Self-pipe of the graceful mode: [0] is polled by the program, [1] written by the handler.
std::array<std::atomic<int>, 2> g_wake{-1, -1};
std::mutex g_register_mutex;
std::mutex g_install_mutex;
bool g_installed = false;

// The signals met: those a program is sent to stop it (held back from
// helper threads), then those a write raises in its own thread.
constexpr std::array<int, 4> kStopRequests = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::array<int, 6> kEndingSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ};

// The signals a graceful program stops on cleanly; the others end it at
// once whatever the mode.
bool asks_for_a_clean_stop(int sig) { return sig == SIGINT || sig == SIGTERM || sig == SIGHUP; }

// Every file directly in the folder, then the folder: system calls only,
// the entries read into a buffer on the stack.
void remove_folder(const char* path) {
  const int folder = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder >= 0) {
    alignas(8) char buffer[4096];
    long got;
    while ((got = ::syscall(SYS_getdents64, folder, buffer, sizeof buffer)) > 0) {
      for (long at = 0; at < got;) {
        // struct linux_dirent64: inode (8 bytes), offset (8), record length
        // (2), type (1), then the name.
        unsigned short length = 0;
        std::memcpy(&length, buffer + at + 16, sizeof length);
        const char* name = buffer + at + 19;
        const bool dots = name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
        if (!dots) ::unlinkat(folder, name, 0);
        at += length;
      }
    }
    ::close(folder);
  }
  ::rmdir(path);
}

void remove_registered_paths() {
  for (auto& slot : g_cleanup) {
    char* p = slot.load();
    if (p) ::unlink(p);
  }
  for (auto& slot : g_cleanup_folders) {
    char* p = slot.load();
    if (p) remove_folder(p);
  }
}

void signal_child_groups(int sig) {
  for (auto& slot : g_child_groups) {
    const pid_t group = slot.load();
    if (group > 0) ::kill(-group, sig);
  }
}

[[noreturn]] void die_by(int sig) {
  signal_child_groups(sig);
  remove_registered_paths();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
  // The signal is blocked while its handler runs: unblock it so the
  // re-raised one is delivered now.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  std::_Exit(128 + sig);
}

extern "C" void on_interrupt(int sig) {
  const int saved_errno = errno;
  if (!asks_for_a_clean_stop(sig)) {
    g_interrupted.store(true);  // strings the handler may still read stay allocated
    die_by(sig);
  }
  const bool first = !g_interrupted.exchange(true);
  if (!g_graceful.load() || !first) die_by(sig);
  g_signal.store(sig);
  const int fd = g_wake[1].load();
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

void install_locked() {
  if (g_installed) return;
  g_installed = true;
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: blocking calls see EINTR
  for (int sig : kEndingSignals) {
    struct sigaction old {};
    sigaction(sig, nullptr, &old);
    if (old.sa_handler == SIG_IGN) continue;  // respect an inherited "ignore"
    sigaction(sig, &sa, nullptr);
  }
}

int require_wake_fd() {
  if (!g_graceful.load()) throw RuntimeFailure("interrupts are not in graceful mode");
  return g_wake[0].load();
}

}  // namespace

void install_interrupt_handlers() {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  install_locked();
}

void enable_graceful_interrupts() {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  if (g_graceful.load()) return;
  if (g_wake[0].load() < 0) {  // made once, kept when the mode is left and entered again
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw_os_error(errno, "");
    g_wake[0].store(fds[0]);
    g_wake[1].store(fds[1]);
  }
  // A signal that arrived before the switch already ended the program (or is
  // ignored), so the graceful handler starts from a clean state.
  g_graceful.store(true);
  install_locked();
}

bool graceful_interrupts_enabled() { return g_graceful.load(); }

void end_graceful_interrupts() {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  g_graceful.store(false);
}

namespace {

using Registry = std::array<std::atomic<char*>, kSlots>;

void register_in(Registry& registry, const std::string& path) {
  install_interrupt_handlers();
  char* copy = ::strdup(path.c_str());
  std::lock_guard<std::mutex> lock(g_register_mutex);
  for (auto& slot : registry) {
    char* expected = nullptr;
    if (slot.compare_exchange_strong(expected, copy)) return;
  }
  std::free(copy);  // registry full: the RAII owner still removes it normally
}

void unregister_in(Registry& registry, const std::string& path) {
  std::lock_guard<std::mutex> lock(g_register_mutex);
  for (auto& slot : registry) {
    char* p = slot.load();
    if (p && path == p) {
      slot.store(nullptr);
      // A handler running on another thread may have loaded `p` before the
      // store; it raised the flag before loading, so the flag shows it here
      // and the string is left alone (a few bytes, once per interrupted run).
      if (!g_interrupted.load()) std::free(p);
      return;
    }
  }
}

}  // namespace

void register_cleanup_path(const std::string& path) { register_in(g_cleanup, path); }

void unregister_cleanup_path(const std::string& path) { unregister_in(g_cleanup, path); }

void register_cleanup_folder(const std::string& path) { register_in(g_cleanup_folders, path); }

void unregister_cleanup_folder(const std::string& path) { unregister_in(g_cleanup_folders, path); }

void register_child_process_group(pid_t group) {
  if (group <= 0) return;
  install_interrupt_handlers();
  for (auto& slot : g_child_groups) {
    pid_t expected = 0;
    if (slot.compare_exchange_strong(expected, group)) return;
  }
  // Registry full: the child still ends by its caller's own limits.
}

void unregister_child_process_group(pid_t group) {
  if (group <= 0) return;
  for (auto& slot : g_child_groups) {
    pid_t expected = group;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

bool interrupt_requested() { return g_interrupted.load(); }

int interrupt_signal() { return g_signal.load(); }

int interrupt_fd() { return require_wake_fd(); }

int wait_for_interrupt() {
  const int fd = require_wake_fd();
  pollfd p{fd, POLLIN, 0};
  while (!g_interrupted.load() || g_signal.load() == 0) {
    int r = ::poll(&p, 1, -1);
    if (r < 0 && errno != EINTR) throw_os_error(errno, "");
  }
  return g_signal.load();
}

void throw_if_interrupted() {
  if (g_interrupted.load()) {
    const int sig = g_signal.load();
    throw Interrupted{sig != 0 ? sig : SIGINT};
  }
}

InterruptSignalsBlocked::InterruptSignalsBlocked() {
  sigset_t block;
  sigemptyset(&block);
  for (int sig : kStopRequests) sigaddset(&block, sig);
  pthread_sigmask(SIG_BLOCK, &block, &previous_);
}

InterruptSignalsBlocked::~InterruptSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace qel
