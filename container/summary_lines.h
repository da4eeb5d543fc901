// Lines that say an output is done ("decompressed -> OUT", "integrity:
// SHA-256 verified"), held back until it is.
#pragma once

#include <ostream>
#include <sstream>
#include <string>

namespace qel {

// How "decompressed -> OUT" names its output: as given, but for a working
// file of the run (common/working_file.h), whose path (/proc/self/fd/N)
// means nothing to whoever reads the line: "a working file in 'FOLDER'".
std::string shown_output_name(const std::string& output_path);

// What a writer prints into lines() reaches `out` once the work given to
// after() has ended with the output in place. When the work fails before
// checked() (a decode that does not match its digest), the lines come before
// its error, as they always stood; when it fails after (the write or the
// final flush of a checked output), they are dropped. So a failed write is
// never preceded by a line saying the output was written and verified.
class SummaryLines {
 public:
  explicit SummaryLines(std::ostream& out) : out_(out) {}
  SummaryLines(const SummaryLines&) = delete;
  SummaryLines& operator=(const SummaryLines&) = delete;

  std::ostream& lines() { return held_; }
  // The output is checked: from here on, a failure drops the lines.
  void checked() { checked_ = true; }

  // Runs `work`, then prints what it put in lines(); rethrows its error.
  template <class Work>
  void after(Work&& work) {
    try {
      work();
    } catch (...) {
      if (!checked_) release();
      throw;
    }
    release();
  }

 private:
  void release() {
    out_ << held_.str();
    held_.str(std::string());
  }

  std::ostream& out_;
  std::ostringstream held_;
  bool checked_ = false;
};

}  // namespace qel
