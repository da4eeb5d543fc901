// Starting a thread of the server's own (an I/O thread, a request thread).
// The system may refuse one (a limit of processes or threads, `ulimit -u`,
// counts every thread; an address-space limit may leave no room for its
// stack): that is a failure the server answers or reports, never the abort
// of an exception thrown out of std::thread's constructor where nothing
// catches it.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace qel::http {

// Starts `body` on a new thread, stored in `thread` (which must hold none),
// with SIGINT, SIGTERM, SIGHUP and SIGQUIT blocked in it, so that they keep
// reaching the thread that waits for them (common/interrupts.h). Returns 0,
// or the errno of the refusal (EAGAIN; ENOMEM when not even what the thread
// is handed could be allocated), `thread` then left empty. `body` must not
// throw.
int start_thread(std::thread& thread, std::function<void()> body) noexcept;

// The one line of a server that cannot start what it needs to serve: an
// OSError carrying `error`, "[Errno 11] Resource temporarily unavailable: "
// followed by `what`.
[[noreturn]] void throw_cannot_serve(int error, const std::string& what);

}  // namespace qel::http
