#include "common/parent_death.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace qel {

void end_with_parent(pid_t parent) noexcept {
  // A SIGTERM the child ignores, or holds back, would never end it.
  struct sigaction term {};
  sigset_t held;
  const bool ignored = ::sigaction(SIGTERM, nullptr, &term) == 0 && term.sa_handler == SIG_IGN;
  const bool blocked = ::pthread_sigmask(SIG_BLOCK, nullptr, &held) == 0 && ::sigismember(&held, SIGTERM) == 1;
  ::prctl(PR_SET_PDEATHSIG, ignored || blocked ? SIGKILL : SIGTERM);
  // Gone before the request: the child now belongs to another process.
  if (::getppid() != parent) ::_exit(128 + SIGTERM);
}

}  // namespace qel
