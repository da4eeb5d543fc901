// Test support: the exit status of a program a test ran, which carries the
// end of what the program wrote to its standard error. It compares and
// converts as the int it holds, and GoogleTest prints it with that text, so
// a failed `EXPECT_EQ(r.status, 0)` says why the program failed without the
// test printing anything itself.
#pragma once

#include <ostream>
#include <string>

namespace qel::testing_support {

// The last few kilobytes of `text`: enough to say why, never a flood.
inline std::string text_tail(const std::string& text) {
  constexpr std::size_t kKept = 8192;
  return text.size() <= kKept ? text : "[...]" + text.substr(text.size() - kKept);
}

class RunStatus {
 public:
  // The exit status, or 128 + the signal that ended the run; -1 before a
  // run. Implicit both ways: the field was an int, and is used as one.
  RunStatus(int value = -1) : value_(value) {}
  RunStatus(int value, const std::string& standard_error) : value_(value), said_(text_tail(standard_error)) {}

  operator int() const { return value_; }

  // How GoogleTest prints the status in a failed assertion.
  friend void PrintTo(const RunStatus& status, std::ostream* os) {
    *os << status.value_;
    if (status.said_.empty()) *os << " (nothing on standard error)";
    else *os << " (its standard error:\n" << status.said_ << (status.said_.back() == '\n' ? "" : "\n") << ")";
  }

 private:
  int value_;
  std::string said_;
};

}  // namespace qel::testing_support
