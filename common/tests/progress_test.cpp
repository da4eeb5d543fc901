#include "common/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <string>

namespace qel {
namespace {

std::string read_available(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return text;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(Progress, LineText) {
  EXPECT_EQ(progress_text(0, 0, 0), "  0 B");
  EXPECT_EQ(progress_text(12300000, 45600000, 3.0), "  12.3 MB of 45.6 MB (26%)  4.1 MB/s  about 8 s left");
  EXPECT_EQ(progress_text(5000, 0, 2.0), "  5.0 kB  2.5 kB/s");
  // More done than announced (a total that was an estimate) reads as done.
  EXPECT_EQ(progress_text(900, 800, 1.0), "  800 B of 800 B (100%)  800 B/s");
}

TEST(Progress, IntervalSetting) {
  EXPECT_EQ(progress_interval_from_setting("20"), std::chrono::milliseconds(20));
  for (const char* ignored : {static_cast<const char*>(nullptr), "", "0", "-5", "1.5", "fast"})
    EXPECT_EQ(progress_interval_from_setting(ignored), std::nullopt) << (ignored ? ignored : "null");
}

std::string progress_text_now() {
  const auto [done, total] = progress_counts();
  return progress_text(done, total, 0);
}

// Passes over one input count it once: what is shown is the mean of how far
// the passes got, never past the total, whatever order they end in.
TEST(Progress, PassesShowTheirMeanOfTheInput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ProgressLine line(fds[1], std::chrono::milliseconds(0));  // resets the counters
  ProgressPasses passes(300, 3);
  EXPECT_EQ(progress_text_now(), "  0 B of 300 B (0%)");
  passes.advance(1, 150);
  EXPECT_EQ(progress_text_now(), "  50 B of 300 B (16%)");
  passes.complete(2);
  passes.advance(2, 999);  // a finished pass adds nothing more
  EXPECT_EQ(progress_text_now(), "  150 B of 300 B (50%)");
  passes.complete(0);
  passes.complete(1);
  EXPECT_EQ(progress_text_now(), "  300 B of 300 B (100%)");
  progress_clear();
  ::close(fds[1]);
  ::close(fds[0]);
}

// Not a terminal: nothing at all is written, whatever the counters say.
TEST(Progress, NothingWhenNotATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    ProgressLine line(fds[1], std::chrono::milliseconds(0));
    progress_expect(100);
    progress_advance(50);
    progress_clear();
  }
  ::close(fds[1]);
  EXPECT_EQ(read_available(fds[0]), "");
  ::close(fds[0]);
}

// On a terminal the line overwrites itself and is erased when cleared.
TEST(Progress, TerminalLineIsDrawnThenErased) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::string seen;
  {
    ProgressLine line(slave, std::chrono::milliseconds(0));
    progress_expect(1000);
    progress_advance(250);
    // Waits (boundedly, far beyond what a busy machine needs) for the first
    // drawing; nothing is asserted on time.
    for (int i = 0; i < 2400 && seen.find("of") == std::string::npos; ++i) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) seen += read_available(master);
    }
    progress_clear();
    progress_advance(750);  // after clearing, never drawn again
  }
  seen += read_available(master);
  EXPECT_NE(seen.find("\r  250 B of 1.0 kB (25%)"), std::string::npos) << seen;
  EXPECT_TRUE(seen.size() >= 4 && seen.substr(seen.size() - 4) == "\r\x1b[K") << seen;
  EXPECT_EQ(seen.find("100%"), std::string::npos) << seen;
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace qel
