// Test support: the built gateway program serving a folder, started as a
// child (`parquet_gateway serve ROOT --port 0 --cache CACHE` and the test's
// own options), through a wrapper command when the test gives one (a
// program that sets limits or redirects, then runs the words after its
// own); where it listens, from its first line. For the tests of the
// gateway's program, which make their own kinds of it on this one.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/generous_wait.h"
#include "tests/support/line_reporting_child.h"

namespace qel::testing_support {

inline const std::string kGatewayProgram = std::string(QEL_TEST_BINARY_DIR) + "/bin/parquet_gateway";

class GatewayProcess {
 public:
  struct Start {
    std::vector<std::string> options;  // after the serve command's own words
    std::vector<std::string> wrapper;  // the words of a command it is started through, before its own
    LineReportingChild::Options child;
  };

  GatewayProcess(const std::string& root, const std::string& cache, const Start& start)
      : child_(command_line(root, cache, start), start.child) {
    const std::string& line = child_.first_line();
    if (line.find("http://127.0.0.1:") != std::string::npos) port_ = line.substr(line.rfind(':') + 1);
  }

  // Whether it said where it serves (it did not when it could not start).
  bool serving() const { return !port_.empty(); }
  const std::string& first_line() const { return child_.first_line(); }
  pid_t pid() const { return child_.pid(); }
  const std::string& port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + port_ + path; }
  // SIGTERM (or `signal`), and the exit status once it ended (-1: not
  // within kGenerousWait).
  int terminate(int signal = SIGTERM) { return child_.signal_and_wait_at_most(signal, kGenerousWait); }
  // What it wrote to standard error.
  std::string standard_error() const { return child_.standard_error(); }
  // Still running: not ended, by a signal or otherwise.
  bool alive() const { return ::waitpid(child_.pid(), nullptr, WNOHANG) == 0; }

 private:
  static std::vector<std::string> command_line(const std::string& root, const std::string& cache, const Start& start) {
    std::vector<std::string> argv = start.wrapper;
    for (const std::string& word : {kGatewayProgram, std::string("serve"), root, std::string("--port"),
                                    std::string("0"), std::string("--cache"), cache})
      argv.push_back(word);
    argv.insert(argv.end(), start.options.begin(), start.options.end());
    return argv;
  }

  LineReportingChild child_;
  std::string port_;
};

}  // namespace qel::testing_support
