// What a program reports on standard error, written a whole line at a time:
// threads reporting at once (a server's request threads) must never cut
// into each other's lines, as they did when every piece of a line was a
// write of its own.
#pragma once

namespace qel {

// While it lives, std::cerr writes descriptor 2 through a buffer of its own
// that keeps each thread's text apart and writes it a whole line at a time
// (one ::write for one or more complete lines of one thread; partial writes
// and EINTR resumed, a non-blocking descriptor waited for, a failure
// dropped as on an unbuffered stream). A piece without its end of line
// waits for it, for the thread's end, or for the end of the run; std::cerr
// is still flushed after every output operation (and std::cout before it),
// so a complete line never waits.
//
// Made once by run_top_level for a whole run. It changes nothing when
// std::cerr no longer writes through the buffer it had when the program
// started (a caller that sent it elsewhere, or a run_top_level inside
// another one). MessagesOffOutputs, made later, swaps the buffers of
// std::cout and std::cerr and gives them back, so each stream keeps its
// kind of buffer wherever it writes.
class StandardErrorLines {
 public:
  StandardErrorLines();
  StandardErrorLines(const StandardErrorLines&) = delete;
  StandardErrorLines& operator=(const StandardErrorLines&) = delete;
  // Writes what the calling thread has pending and gives std::cerr back the
  // buffer it had. Never throws.
  ~StandardErrorLines();

  // Writes what the calling thread has pending, a line unended included.
  // Never throws.
  static void flush_pending() noexcept;

 private:
  bool installed_ = false;
};

}  // namespace qel
