// Runs a program as a child process with its standard input on /dev/null,
// its standard output and standard error captured apart, in a chosen working
// folder, a time limit and a limit on what it prints, past either of which
// the child (and anything it started in its process group) is killed.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace qel::mcp {

struct ChildResult {
  int status = 0;  // exit status; minus the signal number when a signal ended it
  std::string out;
  std::string err;
};

// The child ran past its limit and was killed.
struct ChildTimedOut : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The child printed more than the caller keeps, and was killed.
struct ChildOutputTooLarge : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The child could not be started (no such program, not executable, ...).
struct ChildNotStarted : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// argv[0] is the program path, run as given (no search of PATH). The child
// inherits the environment. Its two streams together are kept up to
// `max_output_bytes`; one byte more and it is killed (ChildOutputTooLarge).
ChildResult run_child(const std::vector<std::string>& argv, const std::string& working_folder, int limit_seconds,
                      std::uint64_t max_output_bytes);

}  // namespace qel::mcp
