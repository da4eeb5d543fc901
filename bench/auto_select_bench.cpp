// Hand-run benchmark of family detection and the automatic codec choice:
// detection cost on a 64 KiB head of several kinds of text, and the total
// time of auto_select on one large file (which must depend on the 4 MiB
// slice, not on the file's size).
//   build/bench/auto_select_bench [--big-mb 1024] [--keep-big]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/file_io.h"
#include "container/auto_select.h"
#include "container/detect_family.h"
#include "bench/bench_support.h"

namespace {

using qel::bench::seconds_since;

std::string lines_up_to(const std::string& line, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += line;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t big_mb = 1024;
  bool keep_big = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--big-mb") && i + 1 < argc) big_mb = std::strtoul(argv[++i], nullptr, 10);
    else if (!std::strcmp(argv[i], "--keep-big")) keep_big = true;
  }

  const std::size_t head = qel::DETECT_HEAD_SIZE;
  struct Kind { const char* name; std::string bytes; };
  const Kind kinds[] = {
      {"csv", lines_up_to("12345,alpha,0.5,2024-01-01,some text here\n", head)},
      {"ndjson", lines_up_to("{\"id\": 12345, \"name\": \"alpha\", \"tags\": [1, 2, 3]}\n", head)},
      {"log", lines_up_to("[2024-01-01 10:00:00] worker 7 finished job in 12 ms\n", head)},
      {"brackets", std::string(head, '[')},
  };
  std::printf("detection on a %zu-byte head\n", head);
  for (const auto& k : kinds) {
    qel::TempFile f(".bench");
    auto w = f.writer();
    w.write(k.bytes);
    w.close();
    const int rounds = 200;
    const auto start = std::chrono::steady_clock::now();
    std::string family;
    for (int r = 0; r < rounds; ++r) family = qel::detect_family(f.path()).family;
    std::printf("  %-9s -> %-8s %8.3f ms per call\n", k.name, family.c_str(),
                seconds_since(start) * 1000.0 / rounds);
  }

  // One large NDJSON file: the time should not grow with its size.
  for (std::size_t mb : {std::size_t{16}, big_mb}) {
    qel::TempFile big(".bench");
    {
      auto w = big.writer();
      const std::string block =
          lines_up_to("{\"id\": 12345, \"name\": \"alpha\", \"score\": 0.25, \"ok\": true}\n", 1 << 20);
      for (std::size_t i = 0; i < mb; ++i) w.write(block);
      w.close();
    }
    const auto start = std::chrono::steady_clock::now();
    const auto choice = qel::auto_select(big.path(), "size");
    std::printf("auto_select on %zu MiB -> %s: %.2f s\n", mb, choice.codec.c_str(), seconds_since(start));
    if (keep_big) std::printf("  kept %s\n", big.release().c_str());
  }
  return 0;
}
