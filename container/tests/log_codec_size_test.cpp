// The log codec against the containers it competes with: a regular log and a
// package log, packed as their streams, come out far smaller than the same
// text in a raw xz container.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codecs/log/log_codec.h"
#include "container/compress.h"
#include "container/stream_table.h"
#include "core/text_lines.h"

namespace qel {
namespace {

TEST(LogCodec, RegularLogSharesOneTemplate) {
  std::vector<std::string> lines;
  for (int s = 0; s < 200; ++s) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "2024-01-02 03:%02d:%02d,%03d INFO request %d took %dms", s / 60, s % 60,
                  (s * 37) % 1000, 1000 + s, s % 17);
    lines.emplace_back(buf);
  }
  LinesResult r = LogCodec().encode_lines(lines, true);
  EXPECT_EQ(r.stats["templates"], 1);
  EXPECT_EQ(r.stats["verbatim"], 0);
  // The seven clock fields are coded as differences and the request ids as
  // steps of one, which the back-end then codes in almost nothing: far
  // smaller than the text compressed whole.
  const std::string text = join_text_lines(lines, true);
  EXPECT_LT(pack(r.streams).body.size() * 2, raw_container(text, B_XZ, 9).size());
  EXPECT_EQ(LogCodec().decode(r.streams), text);
}

// Package logs name a different package and version on nearly every line:
// those must leave the template for their columns, or every line becomes its
// own template and the structured form loses to compressing the text whole.
TEST(LogCodec, PackageLogBeatsPlainXz) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> pick(0, 119), minor(0, 40), second(0, 3);
  static const char* const actions[] = {"upgrade", "status half-installed", "status unpacked", "configure",
                                        "status installed", "status triggers-pending"};
  std::vector<std::string> lines;
  int clock = 0;
  for (int n = 0; n < 1500; ++n) {
    clock += second(rng);
    int pkg = pick(rng), v = minor(rng);
    char buf[160];
    std::snprintf(buf, sizeof buf, "2025-06-24 14:%02d:%02d %s lib%c%cpkg%d:amd64 %d.%d-%d~deb12u%d", clock / 60 % 60,
                  clock % 60, actions[n % 6], 'a' + pkg % 26, 'a' + pkg / 26 * 5 % 26, pkg % 7, pkg % 9, v,
                  v % 5 + 1, pkg % 4 + 1);
    lines.emplace_back(buf);
  }
  const std::string text = join_text_lines(lines, true);
  LinesResult r = LogCodec().encode_lines(lines, true);
  EXPECT_LT(r.stats["templates"].get<int>(), 20);
  EXPECT_EQ(LogCodec().decode(r.streams), text);
  EXPECT_LT(pack(r.streams).body.size() + MAGIC.size() + 1, raw_container(text, B_XZ, 9).size());
}

}  // namespace
}  // namespace qel
