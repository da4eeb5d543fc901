// What a program prints on standard output, written so that a print the
// system refuses is known: a result that could not be printed in full (a full
// disk, /dev/full, a file-size limit, a pipe whose reader left while SIGPIPE
// is ignored) must never end a run as a success.
#pragma once

namespace qel {

// While it lives, std::cout writes descriptor 1 through a buffer of its own
// that writes with ::write (partial writes and EINTR resumed, a non-blocking
// descriptor waited for) and remembers the errno of the first write that
// failed; from then on what is printed there is dropped, so the output never
// gets a hole. Line-buffered when descriptor 1 is a terminal, else
// fully buffered, as C's stdout is; safe to use from several threads.
//
// Made once by run_top_level for a whole run, after the closed standard
// descriptors are held: it starts the run with no failure known. It changes
// nothing when std::cout no longer writes through the buffer it had when the
// program started (a caller that sent it elsewhere, or a run_top_level inside
// another one). A standard output that was closed when the program started
// is no failure: what is printed there is lost, as it always was.
class CheckedStandardOutput {
 public:
  CheckedStandardOutput();
  CheckedStandardOutput(const CheckedStandardOutput&) = delete;
  CheckedStandardOutput& operator=(const CheckedStandardOutput&) = delete;
  // Flushes and gives std::cout back the buffer it had. Never throws.
  ~CheckedStandardOutput();

  // Flushes what std::cout and C's stdout hold and returns
  // standard_output_failure(). Never throws.
  int finish() noexcept;

 private:
  bool installed_ = false;
};

// The errno of the first write to standard output that failed in this run
// (the final flush and C's stdout included once finish() ran), 0 when none
// did or when no CheckedStandardOutput is in place.
int standard_output_failure() noexcept;

// Takes back the failure of a write to standard output that the program has
// answered itself (qel_mcp, whose one client going away ends its session
// cleanly), so that the run ends with the status the program returns; what
// is printed on standard output after it is dropped. Returns the errno
// taken back, 0 when no write failed.
int take_standard_output_failure() noexcept;

// Throws os_error(errno, "standard output"), printed as
// "OSError: [Errno 28] No space left on device: 'standard output'", when a
// write to standard output failed in this run. Loops that print a long result
// call it so that they stop at the first failure, and a program calls it
// after flushing its result, before it prints anything more on standard error.
void check_standard_output();

}  // namespace qel
