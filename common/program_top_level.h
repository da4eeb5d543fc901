// The top level every qel program's main() runs: it calls the program's body
// and turns however the body ended into the exit status, so no error ever
// leaves main() as a crash or a stack dump.
//
//   body returns n          -> n
//   ExitRequest{status}     -> status (whoever threw it has printed its line)
//   Interrupted{signal}     -> 128 + signal
//   qel::Error              -> 1, with "error: Kind: message" on standard error
//   std::bad_alloc          -> 1, with "error: out of memory"
//   any other exception     -> 1, with "error: what()" (or "unexpected failure")
//
// What the program printed is part of its result: when the body ended with
// status 0 but standard output refused a write (the final flush included),
// the status is 1, with "error: OSError: [Errno 28] No space left on
// device: 'standard output'" (the program's prefix in place of "error: ");
// a run failing already keeps its own status and line.
//
// Standard output is flushed before every error line (so the two streams stay
// in order on a terminal) and once more at the end. Before the body runs, a
// standard descriptor that is closed gets a placeholder (standard_output.h),
// so no file the program opens takes its number, std::cout is put on the
// checked buffer of checked_standard_output.h and std::cerr on the whole-line
// buffer of standard_error_lines.h for the run, and the heap is set to
// return large blocks when they are freed and to be one for all threads
// (heap_policy.h), so work spread over the task pool stays near a serial
// run's memory, and what one thread frees any other can reuse.
//
// A run that had to leave threads running (note_threads_left_running: a
// server whose handlers did not end within its stop's grace) ends the
// process here with its status, once its outputs are flushed, instead of
// returning: the exit-time destructors and handlers of the libraries would
// otherwise run while those threads still use them. What those threads
// registered for removal (their temporaries, interrupts.h) is removed first
// and their registered children get SIGTERM, as a signal's ending does; so
// before a terminate (an exception leaving a thread) ends the program.
//
// A process holding a library whose own teardown at exit must not run
// (library_teardown.h: Arrow's, whose bundled allocator crashes there once
// an address-space limit denied its set-up) is ended the same way by the
// outermost run, with its status, once the run's outputs are flushed (every
// C stream, as exit() would) and what was registered for removal is removed;
// a run inside another one returns as usual. A caller in such a process
// (a test with Arrow linked) never gets the status back.
#pragma once

#include <functional>
#include <string>

namespace qel {

// How a program words its error lines. The defaults are the qel program's.
struct TopLevelReporting {
  // Written before "Kind: message" of a qel::Error.
  std::string error_prefix = "error: ";
  // The whole line for an allocation failure.
  std::string out_of_memory_line = "error: out of memory";
};

// Runs `body` and returns the process exit status. Never throws.
int run_top_level(const std::function<int()>& body, const TopLevelReporting& reporting = {});

// Tells run_top_level that threads were left running, still using what the
// program holds; it then ends the process as said above. Whoever leaves
// them has said so on standard error. Thread-safe.
void note_threads_left_running() noexcept;

// Whether note_threads_left_running() was called: what those threads use
// must then never be destroyed.
bool threads_left_running() noexcept;

}  // namespace qel
