// Progress of a long run, shown as one self-overwriting line on standard
// error, and the counters that the work reports into.
//
// Contract:
//  - Work of any library reports bytes: progress_expect() adds to the total
//    it will do, progress_advance() to what it has done. Both are cheap and
//    thread-safe, and do nothing visible unless a program shows a line.
//  - A program shows the line with a ProgressLine around a long operation.
//    The line appears only when its descriptor is a terminal and the run has
//    lasted longer than the delay (about 2 seconds); otherwise nothing at all
//    is written, so every text a run prints stays as it was.
//  - Before anything is printed on standard output or error, the work calls
//    progress_clear(): the line, if shown, is erased, and not shown again for
//    the rest of that ProgressLine's life.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace qel {

void progress_expect(std::uint64_t bytes);
void progress_advance(std::uint64_t bytes);
void progress_clear();

// The text of the line (without the carriage return and the erase), e.g.
// "  12.3 MB of 45.6 MB (27%)  8.1 MB/s  about 4 s left"; without a total
// only what is done and the rate.
std::string progress_text(std::uint64_t done, std::uint64_t total, double seconds);

class ProgressLine {
 public:
  explicit ProgressLine(int fd = 2, std::chrono::milliseconds delay = std::chrono::milliseconds(2000));
  ~ProgressLine();  // clears the line
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

 private:
  void tick();

  int fd_;
  std::chrono::milliseconds delay_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread ticker_;
};

}  // namespace qel
