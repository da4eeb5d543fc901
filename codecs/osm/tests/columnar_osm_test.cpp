// The osm codec: lossless on any bytes, attribute values in typed columns,
// tag values in a column per tag key, and bounded on hostile streams.
#include <gtest/gtest.h>

#include "core/stream_blob.h"
#include "codecs/osm/columnar_osm.h"
#include "tests/support/codec_cases.h"

namespace qel {
namespace {

using testing::CodecFactory;

// Builds a fresh codec per call, so no column numbers or node positions carry over between encode
// and decode.
const CodecFactory make_osm = [] { return CodecPtr(std::make_unique<ColumnarOSM>()); };

// A whole document on one line, as minified XML comes.
std::string one_line_document(int nodes) {
  // Everything sits on one line, so the whole document is a single template: 20000 nodes give
  // 80001 values, and each tag v is keyed by the k just before it, rotating through five keys.
  std::string text = "<osm version='0.6'>";
  for (int i = 0; i < nodes; ++i)
    text += "<node id=\"" + std::to_string(i * 3) + "\" lat=\"51." + std::to_string(i % 1000) +
            "\"><tag k=\"k" + std::to_string(i % 5) + "\" v=\"" + std::to_string(i) + "\"/></node>";
  return text + "</osm>";
}

// One tag line per distinct key, so more than 4096 keys pass the bound on keyed columns.
std::string many_tag_keys(int keys) {
  std::string text = "<osm>\n";
  for (int i = 0; i < keys; ++i)
    text += "  <tag k=\"key" + std::to_string(i) + "\" v=\"" + std::to_string(i % 7) + "\"/>\n";
  return text + "</osm>\n";
}

TEST(ColumnarOSM, TrickyAndRandomInputsRoundTrip) {
  std::vector<testing::NamedInput> inputs = testing::tricky_inputs();
  // The way refs case reaches each branch of encode_ref: listed 7 and 5 become positions, 9 before
  // its node is kept, "i0", "i" and a backslash start need escapes, "07" and "" stay, and 9 after
  // its node becomes a position.
  const std::vector<testing::NamedInput> osm_cases = {
      {"single quotes", "<osm version='0.6' generator='JOSM'>\n  <node id='-8' lat='-4.80838' lon='14.83101' />\n"
                        "  <node id='-10' lat='-4.7' lon='13.50305' />\n</osm>\n"},
      {"mixed quotes in a line", "<tag k='a' v=\"b\"/>\n<tag k=\"a\" v='b'/>\n<tag k='x\"y' v=\"it's\"/>\n"},
      {"unterminated and bare =", "<node id=\"1\" lat=\"2\n<node id=1 lat=\"2\"/>\n<p>a = b == \"c\"</p>\n=\n='\n"},
      {"numbers of every look",
       "<node id=\"007\" lat=\"-0\" lon=\"1e5\" a=\"-0.0\" b=\"+3\" c=\"123456789012345678901234\"/>\n"
       "<node id=\"8\" lat=\"51.50\" lon=\"51.5\" a=\"-0.00\" b=\"3\" c=\"-9223372036854775808\"/>\n"
       "<node id=\"\" lat=\"51.5000000\" lon=\".5\" a=\"5.\" b=\"--3\" c=\"18446744073709551616\"/>\n"},
      {"column numeric but one cell", "<nd ref=\"1\"/>\n<nd ref=\"2\"/>\n<nd ref=\"x\"/>\n<nd ref=\"4\"/>\n"},
      {"timestamps and users",
       "<node id=\"1\" version=\"5\" timestamp=\"2010-03-17T08:07:44Z\" uid=\"14293\" user=\"KindredCoda\"/>\n"
       "<node id=\"2\" version=\"1\" timestamp=\"2012-05-09T22:25:24Z\" uid=\"14293\" user=\"KindredCoda\"/>\n"
       "<node id=\"3\" version=\"1\" timestamp=\"2012-05-09T22:25:24+02:00\" uid=\"\" user=\"K &amp; C\"/>\n"},
      {"members and tags",
       "<relation id=\"5\">\n<member type=\"way\" ref=\"10\" role=\"outer\"/>\n"
       "<member type=\"node\" ref=\"3\" role=\"\"/>\n<member ref=\"4\" type=\"way\" role=\"inner\"/>\n"
       "<tag k=\"type\" v=\"multipolygon\"/>\n<tag v=\"no key first\" k=\"name\"/>\n<tag k=\"\" v=\"\"/>\n</relation>\n"},
      {"long tag key", "<tag k=\"" + std::string(100, 'k') + "\" v=\"1\"/>\n<tag k=\"" + std::string(100, 'k') +
                           "\" v=\"2\"/>\n"},
      {"crlf osm", "<osm>\r\n <node id=\"1\" lat=\"1.5\"/>\r\n <node id=\"2\" lat=\"1.6\"/>\r\n</osm>"},
      {"invalid utf8 values", "<tag k=\"n\xc3\" v=\"\xff\xfe\"/>\n<tag k=\"n\xc3\" v=\"\xed\xa0\x80\"/>\n"},
      {"newline-free huge value", "<tag k=\"note\" v=\"" + std::string(200000, 'v') + "\"/>\n"},
      {"more tag keys than keyed columns", many_tag_keys(4200)},
      {"one-line document", one_line_document(20000)},
      {"way refs", "<node id=\"5\"/>\n<node id=\"7\"/>\n<node id=\"5\"/>\n<way id=\"1\">\n<nd ref=\"7\"/>\n"
                   "<nd ref=\"5\"/>\n<nd ref=\"9\"/>\n<nd ref=\"i0\"/>\n<nd ref=\"\\\\x\"/>\n<nd ref=\"\"/>\n"
                   "<nd ref=\"07\"/>\n<nd ref=\"i\"/>\n</way>\n<node id=\"9\"/>\n<nd ref=\"9\"/>\n<nd ref='5'/>\n"},
  };
  // Stored as seconds: the 1970 and 9999 bounds and the 2024 leap day; kept as written: 1969, 30
  // February, month 13, second 60, offsets, a blank or lowercase z, and "t123" or a backslash
  // start with an escape.
  const std::vector<testing::NamedInput> timestamp_cases = {
      {"timestamps of every look",
       "<node timestamp=\"1970-01-01T00:00:00Z\"/>\n<node timestamp=\"9999-12-31T23:59:59Z\"/>\n"
       "<node timestamp=\"1969-12-31T23:59:59Z\"/>\n<node timestamp=\"2012-02-30T10:00:00Z\"/>\n"
       "<node timestamp=\"2012-13-01T10:00:00Z\"/>\n<node timestamp=\"2016-12-31T23:59:60Z\"/>\n"
       "<node timestamp=\"2012-05-09T22:25:24+00:00\"/>\n<node timestamp=\"2012-05-09 22:25:24Z\"/>\n"
       "<node timestamp=\"t123\"/>\n<node timestamp=\"\\\\t\"/>\n<node timestamp=\"\"/>\n"
       "<way timestamp='2024-02-29T12:00:00Z'/>\n<node timestamp=\"2024-02-29T12:00:00z\"/>\n"},
  };
  inputs.insert(inputs.end(), osm_cases.begin(), osm_cases.end());
  inputs.insert(inputs.end(), timestamp_cases.begin(), timestamp_cases.end());
  for (const auto& [name, bytes] : inputs) {
    testing::expect_file_roundtrip(make_osm, name, bytes);
    // Encoding stops after three lines, and the expected text is those lines joined with the
    // trailing-newline flag split_text_lines reports for them.
    TextLines kept = split_text_lines(bytes, 3);
    testing::expect_file_roundtrip(make_osm, name + " limited", bytes, 3, join_text_lines(kept.lines, kept.trailing_nl));
  }
  // A fixed seed keeps the 300 random inputs the same on every run.
  std::mt19937 rng(5);
  for (int i = 0; i < 300; ++i) testing::expect_file_roundtrip(make_osm, "random", testing::random_lines_text(rng));
}

TEST(ColumnarOSM, AttributeValuesGoToTypedColumns) {
  std::vector<std::string> lines;
  for (int i = 0; i < 50; ++i)
    lines.push_back("  <node id=\"" + std::to_string(1000 + i) + "\" lat=\"51." + std::to_string(i) + "\" user=\"u" +
                    std::to_string(i % 2) + "\"/>");
  lines.push_back("  <tag k=\"id\" v=\"7\"/>");  // same attribute name, other element: its own column
  LinesResult r = ColumnarOSM().encode_text_lines(lines, true);
  // One template for the 50 node lines, whose values differ but whose shape does not, and one for
  // the tag line.
  EXPECT_EQ(r.stats["templates"], 2);
  // 50 node lines of three values each plus the tag line's two: 150 + 2.
  EXPECT_EQ(r.stats["values"], 152);
  EXPECT_EQ(r.stats["columns"], 5);  // node id, node lat, node user, tag k, tag v of key "id"
  // Node ids step by one: their numbers take about a byte each at most.
  EXPECT_LE(split_stream_blob(r.streams.get_or_empty("osm"), "osm").get_or_empty("nums").size(), 200u);
  EXPECT_EQ(ColumnarOSM().decode(r.streams), join_text_lines(lines, true));
}

TEST(ColumnarOSM, TagValuesAndMemberRefsGetColumnsByKey) {
  const std::vector<std::string> lines = {
      "<tag k=\"highway\" v=\"residential\"/>", "<tag k=\"name\" v=\"Main Street\"/>",
      "<tag k=\"highway\" v=\"primary\"/>",    "<member type=\"way\" ref=\"100\" role=\"outer\"/>",
      "<member type=\"node\" ref=\"7\" role=\"stop\"/>", "<tag v=\"before its key\" k=\"highway\"/>"};
  LinesResult r = ColumnarOSM().encode_text_lines(lines, false);
  // tag k; tag v of highway and of name; member type; member ref and role of
  // way and of node; the value written before its key shares plain "tag v".
  EXPECT_EQ(r.stats["columns"], 9);
  EXPECT_EQ(ColumnarOSM().decode(r.streams), join_text_lines(lines, false));

  // 5000 new keys: the first 4096 tag v values open keyed columns, and the other 904 share plain
  // "tag v".
  LinesResult many = ColumnarOSM().encode_text_lines(split_text_lines(many_tag_keys(5000), std::nullopt).lines, true);
  EXPECT_EQ(many.stats["columns"], 2 + 4096);  // tag k, plain tag v and the bounded keyed columns
}

TEST(ColumnarOSM, HasNoLineStreaming) {
  // ColumnarOSM overrides neither call, so these are the Codec base's answers; its line entry
  // point is encode_text_lines.
  EXPECT_FALSE(ColumnarOSM().has_encode_lines());
  EXPECT_THROW(ColumnarOSM().encode_lines({"x"}, false), MissingAttribute);
}

TEST(ColumnarOSM, HostileStreamsRaiseQELError) {
  // The lines reach every decoding branch: a verbatim line with the 0x01 marker, a ref kept as
  // written and refs turned into positions, a timestamp in seconds and a keyed tag column.
  LinesResult r = ColumnarOSM().encode_text_lines(
      {"<osm>", " <node id=\"1\" v=\"a\" lat='51.5'/>", " <node id=\"2\" v=\"b\" lat='51.25'/>", "\x01",
       " <nd ref=\"x\"/>", " <way timestamp=\"2010-03-17T08:07:44Z\"/>", " <nd ref=\"2\"/>", " <nd ref=\"1\"/>", " <tag k=\"a\" v=\"1\"/>", " <tag k=\"a\" v=\"2\"/>"},
      false);
  testing::expect_hostile_streams_refused(make_osm, r.streams);
}

TEST(ColumnarOSM, RepeatedTemplatesStopAtTheOutputLimit) {
  // 500 copies of one line share one template, so the decoded text far outgrows the template
  // dictionary.
  std::vector<std::string> lines(500, " <node id=\"1\" user=\"" + std::string(200, 'u') + "\"/>");
  LinesResult r = ColumnarOSM().encode_text_lines(lines, true);
  std::string whole = join_text_lines(lines, true);
  // A limit equal to the whole output still decodes: only passing the limit is refused.
  EXPECT_EQ(ColumnarOSM().decode_within(r.streams, whole.size()), whole);
  // Half the size must end in QELError, not a truncated text.
  EXPECT_THROW(ColumnarOSM().decode_within(r.streams, whole.size() / 2), QELError);
}

}  // namespace
}  // namespace qel
