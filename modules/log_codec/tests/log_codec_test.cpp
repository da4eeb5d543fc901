// The log codec: lossless on any bytes, per file and per chunk, and the
// template split actually finds the structure of a regular log.
#include <gtest/gtest.h>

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
  // The clock fields are coded as small differences: about one byte each.
  EXPECT_LE(r.streams.get_or_empty("ts").size(), 200u * 7 + 16);
  EXPECT_EQ(LogCodec().decode(r.streams), join_text_lines(lines, true));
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
  bomb.set("meta", std::string(1, '\x01') + encode_varint(lines) + std::string(1, '\0'));
  bomb.set("templates", encode_varint(1000) + std::string(1000, 'x'));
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
