#include "mcp_server/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/interrupts.h"
#include "common/parent_death.h"
#include "common/server_process.h"

namespace qel::mcp {
namespace {

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      const int error = errno;
      throw ChildNotStarted(std::string("pipe: ") + std::strerror(error));
    }
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read_end >= 0) ::close(read_end);
    read_end = -1;
  }
  void close_write() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
};

// In the child after fork(): `fd` as descriptor `target`, kept open across
// exec (a copy made by dup2 is; `fd` already there has its flag cleared).
bool put_on(int fd, int target) {
  if (fd != target) return ::dup2(fd, target) == target;
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) == 0;
}

// In the child after fork(): only async-signal-safe calls. Reports a failed
// exec through `report` (closed on a successful exec by O_CLOEXEC).
[[noreturn]] void become_child(pid_t server, const std::vector<char*>& args, const char* folder, Pipe& out,
                               Pipe& err, Pipe& report) {
  ::setpgid(0, 0);
  // Blocked by the parent around fork(), and let through only once
  // restore_process_for_child() has put their default action back: the
  // server's handler would remove the server's temporary files.
  // restore_process_for_child() puts back the mask the program started
  // with, and the rest is unblocked here for a program that never noted it.
  restore_process_for_child();
  sigset_t interrupts;
  sigemptyset(&interrupts);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ}) sigaddset(&interrupts, sig);
  ::sigprocmask(SIG_UNBLOCK, &interrupts, nullptr);
  // A server that dies without passing a signal on (SIGKILL) leaves no
  // tool running for nobody.
  end_with_parent(server);
  // Opened after the descriptors were marked: close-on-exec like them, so
  // only its copy on standard input passes to the program.
  int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int failure = 0;
  if (null_in < 0 || !put_on(null_in, 0) || !put_on(out.write_end, 1) || !put_on(err.write_end, 2)) failure = errno;
  else if (::chdir(folder) != 0)
    failure = errno;
  else {
    ::execv(args[0], args.data());
    failure = errno;
  }
  ssize_t ignored = ::write(report.write_end, &failure, sizeof failure);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& argv, const std::string& working_folder, int limit_seconds,
                      std::uint64_t max_output_bytes) {
  Pipe out, err, report;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid;
  const pid_t server = ::getpid();
  {
    // The child's group gets no signal sent to the server: a server ended
    // by a signal (SIGTERM from a client closing the session, SIGINT, SIGHUP,
    // SIGQUIT) passes it on, so
    // no child runs on after the session, up to its time limit. Held off
    // until the group is registered, such an ending, on any thread, cannot
    // fall in between.
    const EndingsHeldOff held;
    pid = ::fork();
    if (pid < 0) {
      const int error = errno;
      throw ChildNotStarted(std::string("fork: ") + std::strerror(error));
    }
    if (pid == 0) become_child(server, args, working_folder.c_str(), out, err, report);
    // Set the group from both sides, so a kill of the group never races the
    // child's own setpgid.
    ::setpgid(pid, pid);
    register_child_process_group(pid);
  }
  struct Registered {
    pid_t group;
    ~Registered() { unregister_child_process_group(group); }
  } registered{pid};
  out.close_write();
  err.close_write();
  report.close_write();

  int exec_errno = 0;
  ssize_t got;
  do got = ::read(report.read_end, &exec_errno, sizeof exec_errno);
  while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    int ignored;
    ::waitpid(pid, &ignored, 0);
    throw ChildNotStarted("cannot run " + argv[0] + " in " + working_folder + ": " + std::strerror(exec_errno));
  }

  ChildResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
  bool timed_out = false;
  bool too_much = false;  // more output than the caller keeps
  std::uint64_t kept = 0;
  pollfd fds[2] = {{out.read_end, POLLIN, 0}, {err.read_end, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_streams = 2;
  char buffer[65536];
  while (open_streams > 0 && !too_much) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2 && ready > 0 && !too_much; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        kept += static_cast<std::uint64_t>(n);
        too_much = kept > max_output_bytes;
        if (!too_much) sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  if (timed_out || too_much) ::kill(-pid, SIGKILL);

  int wstatus = 0;
  while (true) {
    if (!timed_out && !too_much) {
      // The streams are closed; the child may still be running (it closed
      // them itself), so keep to the deadline while waiting for it.
      const pid_t done = ::waitpid(pid, &wstatus, WNOHANG);
      if (done == pid) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        timed_out = true;
        ::kill(-pid, SIGKILL);
        continue;
      }
      ::usleep(10000);
    } else {
      if (::waitpid(pid, &wstatus, 0) == pid || errno != EINTR) break;
    }
  }
  if (timed_out)
    throw ChildTimedOut("timed out after " + std::to_string(limit_seconds) + " seconds: the child was killed");
  if (too_much)
    throw ChildOutputTooLarge("the output passed " + std::to_string(max_output_bytes >> 20) +
                              " MiB, the most a tool's result holds: the child was stopped; ask for less (for a "
                              "query: fewer columns, a narrower WHERE)");
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
  return result;
}

}  // namespace qel::mcp
