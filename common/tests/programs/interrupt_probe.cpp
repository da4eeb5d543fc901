// A program that holds a registered temporary file in the folder given and
// waits for SIGINT/SIGTERM in the way its first argument says:
//   default        default mode: waits until the signal ends it
//   graceful-wait  graceful mode, blocks in wait_for_interrupt()
//   graceful-poll  graceful mode, polls interrupt_fd() with a pipe of its own
//   graceful-throw graceful mode, works until throw_if_interrupted() unwinds
//   graceful-twice graceful mode; after the first signal it makes a second
//                  temporary file and waits again, for a second signal
//   graceful-ended graceful mode left again at once: waits like "default"
// Prints "ready" once the file exists (and "shutting down" in graceful-twice
// after the first signal), and "closing after signal N" when it ends by
// itself, on standard output.
#include <poll.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "common/file_io.h"
#include "common/interrupts.h"
#include "common/program_top_level.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string how = argv[1];
  const std::string dir = argv[2];
  return qel::run_top_level([&] {
    if (how != "default") qel::enable_graceful_interrupts();
    if (how == "graceful-ended") qel::end_graceful_interrupts();
    qel::TempFile held(".tmp", dir);
    held.writer().write("partial");
    std::cout << "ready" << std::endl;
    int sig = 0;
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
