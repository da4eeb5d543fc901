// verify: the result line, the container size it reports, and the
// first-difference window on a mismatch.
#include "container/verify.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/printed_forms.h"
#include "container/stream_table.h"
#include "container/tests/test_codec.h"

namespace qel {
namespace {

using testing_support::Fault;
using testing_support::ScratchDir;
using testing_support::test_codecs;

TEST(Verify, LosslessPrintsOneLineWithTheXzPackedSize) {
  ScratchDir dir;
  std::string text(1500, 'x');
  std::string in = dir.write("data.txt", text);
  std::ostringstream out;
  // Stored streams and back-end choices elsewhere do not change the figure:
  // it is the size of both streams packed with xz preset 9 ("text" then
  // "pad"), plus the five header bytes, as worked out by a Python script
  // calling liblzma's one-shot encoder.
  EXPECT_TRUE(verify("log", in, {}, out, test_codecs({.padding = 100, .stored = "pad"})));
  EXPECT_EQ(out.str(), "[log] data.txt: original=1,500  qel=260  LOSSLESS=True\n");
}

TEST(Verify, MismatchShowsTheFirstDifferenceWindow) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += static_cast<char>('A' + i % 26);
  auto flipped = [&](std::size_t pos) {
    std::string d = text;
    d[pos] ^= 1;
    return d;
  };
  struct Case {
    const char* what;
    Fault fault;
    std::size_t pos;
    std::string diff_line;  // empty: no diff line at all
  } cases[] = {
      {"byte 0", Fault::flip_byte, 0,
       "  first diff @ 0: " + repr_bytes(text.substr(0, 30)) + " vs " + repr_bytes(flipped(0).substr(0, 30)) + "\n"},
      {"byte 100", Fault::flip_byte, 100,
       "  first diff @ 100: " + repr_bytes(text.substr(70, 60)) + " vs " + repr_bytes(flipped(100).substr(70, 60)) +
           "\n"},
      {"byte 195, window cut at the end", Fault::flip_byte, 195,
       "  first diff @ 195: " + repr_bytes(text.substr(165)) + " vs " + repr_bytes(flipped(195).substr(165)) + "\n"},
      {"strict prefix", Fault::drop_last_byte, 0, ""},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    std::string in = dir.write("f", text);
    std::ostringstream out;
    try {
      verify("log", in, {}, out, test_codecs({.fault = c.fault, .flip_pos = c.pos}));
      ADD_FAILURE() << c.what;
    } catch (const ExitRequest& e) {
      EXPECT_EQ(e.status, 2);
    }
    std::string printed = out.str();
    ASSERT_NE(printed.find("  LOSSLESS=False\n"), std::string::npos) << c.what;
    EXPECT_EQ(printed.substr(printed.find('\n') + 1), c.diff_line) << c.what;
  }
}

}  // namespace
}  // namespace qel
