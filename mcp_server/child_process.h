// Runs a program as a child process with its standard input on /dev/null,
// its standard output and standard error captured apart, in a chosen working
// folder, and a time limit past which the child (and anything it started in
// its process group) is killed.
#pragma once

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

// The child could not be started (no such program, not executable, ...).
struct ChildNotStarted : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// argv[0] is the program path, run as given (no search of PATH). The child
// inherits the environment.
ChildResult run_child(const std::vector<std::string>& argv, const std::string& working_folder,
                      int limit_seconds);

}  // namespace qel::mcp
