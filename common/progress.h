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
//    is written, so every text a run prints stays as it was. It is redrawn
//    every 250 ms. The environment variable QEL_PROGRESS_INTERVAL (whole
//    milliseconds, at least 1) sets both how often the line is redrawn and how
//    long a run lasts before it appears.
//  - The total is the size of what the work goes over (the input of a
//    compress, the container of a decompress), and what is done rises as the
//    work gets through it; work that goes over its input in several passes
//    reports through ProgressPasses.
//  - Before anything is printed on standard output or error, the work calls
//    progress_clear(): the line, if shown, is erased, and not shown again for
//    the rest of that ProgressLine's life.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qel {

void progress_expect(std::uint64_t bytes);
void progress_advance(std::uint64_t bytes);
void progress_clear();
// What has been reported since the last ProgressLine began: (done, total).
std::pair<std::uint64_t, std::uint64_t> progress_counts();

// The text of the line (without the carriage return and the erase), e.g.
// "  12.3 MB of 45.6 MB (27%)  8.1 MB/s  about 4 s left"; without a total
// only what is done and the rate.
std::string progress_text(std::uint64_t done, std::uint64_t total, double seconds);

// What QEL_PROGRESS_INTERVAL asks for: its whole milliseconds when it holds
// a number of at least 1, else absent.
std::optional<std::chrono::milliseconds> progress_interval_from_setting(const char* value);

// Work that goes over the same `total` bytes in `passes` passes, one after
// another or side by side (say an encode, the coding of its streams and the
// raw alternative): the line's total is `total` once, and what is done is the
// mean of how far the passes got. Thread-safe.
class ProgressPasses {
 public:
  ProgressPasses(std::uint64_t total, unsigned passes);
  ProgressPasses(const ProgressPasses&) = delete;
  ProgressPasses& operator=(const ProgressPasses&) = delete;

  // Pass `pass` got `bytes` further (it never counts past `total`).
  void advance(unsigned pass, std::uint64_t bytes);
  // Pass `pass` is through: the rest of it counts as done.
  void complete(unsigned pass);
  std::uint64_t total() const { return total_; }

 private:
  const std::uint64_t total_;
  std::mutex mutex_;
  std::vector<std::uint64_t> done_;  // per pass
  std::uint64_t sum_ = 0;            // of done_
  std::uint64_t shown_ = 0;          // sum_ / passes, as reported so far
};

class ProgressLine {
 public:
  // Shows the line on `fd` once the run has lasted `delay` (absent: 2 s),
  // redrawn every 250 ms; QEL_PROGRESS_INTERVAL, when set, takes the place
  // of both defaults (a `delay` given still wins). Resets the counters.
  explicit ProgressLine(int fd = 2, std::optional<std::chrono::milliseconds> delay = std::nullopt);
  ~ProgressLine();  // clears the line
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

 private:
  void tick();

  int fd_;
  std::chrono::milliseconds delay_;
  std::chrono::milliseconds interval_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread ticker_;
};

}  // namespace qel
