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
    // Waits (boundedly) for the first drawing; nothing is asserted on time.
    for (int i = 0; i < 200 && seen.find("of") == std::string::npos; ++i) {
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
