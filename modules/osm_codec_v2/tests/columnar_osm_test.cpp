// The osm codec: lossless on any bytes, and attribute values really land in
// per-attribute columns.
#include <gtest/gtest.h>

#include "modules/osm_codec_v2/columnar_osm.h"
#include "tests/support/codec_cases.h"

namespace qel {
namespace {

using testing::CodecFactory;

const CodecFactory make_osm = [] { return CodecPtr(std::make_unique<ColumnarOSM>()); };

TEST(ColumnarOSM, TrickyAndRandomInputsRoundTrip) {
  for (const auto& [name, bytes] : testing::tricky_inputs()) {
    testing::expect_file_roundtrip(make_osm, name, bytes);
    // The limited case encodes only the first three lines, and the result must equal those lines
    // joined.
    TextLines kept = split_text_lines(bytes, 3);
    testing::expect_file_roundtrip(make_osm, name + " limited", bytes, 3, join_text_lines(kept.lines, kept.trailing_nl));
  }
  std::mt19937 rng(5);
  // A fixed seed keeps the 300 random texts the same from run to run.
  for (int i = 0; i < 300; ++i) testing::expect_file_roundtrip(make_osm, "random", testing::random_lines_text(rng));
}

TEST(ColumnarOSM, AttributeValuesGoToColumns) {
  std::vector<std::string> lines;
  for (int i = 0; i < 50; ++i)
    lines.push_back("  <node id=\"" + std::to_string(1000 + i) + "\" lat=\"51." + std::to_string(i) +
                    "\" user=\"u" + std::to_string(i % 2) + "\"/>");
  lines.push_back("  <tag k=\"id\" v=\"7\"/>");  // same attribute name, other element: its own column
  LinesResult r = ColumnarOSM().encode_text_lines(lines, true);
  // All 50 node lines share one template once their values are cut out, and the tag line makes the
  // second.
  EXPECT_EQ(r.stats["templates"], 2);
  // 50 node lines with three values each, plus the tag line's two, give 152.
  EXPECT_EQ(r.stats["values"], 152);
  // The user column holds one value per line, each followed by a newline, so its alternation shows
  // up as consecutive text.
  EXPECT_NE(r.streams.get_or_empty("text").find("u0\nu1\nu0\nu1\n"), std::string::npos);
  // Node ids differ by one from row to row: one byte each.
  EXPECT_LE(r.streams.get_or_empty("ints").size(), 64u);
  EXPECT_EQ(ColumnarOSM().decode(r.streams), join_text_lines(lines, true));
}

TEST(ColumnarOSM, HasNoLineStreaming) {
  EXPECT_FALSE(ColumnarOSM().has_encode_lines());
  EXPECT_THROW(ColumnarOSM().encode_lines({"x"}, false), MissingAttribute);
}

TEST(ColumnarOSM, HostileStreamsRaiseQELError) {
  LinesResult r = ColumnarOSM().encode_text_lines(
      {"<osm>", " <node id=\"1\" v=\"a\"/>", " <node id=\"2\" v=\"b\"/>", "\x01", " <nd ref=\"x\"/>"}, false);
  testing::expect_hostile_streams_refused(make_osm, r.streams);
}

TEST(ColumnarOSM, RepeatedTemplatesStopAtTheOutputLimit) {
  std::vector<std::string> lines(500, " <node id=\"1\" user=\"" + std::string(200, 'u') + "\"/>");
  LinesResult r = ColumnarOSM().encode_text_lines(lines, true);
  std::string whole = join_text_lines(lines, true);
  EXPECT_EQ(ColumnarOSM().decode_within(r.streams, whole.size()), whole);
  // 500 copies of one template go past half the size partway through, so decoding must stop there.
  EXPECT_THROW(ColumnarOSM().decode_within(r.streams, whole.size() / 2), QELError);
}

}  // namespace
}  // namespace qel
