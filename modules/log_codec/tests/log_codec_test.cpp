// The log codec: lossless on any bytes, per file and per chunk, and the
// template split actually finds the structure of a regular log.
#include <gtest/gtest.h>

#include "container/compress.h"
#include "container/stream_table.h"
#include "core/varint.h"
#include "modules/log_codec/log_codec.h"
#include "modules/log_codec/template_lines.h"
#include "tests/support/codec_cases.h"

namespace qel {
namespace {

using testing::CodecFactory;

const CodecFactory make_log = [] { return CodecPtr(std::make_unique<LogCodec>()); };

TEST(LogCodec, TrickyInputsRoundTrip) {
  for (const auto& [name, bytes] : testing::tricky_inputs()) {
    testing::expect_file_roundtrip(make_log, name, bytes);
    for (std::int64_t limit : {0, 1, 2, -1}) {
      TextLines kept = split_text_lines(bytes, limit);
      testing::expect_file_roundtrip(make_log, name + " limited", bytes, limit,
                                     join_text_lines(kept.lines, kept.trailing_nl));
    }
    for (std::size_t chunk : {1, 2, 1000}) testing::expect_lines_roundtrip(make_log, name, bytes, chunk);
  }
}

TEST(LogCodec, RandomLineSetsRoundTrip) {
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    std::string text = testing::random_lines_text(rng);
    testing::expect_file_roundtrip(make_log, "random " + std::to_string(i), text);
    testing::expect_lines_roundtrip(make_log, "random " + std::to_string(i), text, 3);
  }
}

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
  // The request ids and durations wait in their own columns; the seven clock
  // fields are coded as small differences: about one byte each.
  const std::string& fields = r.streams.get_or_empty("fields");
  EXPECT_NE(fields.find("1000\n1001\n1002\n"), std::string::npos);
  std::size_t column_bytes = 0;
  for (int s = 0; s < 200; ++s)
    column_bytes += std::to_string(1000 + s).size() + std::to_string(s % 17).size() + std::string("ms\n\n").size();
  EXPECT_LE(fields.size(), column_bytes + 200u * 7 + 16);
  EXPECT_EQ(LogCodec().decode(r.streams), join_text_lines(lines, true));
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

TEST(LogCodec, HostileStreamsRaiseQELError) {
  LinesResult r = LogCodec().encode_lines(
      {"Dec 10 06:55:46 host app[1]: up 5", "\x01raw", "Dec 10 06:55:47 host app[1]: up 6", "x 0042"}, false);
  testing::expect_hostile_streams_refused(make_log, r.streams);
}

// A few bytes of ids may name one long template again and again: the output
// is bounded, and the bound is checked as lines are added, not at the end.
TEST(LogCodec, RepeatedTemplatesStopAtTheOutputLimit) {
  const std::uint64_t lines = 2000;
  StreamMap bomb;
  bomb.set("meta", std::string(1, '\x02') + encode_varint(lines) + std::string(1, '\0'));
  bomb.set("templates", encode_varint(1001) + "\x04" + std::string(1000, 'x'));
  bomb.set("tids", std::string(lines, '\x01'));
  struct Case {
    std::uint64_t limit;
    bool refused;
  };
  for (const Case& c : {Case{lines * 1001, false}, Case{lines * 1001 - 2, true}, Case{5000, true}}) {
    if (c.refused) {
      EXPECT_THROW(decode_template_lines(bomb, c.limit), QELError) << c.limit;
    } else {
      EXPECT_EQ(decode_template_lines(bomb, c.limit).size(), lines * 1001 - 1);
    }
  }
}

}  // namespace
}  // namespace qel
