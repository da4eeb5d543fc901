/*
 * Tests for measuring how well a file would compress. _sample reads a head of up to the given
 * number of bytes and, when the file goes on past it, cuts it back after its last line feed;
 * measure compresses such a sample with the codec auto_select chooses and fills a MeasurementRow
 * with sizes, codec, ratio and a raw-fallback flag. The Measure fixture points TMPDIR at a scratch
 * folder so that leftover files can be counted. A gate refusal or a codec error comes back as a
 * row, while an unreadable input throws.
 */
#include "reports/sample_measure.h"

#include <cstdlib>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/file_io.h"
#include "container/auto_select.h"
#include "container/compress.h"
#include "container/tests/test_codec.h"
#include "tests/support/scratch_dir.h"

namespace qel::reports {
namespace {

using testing_support::ScratchDir;

TEST(Sample, HeadCutAtTheLastLineFeedOnlyWhenTheFileGoesOn) {
  struct Case { std::string content; std::int64_t bytes; std::string sample; };
  // Example: "one\ntwo\nthree is long" with 12 bytes reads "one\ntwo\nthre", which ends inside a
  // line, so it is cut after the line feed at index 7, leaving 8 bytes. A line feed at index 0 is
  // not used as a cut point, so that head stays whole.
  const Case cases[] = {
      {"no final line feed", 100, "no final line feed"},          // fits: taken whole
      {"one\ntwo\nthree is long", 12, "one\ntwo\n"},            // third line cut off
      {"abcdefghij\nmore", 6, "abcdef"},                         // no line feed in the head
      {"\nabcdefghij\nmore", 6, "\nabcde"},                      // only at the first byte
      {"exactly\n", 8, "exactly\n"},
      {"a\nb\nc\n", -1, "a\nb\nc\n"},                            // negative: the whole file
      {"a\nb\nc", -5, "a\nb\nc"},
  };
  ScratchDir d;
  for (const auto& c : cases) {
    const std::string path = d.write("f", c.content);
    Sample s = _sample(path, c.bytes);
    EXPECT_EQ(s.data, c.sample) << c.content;
    EXPECT_EQ(s.size, c.content.size());
  }
}

// Every measurement runs with its own temporary folder, which must be empty
// again afterwards whatever the outcome.
class Measure : public ::testing::Test {
 protected:
  void SetUp() override {
    // The previous TMPDIR is kept so that TearDown can restore it, or unset it if there was none.
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    // This is checked after every test, success or failure, so a measurement that leaves temporary
    // files behind fails here.
    EXPECT_EQ(tmp_.entry_count(), 0u) << "temporary files left behind";
    if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  ScratchDir inputs_, tmp_, outputs_;
  std::optional<std::string> old_tmpdir_;
};

std::string csv_rows(int n) {
  std::string s = "id,name,score\n";
  for (int i = 0; i < n; ++i) s += std::to_string(i) + ",name" + std::to_string(i % 7) + "," + std::to_string(i * 3) + "\n";
  return s;
}

TEST_F(Measure, RatioIsTheSampleOverTheContainerOfTheAutomaticChoice) {
  const std::string path = inputs_.write("t.csv", csv_rows(3000));
  MeasurementRow row = measure(path);
  ASSERT_FALSE(row.is_error()) << row.error;
  EXPECT_EQ(row.file, path);
  EXPECT_EQ(row.size, file_size(path));
  EXPECT_EQ(row.sample, row.size);

  // The same choice and compression done by hand give the same container.
  CodecChoice choice = auto_select(path);
  CompressOptions o;
  o.quiet = true;
  if (choice.delimiter) o.delimiter = *choice.delimiter;
  const std::string out = outputs_.file("t.qel");
  compress(choice.codec, path, out, o);
  EXPECT_EQ(row.codec, choice.codec);
  EXPECT_EQ(row.out, file_size(out));
  EXPECT_DOUBLE_EQ(row.ratio, static_cast<double>(row.sample) / static_cast<double>(row.out));
  EXPECT_FALSE(row.raw_fallback);
}

TEST_F(Measure, LargerFileIsMeasuredOnItsHeadCutAtALineEnd) {
  std::string text;
  while (text.size() < 2 * MB) text += "2024-01-01 12:00:00 host app[1]: request " + std::to_string(text.size()) + " ok\n";
  const std::string path = inputs_.write("big.log", text);
  MeasurementRow row = measure(path, 1);
  ASSERT_FALSE(row.is_error()) << row.error;
  EXPECT_EQ(row.size, text.size());
  EXPECT_LE(row.sample, static_cast<std::uint64_t>(MB));
  EXPECT_EQ(text[row.sample - 1], '\n');
}

TEST_F(Measure, IncompressibleSampleFallsBackToRawAndKeepsTheCodecName) {
  // Random bytes do not compress, so the ratio stays below 1 and the row marks the raw fallback
  // while still naming a codec.
  const std::string path = inputs_.write("noise.bin", testing_support::noise(20000));
  MeasurementRow row = measure(path);
  ASSERT_FALSE(row.is_error()) << row.error;
  EXPECT_TRUE(row.raw_fallback);
  EXPECT_FALSE(row.codec.empty());
  EXPECT_LT(row.ratio, 1.0);
}

TEST_F(Measure, GateRefusalAndCompressionErrorsBecomeRows) {
  const std::string path = inputs_.write("t.csv", csv_rows(50));
  std::ostringstream printed;
  // A codec that flips a byte makes the verification gate refuse its output; the row gets fixed
  // error text and the file size, and the refusal banner goes to the given stream.
  MeasurementRow refused =
      measure(path, 8, testing_support::test_codecs({testing_support::Fault::flip_byte}), printed);
  EXPECT_EQ(refused.error, "did not verify (gate refused)");
  EXPECT_EQ(refused.size, file_size(path));
  EXPECT_NE(printed.str().find("REFUSING TO TRUST THIS OUTPUT"), std::string::npos);

  // A factory that throws for any name shows that a compression error also becomes a row, with the
  // size still filled in.
  CodecFactory rejecting = [](const std::string&, const CodecSettings&) -> CodecPtr {
    throw QELError("malformed input");
  };
  MeasurementRow failed = measure(path, 8, rejecting, printed);
  EXPECT_EQ(failed.error, "QELError");  // the kind alone, never its message
  EXPECT_EQ(failed.size, file_size(path));
}

TEST_F(Measure, UnreadableFileEndsTheMeasurement) {
  // Unlike a compression failure, a file that cannot be read throws OSError instead of becoming a
  // row.
  EXPECT_THROW(measure(inputs_.file("vanished.csv")), OSError);
}

}  // namespace
}  // namespace qel::reports
