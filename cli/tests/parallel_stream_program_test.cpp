// A stream compress fed through a pipe from a fast source, and the decompress
// of what it wrote, write the same bytes with several threads as with one.
// The source is a few megabytes in chunks of 5,000 lines (some 450 KB): six
// and more chunks, so that four threads code several side by side and a
// slipped order would show in the container, at a fraction of the time larger
// chunks take on a loaded machine.
// How their peak memory compares is measured by bench/stream_memory_bench,
// not here: a figure that depends on how busy the machine is.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace qel {
namespace {

using testing_support::ProgramResult;
using testing_support::qel_program;
using testing_support::run_program;
using testing_support::run_program_fed;
using testing_support::ScratchDir;

constexpr std::uint64_t kSourceBytes = 3'000'000;

// Pseudo-random lines of about 90 bytes, `total` bytes in all, made as they
// are fed (a generator, not a file).
std::function<bool(std::string&)> source(std::string (*line)(std::uint64_t, std::uint64_t)) {
  auto state = std::make_shared<std::uint64_t>(0x9e3779b97f4a7c15ull);
  auto sent = std::make_shared<std::uint64_t>(0);
  auto number = std::make_shared<std::uint64_t>(0);
  return [=](std::string& piece) {
    if (*sent >= kSourceBytes) return false;
    while (piece.size() < (1u << 20) && *sent + piece.size() < kSourceBytes) {
      *state ^= *state << 13;
      *state ^= *state >> 7;
      *state ^= *state << 17;
      piece += line((*number)++, *state);
    }
    if (*sent + piece.size() > kSourceBytes) piece.resize(kSourceBytes - *sent);
    *sent += piece.size();
    return true;
  };
}

std::string log_line(std::uint64_t n, std::uint64_t r) {
  static const char* const kProcs[] = {"sshd", "CRON", "kernel", "nginx"};
  return "Mar  3 " + std::to_string(10 + n / 360000 % 14) + ":" + std::to_string(10 + n / 6000 % 50) + ":" +
         std::to_string(10 + n / 100 % 50) + " host" + std::to_string(r % 7) + " " + kProcs[r >> 8 & 3] + "[" +
         std::to_string(100 + (r >> 12) % 30000) + "]: Accepted publickey for u" + std::to_string((r >> 20) % 5000) +
         " from 10.0." + std::to_string((r >> 32) % 256) + "." + std::to_string((r >> 40) % 256) + " port " +
         std::to_string(1024 + (r >> 48) % 60000) + "\n";
}

std::string json_line(std::uint64_t n, std::uint64_t r) {
  static const char* const kEvents[] = {"click", "view", "buy", "leave"};
  return "{\"id\":" + std::to_string(n) + ",\"user\":\"u" + std::to_string(r % 5000) + "\",\"event\":\"" +
         kEvents[r >> 16 & 3] + "\",\"ms\":" + std::to_string((r >> 20) % 9000) + ",\"path\":\"/p/" +
         std::to_string((r >> 40) % 1000) + "\"}\n";
}

ProgramResult with_threads(const char* threads, const std::function<ProgramResult()>& run) {
  ::setenv("QEL_THREADS", threads, 1);
  ProgramResult result = run();
  ::unsetenv("QEL_THREADS");
  return result;
}

TEST(ParallelStreamProgram, ParallelRunsWriteTheSerialBytes) {
  struct Case {
    const char* domain;
    std::string (*line)(std::uint64_t, std::uint64_t);
  };
  const std::vector<Case> cases = {{"log", log_line}, {"json", json_line}};
  ScratchDir dir;
  for (const Case& c : cases) {
    const std::string name = c.domain;
    std::vector<std::string> containers;
    std::vector<std::string> decoded;
    for (const char* threads : {"1", "4"}) {
      const std::string container = dir.file(name + threads + ".qel");
      const ProgramResult compressed = with_threads(threads, [&] {
        return run_program_fed({qel_program(), "compress", "--stream", c.domain, "/dev/stdin", container,
                                "--chunk-lines", "5000", "--preset", "6"},
                               source(c.line));
      });
      ASSERT_EQ(compressed.status, 0) << name << " " << threads << ": " << compressed.err;
      containers.push_back(read_file(container));

      const std::string back = dir.file(name + threads + ".out");
      const ProgramResult decompressed = with_threads(threads, [&] {
        return run_program({qel_program(), "decompress", container, back});
      });
      ASSERT_EQ(decompressed.status, 0) << name << " " << threads << ": " << decompressed.err;
      decoded.push_back(read_file(back));
    }
    EXPECT_TRUE(containers[0] == containers[1]) << name << ": the containers differ with the thread count";
    EXPECT_EQ(decoded[0].size(), kSourceBytes) << name;
    EXPECT_TRUE(decoded[0] == decoded[1]) << name;
  }
}

}  // namespace
}  // namespace qel
