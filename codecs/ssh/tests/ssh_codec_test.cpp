// The ssh codec: lossless with and without a template file, templates steer
// only the encoder, and the template file's two layouts are read.
#include <gtest/gtest.h>

#include "codecs/ssh/ssh_codec.h"
#include "tests/support/codec_cases.h"

namespace qel {
namespace {

using testing::CodecFactory;

// Four rows under an "EventTemplate" header with CRLF endings: E2 is quoted, E3 starts with a
// wildcard that parsing strips, and E4 is a lone wildcard that leaves an empty anchor and is
// dropped.
const char* const kTemplates =
    "EventId,EventTemplate\r\n"
    "E1,Accepted password for <*> from <*> port <*> ssh2\r\n"
    "E2,\"Failed password for invalid user <*> from <*> port <*> ssh2\"\r\n"
    "E3,<*>Invalid user <*> from <*>\r\n"
    "E4,<*>\r\n";

// Each test gets its own template file, written in SetUp before any codec reads it.
class SSHCodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FileWriter w = templates_.writer();
    w.write(kTemplates);
    w.close();
  }
  // The factory captures the path, so every codec it makes reads the file itself in its
  // constructor.
  CodecFactory with_templates() const {
    std::string path = templates_.path();
    return [path] { return CodecPtr(std::make_unique<SSHCodec>(path)); };
  }
  TempFile templates_{".csv"};
};

const CodecFactory make_plain = [] { return CodecPtr(std::make_unique<SSHCodec>()); };

TEST_F(SSHCodecTest, TrickyInputsRoundTripWithAndWithoutTemplates) {
  // Every input runs through the plain codec and the templated one, both whole and in chunks of 1,
  // 3 and 1000 lines. The random lines use the fixed seed 11, so the cases repeat from run to run.
  for (const CodecFactory& make : {make_plain, with_templates()}) {
    for (const auto& [name, bytes] : testing::tricky_inputs()) {
      testing::expect_file_roundtrip(make, name, bytes);
      for (std::size_t chunk : {1, 3, 1000}) testing::expect_lines_roundtrip(make, name, bytes, chunk);
    }
    std::mt19937 rng(11);
    for (int i = 0; i < 200; ++i) testing::expect_lines_roundtrip(make, "random", testing::random_lines_text(rng), 4);
  }
}

TEST_F(SSHCodecTest, TemplateFileLayouts) {
  SSHCodec codec(templates_.path());
  ASSERT_EQ(codec.patterns().size(), 3u);  // "<*>" alone anchors nothing and is dropped
  EXPECT_EQ(codec.patterns()[0].parts,
            (std::vector<std::string>{"Accepted password for ", " from ", " port ", " ssh2"}));
  // E3 after its leading "<*>" is stripped: its trailing wildcard leaves an empty last part.
  EXPECT_EQ(codec.patterns()[2].parts, (std::vector<std::string>{"Invalid user ", " from ", ""}));
  // Without an "EventTemplate" header, each row's first field is the template.
  auto plain = parse_template_csv("session opened for user <*>\nx <*> y,ignored\n");
  // No header cell reads "EventTemplate", so column 0 is used and the first row is a template too;
  // the second field "ignored" is not read.
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[1].parts, (std::vector<std::string>{"x ", " y"}));
}

// The eight lines take two shapes, Accepted password and Invalid user, and the test expects two
// templates and no verbatim line.
TEST_F(SSHCodecTest, WildcardTextsLeaveTheTemplateAndDecodeWithoutTheFile) {
  std::vector<std::string> lines = {
      "Dec 10 09:59:59 LabSZ sshd[24201]: Accepted password for fztu from 119.137.62.142 port 49116 ssh2",
      "Dec 10 10:00:01 LabSZ sshd[24203]: Accepted password for root from 10.0.0.7 port 22 ssh2",
      "Dec 10 10:00:02 LabSZ sshd[24204]: Invalid user admin from 5.188.10.180",
      "Dec 10 10:00:03 LabSZ sshd[24205]: Accepted password for bob from 10.0.0.8 port 23 ssh2",
      "Dec 10 10:00:04 LabSZ sshd[24206]: Invalid user guest from 5.188.10.181",
      "Dec 10 10:00:05 LabSZ sshd[24207]: Invalid user test from 5.188.10.182",
      "Dec 10 10:00:06 LabSZ sshd[24208]: Accepted password for amy from 10.0.0.9 port 24 ssh2",
      "Dec 10 10:00:07 LabSZ sshd[24209]: Invalid user oracle from 5.188.10.183",
  };
  LinesResult r = SSHCodec(templates_.path()).encode_lines(lines, true);
  EXPECT_EQ(r.stats["templates"], 2);
  EXPECT_EQ(r.stats["verbatim"], 0);
  // The wildcard texts leave the templates for the value columns.
  const std::string templates = template_parts(r.streams).get_or_empty("templates");
  for (const char* text : {"fztu", "admin", "10.0.0.7", "5.188", "49116"})
    EXPECT_EQ(templates.find(text), std::string::npos) << text;
  // This codec is made without the file, which shows that decoding needs only the streams.
  EXPECT_EQ(SSHCodec().decode(r.streams), join_text_lines(lines, true));
}

TEST_F(SSHCodecTest, MissingTemplateFileIsAnOSError) {
  // The constructor reads the file at once, so a missing path fails when the codec is built, not
  // at encode.
  EXPECT_THROW(SSHCodec("/nonexistent/templates.csv"), OSError);
}

// Streams from a template-matched line, a control byte and a line with a number are handed to the
// shared hostile-stream check with a codec made without templates.
TEST_F(SSHCodecTest, HostileStreamsRaiseQELError) {
  LinesResult r = SSHCodec(templates_.path())
                      .encode_lines({"Dec 10 10:00:01 h sshd[1]: Accepted password for root from 1.2.3.4 port 22 ssh2",
                                     "\x03", "plain 7"},
                                    true);
  testing::expect_hostile_streams_refused(make_plain, r.streams);
}

}  // namespace
}  // namespace qel
