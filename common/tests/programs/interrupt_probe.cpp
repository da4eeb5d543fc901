// A program that holds a registered temporary file in the folder given and
// waits for SIGINT/SIGTERM in the way its first argument says:
//   default        default mode: waits until the signal ends it
//   graceful-wait  graceful mode, blocks in wait_for_interrupt()
//   graceful-poll  graceful mode, polls interrupt_fd() with a pipe of its own
//   graceful-throw graceful mode, works until throw_if_interrupted() unwinds
//   graceful-twice graceful mode; after the first signal it makes a second
//                  temporary file and waits again, for a second signal
//   graceful-ended graceful mode left again at once: waits like "default"
//   pipe-write     default mode; on SIGUSR1 a helper thread writes to a pipe
//                  whose reader left (SIGPIPE, raised in that thread)
//   fsize-write    the same, writing past the file-size limit (SIGXFSZ)
//   graceful-pipe-write  pipe-write in graceful mode
//   child-group    default mode with a child in a process group of its own,
//                  registered; prints "child PID" after "ready"
//   making         default mode; holds no file, but four helper threads
//                  (which block the signals that stop a program, as a
//                  server's request threads do) make and remove
//                  temporaries in the folder without end: a TempFile, a
//                  TempDir ($TMPDIR is the folder), a WorkingFile and an
//                  AtomicOutput replacing the folder's file "out" (written
//                  before "ready"); "ready" once each has made them all
//                  once, while they go on
// Prints "ready" once the file exists (and "shutting down" in graceful-twice
// after the first signal), and "closing after signal N" when it ends by
// itself, on standard output. It dumps no core, whatever ends it.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/file_io.h"
#include "common/interrupts.h"
#include "common/program_top_level.h"
#include "common/server_process.h"
#include "common/working_file.h"

namespace {

// The "making" mode: temporaries made by threads that take no signal, so
// every signal that ends the program falls on the main thread, at any step
// of their making.
[[noreturn]] void make_temporaries_until_ended(const std::string& dir) {
  ::setenv("TMPDIR", dir.c_str(), 1);
  qel::write_file_atomic(dir + "/out", "first");
  constexpr int kThreads = 4;
  std::atomic<int> started{0};
  std::vector<std::thread> makers;
  {
    const qel::InterruptSignalsBlocked blocked;
    for (int i = 0; i < kThreads; ++i)
      makers.emplace_back([&] {
        for (bool counted = false;; counted = true) {
          {
            qel::TempFile file(".tmp", dir);
            qel::TempDir folder;
            qel::WorkingFile working(dir);
            qel::AtomicOutput out(dir + "/out");
            out.write("again");
            out.commit();
          }
          if (!counted) ++started;
        }
      });
  }
  while (started.load() < kThreads) std::this_thread::yield();
  std::cout << "ready" << std::endl;
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string how = argv[1];
  const std::string dir = argv[2];
  ::prctl(PR_SET_DUMPABLE, 0);  // SIGQUIT and SIGXFSZ dump a core by default
  return qel::run_top_level([&] {
    if (how == "making") make_temporaries_until_ended(dir);
    const bool writes = how == "pipe-write" || how == "fsize-write" || how == "graceful-pipe-write";
    if (how.rfind("graceful", 0) == 0) qel::enable_graceful_interrupts();
    if (how == "graceful-ended") qel::end_graceful_interrupts();
    qel::TempFile held(".tmp", dir);
    held.writer().write("partial");
    if (how == "child-group") {
      const pid_t child = ::fork();
      if (child == 0) {
        ::setpgid(0, 0);
        qel::restore_process_for_child();  // a plain process: the signals at their default
        for (;;) ::pause();
      }
      ::setpgid(child, child);
      qel::register_child_process_group(child);
      std::cout << "ready\nchild " << child << std::endl;
      for (;;) ::pause();
    }
    sigset_t go;
    sigemptyset(&go);
    sigaddset(&go, SIGUSR1);
    if (writes) ::pthread_sigmask(SIG_BLOCK, &go, nullptr);
    std::cout << "ready" << std::endl;
    int sig = 0;
    if (writes) {
      int received = 0;
      ::sigwait(&go, &received);
      // Started as the program's helper threads are: the signals that ask
      // it to stop stay with the main thread, a write's own go to the writer.
      std::thread writer;
      {
        const qel::InterruptSignalsBlocked blocked;
        writer = std::thread([&] {
          if (how == "fsize-write") {
            const rlimit small{4096, RLIM_INFINITY};
            ::setrlimit(RLIMIT_FSIZE, &small);
            qel::TempFile grown(".tmp", dir);
            grown.writer().write(std::string(8192, 'x'));
          } else {
            int ends[2];
            if (::pipe(ends) != 0) return;
            ::close(ends[0]);
            [[maybe_unused]] const ssize_t n = ::write(ends[1], "x", 1);
          }
        });
      }
      writer.join();
      std::cout << "the write did not end the program" << std::endl;
      return 1;
    }
    if (how == "default" || how == "graceful-ended") {
      for (;;) ::pause();
    } else if (how == "graceful-wait") {
      sig = qel::wait_for_interrupt();
    } else if (how == "graceful-poll") {
      // A loop that waits on its own descriptor and the interrupt together.
      int own[2];
      if (::pipe(own) != 0) return 3;
      pollfd fds[2] = {{own[0], POLLIN, 0}, {qel::interrupt_fd(), POLLIN, 0}};
      while (!(fds[1].revents & POLLIN)) ::poll(fds, 2, -1);
      sig = qel::interrupt_signal();
    } else if (how == "graceful-throw") {
      // Each round of "work" ends when the interrupt descriptor is readable
      // (a pause() here could miss a signal that arrives just before it).
      pollfd interrupt{qel::interrupt_fd(), POLLIN, 0};
      for (;;) {
        qel::throw_if_interrupted();
        ::poll(&interrupt, 1, -1);
      }
    } else if (how == "graceful-twice") {
      qel::wait_for_interrupt();
      qel::TempFile during_shutdown(".tmp", dir);
      std::cout << "shutting down" << std::endl;
      for (;;) ::pause();
    }
    std::cout << "closing after signal " << sig << std::endl;
    return 0;
  });
}
