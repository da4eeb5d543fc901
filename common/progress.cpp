// The process-wide progress counters and the ticker that redraws the line.
#include "common/progress.h"

#include "common/interrupts.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace qel {
namespace {

// Running totals since the last ProgressLine reset them. They are atomics, so any worker adds
// without a lock. The ticker loads the two separately, so one redraw may pair a done and a total
// read at slightly different moments.
std::atomic<std::uint64_t> g_done{0};
std::atomic<std::uint64_t> g_total{0};

// The line currently shown, if any: its descriptor and whether text is up.
std::mutex g_line_mutex;
int g_line_fd = -1;       // -1: no line may be drawn
// Set only once the ticker has drawn. progress_clear writes its erase only then, so a run whose
// line never appeared writes nothing at all.
bool g_line_shown = false;

// Retries short writes until all is out, and gives up silently on an error or a zero-byte write.
void write_all(int fd, const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n <= 0) return;  // a line that cannot be drawn is not worth an error
    at += static_cast<std::size_t>(n);
  }
}

// Divides by 1000 until below 1000 or at TB. Bytes print with no decimals, larger units with one:
// 999 gives "999 B", and 1234567 goes 1234.567 kB, then 1.234567, giving "1.2 MB".
std::string amount(double bytes) {
  const char* units[] = {"B", "kB", "MB", "GB", "TB"};
  int u = 0;
  while (bytes >= 1000 && u < 4) {
    bytes /= 1000;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
  return buf;
}

}  // namespace

void progress_expect(std::uint64_t bytes) { g_total += bytes; }
void progress_advance(std::uint64_t bytes) { g_done += bytes; }

std::pair<std::uint64_t, std::uint64_t> progress_counts() { return {g_done.load(), g_total.load()}; }

// Runs under g_line_mutex, so an erase never interleaves with a redraw. Setting g_line_fd to -1
// makes the ticker, which compares it with its own descriptor, stop for good.
void progress_clear() {
  std::lock_guard<std::mutex> lock(g_line_mutex);
  if (g_line_fd >= 0 && g_line_shown) write_all(g_line_fd, "\r\x1b[K");
  g_line_shown = false;
  g_line_fd = -1;
}

// Done is capped at the total. E.g. done 30, total 100, 3 s gives "  30 B of 100 B (30%)  10 B/s
// about 7 s left": 70 left at 10 a second, rounded to nearest by adding 0.5.
std::string progress_text(std::uint64_t done, std::uint64_t total, double seconds) {
  if (total > 0 && done > total) done = total;
  std::string text = "  " + amount(static_cast<double>(done));
  if (total > 0) {
    text += " of " + amount(static_cast<double>(total)) + " (" + std::to_string(done * 100 / total) + "%)";
  }
  if (seconds > 0) {
    const double rate = static_cast<double>(done) / seconds;
    text += "  " + amount(rate) + "/s";
    if (total > 0 && rate > 0 && done < total) {
      const double left = static_cast<double>(total - done) / rate;
      text += "  about " + std::to_string(static_cast<long long>(left + 0.5)) + " s left";
    }
  }
  return text;
}

// Digits only, with no sign or spaces. Each step is capped at 86400000 ms (one day), so a long
// number cannot overflow. Zero counts as unset.
std::optional<std::chrono::milliseconds> progress_interval_from_setting(const char* text) {
  if (!text || !*text) return std::nullopt;
  std::uint64_t value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(*p - '0'), 86400000);
  }
  if (value == 0) return std::nullopt;
  return std::chrono::milliseconds(value);
}

// Zero passes count as one, so done_ is never empty and the mean in advance has a divisor. The
// total is announced once, however many passes there are.
ProgressPasses::ProgressPasses(std::uint64_t total, unsigned passes) : total_(total), done_(passes == 0 ? 1 : passes) {
  progress_expect(total);
}

void ProgressPasses::complete(unsigned pass) { advance(pass, total_); }

// Each step is clamped so a pass never exceeds total_, and only the rise in the mean goes to the
// shared counter. E.g. total 100, 2 passes: pass 0 at 60 makes the mean 30 and reports 30;
// completing pass 1 adds 100, the mean becomes 80, and 50 more is reported. An unknown pass index
// is ignored.
void ProgressPasses::advance(unsigned pass, std::uint64_t bytes) {
  std::uint64_t newly_shown = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pass >= done_.size()) return;
    const std::uint64_t step = std::min(bytes, total_ - done_[pass]);
    done_[pass] += step;
    sum_ += step;
    const std::uint64_t shown = sum_ / done_.size();
    newly_shown = shown - shown_;
    shown_ = shown;
  }
  if (newly_shown) progress_advance(newly_shown);
}

ProgressLine::ProgressLine(int fd, std::optional<std::chrono::milliseconds> delay)
    : fd_(fd),
      delay_(std::chrono::milliseconds(2000)),
      interval_(std::chrono::milliseconds(250)),
      start_(std::chrono::steady_clock::now()) {
  // The setting replaces both the delay and the redraw interval; a `delay` argument then overrides
  // only the delay.
  if (auto setting = progress_interval_from_setting(std::getenv("QEL_PROGRESS_INTERVAL")))
    delay_ = interval_ = *setting;
  if (delay) delay_ = *delay;
  // The counters reset even when no line will be shown, so progress_counts covers this
  // ProgressLine's run either way.
  g_done = 0;
  g_total = 0;
  if (!::isatty(fd_)) return;
  {
    std::lock_guard<std::mutex> lock(g_line_mutex);
    g_line_fd = fd_;
    g_line_shown = false;
  }
  // The ticker only sleeps and draws; it must not take the program's signals.
  const InterruptSignalsBlocked signals_blocked;
  // A thread that fails to start only costs the line; the run goes on.
  try {
    ticker_ = std::thread([this] { tick(); });
  } catch (...) {
    // No line then.
  }
}

// stopping_ is set under mutex_, which the ticker holds except while waiting, so the wake-up
// cannot be missed. Joining before progress_clear means no redraw can follow the erase.
ProgressLine::~ProgressLine() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (ticker_.joinable()) ticker_.join();
  progress_clear();
}

// Wakes every interval_ and draws nothing until delay_ has passed since construction. It takes
// g_line_mutex while holding mutex_, and progress_clear takes only g_line_mutex, so the locks
// never form a cycle. The leading carriage return and erase-to-end redraw the line in place.
void ProgressLine::tick() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stop_cv_.wait_for(lock, interval_, [&] { return stopping_; })) return;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    if (seconds * 1000 < static_cast<double>(delay_.count())) continue;
    const std::string text = progress_text(g_done.load(), g_total.load(), seconds);
    std::lock_guard<std::mutex> line_lock(g_line_mutex);
    if (g_line_fd != fd_) return;  // cleared: not shown again
    write_all(fd_, "\r" + text + "\x1b[K");
    g_line_shown = true;
  }
}

}  // namespace qel
