// A program that starts a child as a server does (prepare_server_process at
// start, restore_process_for_child before exec) and reports what the child
// gets. `child_start_probe HOW`:
//   as-is          on this kernel as it is
//   no-close-range close_range refused (ENOSYS, as before Linux 5.9) and any
//                  fcntl() on a descriptor number past every open one ending
//                  the process (SIGSYS): only a walk over the open
//                  descriptors passes
//   no-close-range-every-number  close_range refused, fcntl() allowed: for a
//                  run where /proc cannot be read either (no_unnamed_files.c
//                  with QEL_TEST_NO_PROC_FD=1), which tries every number
//                  up to the soft limit
// With descriptors 5, 9, 100 and 3000 open without close-on-exec, a soft
// limit of 4,096 open files and SIGPIPE, SIGXFSZ ignored from the start (as
// some parents start programs), it execs itself as `child_start_probe
// report`, which prints
//   open 0 1 2            the descriptors open in the child (below 4,096)
//   default SIGPIPE ...   which of SIGPIPE, SIGXFSZ are at their default
//   ignored ...           action, which ignored
//   files 4096            its soft limit of open files
// Status 77 when the set-up cannot be made here (seccomp, the limits).
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "common/server_process.h"

namespace {

constexpr int kReportedBelow = 4096;
constexpr int kHighestOpen = 3000;
// An fcntl() on a number at or past this one ends the process.
constexpr unsigned kPastEveryOpen = 3500;

int report() {
  std::string open = "open";
  for (int fd = 0; fd < kReportedBelow; ++fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) open += " " + std::to_string(fd);
  }
  std::string by_default = "default", ignored = "ignored";
  for (const auto& [sig, name] : {std::pair{SIGPIPE, "SIGPIPE"}, std::pair{SIGXFSZ, "SIGXFSZ"}}) {
    struct sigaction now {};
    ::sigaction(sig, nullptr, &now);
    (now.sa_handler == SIG_IGN ? ignored : by_default) += std::string(" ") + name;
  }
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  std::printf("%s\n%s\n%s\nfiles %llu\n", open.c_str(), by_default.c_str(), ignored.c_str(),
              static_cast<unsigned long long>(files.rlim_cur));
  return 0;
}

// Refuses close_range, and with `past_every_open` ends the process at an
// fcntl() on a number past every open descriptor.
bool refuse_close_range(bool past_every_open) {
#if defined(__x86_64__) && defined(__NR_close_range)
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, past_every_open ? __NR_fcntl : ~0u, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kPastEveryOpen, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
#else
  return false;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string how = argv[1];
  if (how == "report") return report();
  // What a server may hold: descriptors without close-on-exec, one far up.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || (files.rlim_max != RLIM_INFINITY && files.rlim_max < 4096)) {
    std::printf("the hard limit of open files is below 4096\n");
    return 77;
  }
  files.rlim_cur = kReportedBelow;
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return 77;
  for (int fd : {5, 9, 100, kHighestOpen})
    if (::dup2(2, fd) != fd) return 3;
  for (int sig : {SIGPIPE, SIGXFSZ}) ::signal(sig, SIG_IGN);
  qel::prepare_server_process();
  // The walk it stands for must be out of reach, or the case would pass
  // through the walk without trying every number.
  if (how == "no-close-range-every-number" && ::access("/proc/self/fd", X_OK) == 0) {
    std::printf("/proc/self/fd can still be read: the library that hides it is not loaded\n");
    return 3;
  }
  if (how != "as-is" && !refuse_close_range(how == "no-close-range")) {
    std::printf("seccomp cannot refuse close_range here\n");
    return 77;
  }
  qel::restore_process_for_child();
  ::execl(argv[0], argv[0], "report", static_cast<char*>(nullptr));
  std::printf("exec: %s\n", std::strerror(errno));
  return 4;
}
