// Integrity trailer: the recognition rule, and the check that removes a
// mismatching output.
#include "container/integrity.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/errors.h"
#include "common/printed_forms.h"
#include "container/constants.h"
#include "container/sha256.h"
#include "tests/support/scratch_dir.h"

namespace qel {
namespace {

using testing_support::ScratchDir;

// "body" (4 bytes) plus the 36-byte trailer gives 40 bytes. Bytes 4..35 are the SHA-256 of the
// empty input, and the marker fills the rest.
TEST(Integrity, AppendOfEmptyInputEndsWithItsDigestAndMarker) {
  std::string c = _append_integrity("body", "");
  ASSERT_EQ(c.size(), 4 + INTEG_LEN);
  EXPECT_EQ(to_hex(c.substr(4, 32)), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(c.substr(36), INTEG_MAGIC);
}

// The input is one mebibyte plus 17 bytes, so the file digest must match the one-shot digest even
// when the file is read in several pieces. An empty file gives the empty-input digest, and a
// missing file raises OSError.
TEST(Integrity, FileDigestIsTheDigestOfItsBytesAcrossPieces) {
  ScratchDir dir;
  const std::string data = testing_support::noise((1 << 20) + 17);
  EXPECT_EQ(sha256_of_file(dir.write("f", data)), sha256(data));
  EXPECT_EQ(sha256_of_file(dir.write("e", "")), sha256(""));
  EXPECT_THROW(sha256_of_file(dir.file("missing")), OSError);
}

// A blob splits only when it is at least 36 bytes long and ends with the whole 4-byte marker. 35
// bytes ending in the marker stay whole, and flipping the first or last marker byte leaves all 40
// bytes as core.
TEST(Integrity, SplitRecognitionRule) {
  std::string digest(32, 'd');
  struct Case {
    const char* what;
    std::string blob;
    bool has_trailer;
    std::size_t core_len;
  } cases[] = {
      {"35 bytes ending with the marker", std::string(31, 'x') + INTEG_MAGIC, false, 35},
      {"36 bytes ending with the marker", digest + INTEG_MAGIC, true, 0},
      {"container with a trailer", "core" + digest + INTEG_MAGIC, true, 4},
      {"marker byte 0 flipped", "core" + digest + "\xA0\x53\x36\x01", false, 40},
      {"marker byte 3 flipped", "core" + digest + "\xA1\x53\x36\x02", false, 40},
      {"empty", "", false, 0},
  };
  for (const auto& c : cases) {
    IntegritySplit s = _split_integrity(c.blob);
    EXPECT_EQ(s.expected.has_value(), c.has_trailer) << c.what;
    EXPECT_EQ(s.core.size(), c.core_len) << c.what;
    if (c.has_trailer) {
      EXPECT_EQ(*s.expected, digest) << c.what;
    }
  }
}

// A matching digest prints the verified line and a missing digest prints the no-hash line. The
// output file survives both.
TEST(Integrity, VerifyPrintsItsLineAndKeepsTheFile) {
  ScratchDir dir;
  std::string out = dir.write("out", "data");
  std::ostringstream lines;
  _verify_integrity("data", sha256("data"), out, lines);
  _verify_integrity("data", std::nullopt, out, lines);
  EXPECT_EQ(lines.str(),
            "  integrity: SHA-256 verified (decode == original)\n"
            "  (no integrity hash in file)\n");
  EXPECT_TRUE(path_exists(out));
}

// back runs from 36 down to 5, covering exactly the 32 digest bytes. Every flip still leaves a
// recognised trailer, so it is the comparison that catches it.
TEST(Integrity, EveryFlippedDigestByteIsCaughtAndTheOutputRemoved) {
  ScratchDir dir;
  const std::string original = "the original bytes\n";
  const std::string container = _append_integrity("BODY", original);
  // Offsets -36 .. -5 from the end are the 32 digest bytes.
  for (std::size_t back = 36; back >= 5; --back) {
    std::string damaged = container;
    damaged[damaged.size() - back] ^= 0x01;
    IntegritySplit s = _split_integrity(damaged);
    ASSERT_TRUE(s.expected.has_value());
    std::string out = dir.write("out", original);
    std::ostringstream lines;
    try {
      _verify_integrity(original, s.expected, out, lines);
      ADD_FAILURE() << "flip at -" << back << " not detected";
    } catch (const QELError& e) {
      EXPECT_STREQ(e.what(),
                   "INTEGRITY CHECK FAILED -- decoded bytes do not match the embedded SHA-256 "
                   "(corrupt file or tampered output); output discarded");
    }
    // On a mismatch the output is deleted and no line is printed.
    EXPECT_FALSE(path_exists(out)) << back;
    EXPECT_EQ(lines.str(), "");
  }
}

// The output path was never created; the mismatch must still raise QELError rather than fail on
// removing a missing file.
TEST(Integrity, MismatchWithTheOutputAlreadyGoneStillRaises) {
  ScratchDir dir;
  EXPECT_THROW(_verify_integrity("a", sha256("b"), dir.file("never-written"), std::cout), QELError);
}

}  // namespace
}  // namespace qel
