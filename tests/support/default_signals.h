// Test support: every signal at its default action and none blocked, for a
// test program at its start and for each child the helpers start. A program
// run from a background job or nohup inherits SIGINT, SIGQUIT or SIGHUP
// ignored, and some launchers block signals; a test that sends one of them,
// or waits for a child it stopped by one, would then wait for good. So the
// tests see what a shell gives a program, wherever they were started from.
#pragma once

#include <signal.h>

namespace qel::testing_support {

// Each standard signal that is ignored goes back to its default action (a
// handler is left as it is: exec replaces it by the default anyway), and the
// calling thread's mask is emptied. System calls only: safe in a child
// forked from a process with threads, before it execs.
inline void restore_default_signals() {
  for (int sig = 1; sig < 32; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) != 0 || now.sa_handler != SIG_IGN) continue;
    struct sigaction by_default {};
    by_default.sa_handler = SIG_DFL;
    ::sigemptyset(&by_default.sa_mask);
    ::sigaction(sig, &by_default, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace qel::testing_support
