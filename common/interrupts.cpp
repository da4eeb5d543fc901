#include "common/interrupts.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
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
// Children signalled before the program dies, as kill() names them: a
// process group as its negated id, a process as its id; 0 marks a free slot.
std::array<std::atomic<pid_t>, kSlots> g_children{};
std::atomic<bool> g_interrupted{false};
// Set once the program is ending (a signal's handler or an abrupt exit
// removes the registered paths): nothing is made from then on.
std::atomic<bool> g_ending{false};
// EndingsHeldOff alive on every thread: the ending waits for none left.
std::atomic<int> g_held_off{0};
std::atomic<int> g_signal{0};
std::atomic<bool> g_graceful{false};
// Self-pipe of the graceful mode: [0] is polled by the program, [1] written by the handler.
std::array<std::atomic<int>, 2> g_wake{-1, -1};
std::mutex g_unregister_mutex;
std::mutex g_install_mutex;
bool g_installed = false;

// The signals met: those a program is sent to stop it (held back from
// helper threads), then those a write raises in its own thread.
constexpr std::array<int, 4> kStopRequests = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::array<int, 6> kEndingSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ};

// How long an ending waits for temporaries being made: each is a few system
// calls, so only a file system that hangs takes so long, and the program
// must end all the same.
constexpr long kHeldOffLimitNs = 5'000'000'000;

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

long monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1'000'000'000L + now.tv_nsec;
}

// From now on nothing is made; what is being made is waited for, so that
// its name is registered (and the entry there) before the registry is read.
// System calls only.
void begin_ending() {
  g_ending.store(true);
  const long give_up = monotonic_ns() + kHeldOffLimitNs;
  while (g_held_off.load() > 0 && monotonic_ns() < give_up) {
    const timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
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

void signal_children(int sig) {
  for (auto& slot : g_children) {
    const pid_t target = slot.load();
    if (target != 0) ::kill(target, sig);
  }
}

[[noreturn]] void die_by(int sig) {
  begin_ending();
  signal_children(sig);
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
    g_interrupted.store(true);  // interrupt_requested() says so on other threads meanwhile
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

// The signals held back on a thread while an ending must not run there.
sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kEndingSignals) sigaddset(&set, sig);
  return set;
}

// A free slot is taken by one atomic exchange, with no lock: a handler
// interrupting this thread, or waiting for an EndingsHeldOff of another
// one, can never wait for a lock held here.
void register_in(Registry& registry, const std::string& path) {
  install_interrupt_handlers();
  char* copy = ::strdup(path.c_str());
  if (copy == nullptr) return;  // no memory: the RAII owner still removes it normally
  for (auto& slot : registry) {
    char* expected = nullptr;
    if (slot.compare_exchange_strong(expected, copy)) return;
  }
  std::free(copy);  // registry full: the RAII owner still removes it normally
}

void unregister_in(Registry& registry, const std::string& path) {
  // No ending runs on this thread while the lock is held: an ending waits
  // for the EndingsHeldOff of other threads, which may wait for this lock.
  const sigset_t held = ending_signals();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &held, &previous);
  struct Restore {
    const sigset_t& mask;
    ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore{previous};
  // Held so that no other unregistering frees the string compared here.
  std::lock_guard<std::mutex> lock(g_unregister_mutex);
  for (auto& slot : registry) {
    char* p = slot.load();
    if (p && path == p) {
      slot.store(nullptr);
      // An ending on another thread may have loaded `p` before the store;
      // it raised its flag before loading, so the flag shows it here and
      // the string is left alone (a few bytes, once per ending).
      if (!g_ending.load()) std::free(p);
      return;
    }
  }
}

void register_child(pid_t target) {
  install_interrupt_handlers();
  for (auto& slot : g_children) {
    pid_t expected = 0;
    if (slot.compare_exchange_strong(expected, target)) return;
  }
  // Registry full: the child still ends by its caller's own limits.
}

void unregister_child(pid_t target) {
  for (auto& slot : g_children) {
    pid_t expected = target;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

}  // namespace

void register_cleanup_path(const std::string& path) { register_in(g_cleanup, path); }

void unregister_cleanup_path(const std::string& path) { unregister_in(g_cleanup, path); }

void register_cleanup_folder(const std::string& path) { register_in(g_cleanup_folders, path); }

void unregister_cleanup_folder(const std::string& path) { unregister_in(g_cleanup_folders, path); }

void register_child_process_group(pid_t group) {
  if (group > 0) register_child(-group);
}

void unregister_child_process_group(pid_t group) {
  if (group > 0) unregister_child(-group);
}

void register_child_process(pid_t pid) {
  if (pid > 0) register_child(pid);
}

void unregister_child_process(pid_t pid) {
  if (pid > 0) unregister_child(pid);
}

void forget_registrations_of_parent() {
  // The parent's strings are left to the end of this process: another
  // thread of the parent may have held the allocator's lock at the fork.
  for (auto& slot : g_cleanup) slot.store(nullptr);
  for (auto& slot : g_cleanup_folders) slot.store(nullptr);
  for (auto& slot : g_children) slot.store(0);
  g_held_off.store(0);  // only the forking thread lives on here
}

void clean_up_before_abrupt_exit() noexcept {
  begin_ending();
  signal_children(SIGTERM);
  remove_registered_paths();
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

EndingsHeldOff::EndingsHeldOff() {
  const sigset_t held = ending_signals();
  pthread_sigmask(SIG_BLOCK, &held, &previous_);
  // Counted before the flag is read, as the ending raises the flag before
  // it reads the count: one of the two sees the other.
  g_held_off.fetch_add(1);
  if (!g_ending.load()) return;
  // The program is ending and may have read the registry already: nothing
  // more may be made. Its last step (the signal raised again, _Exit) ends
  // this thread too.
  g_held_off.fetch_sub(1);
  for (;;) ::pause();
}

EndingsHeldOff::~EndingsHeldOff() {
  g_held_off.fetch_sub(1);
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace qel
