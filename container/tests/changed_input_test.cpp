// An input file that changes while a compress reads it: the stream, the
// queryable stream and the whole-file compress (with its input held) each
// end with one OSError naming the change, print no summary and leave the
// output as it was. The change is made by the codec itself, on its first
// call, so that it always lands after the run began reading.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/file_io.h"
#include "container/compress.h"
#include "container/queryable_stream_compress.h"
#include "container/stream_compress.h"
#include "container/tests/test_codec.h"

namespace qel {
namespace {

using testing_support::ScratchDir;
using testing_support::TestCodec;
using testing_support::write_file_checked;

const std::string kLines = "first line\nsecond line\nthird line\n";  // 34 bytes
const std::string kOtherLines = "FIRST LINE\nSECOND LINE\nTHIRD LINE\n";
const std::string kUserOutput = "what the user had";

// The test codec, doing `change` once, on the first call that encodes: with
// the stream's first chunk (already read), or once the whole-file or the
// queryable encode has read the file.
class ChangingCodec : public TestCodec {
 public:
  ChangingCodec(std::function<void()> change, CodecSettings settings)
      : TestCodec({.streaming = true}, std::move(settings)), change_(std::move(change)) {}

  EncodeResult encode(const std::string& path, std::optional<std::int64_t> max_lines) override {
    EncodeResult read = TestCodec::encode(path, max_lines);
    change_once();
    return read;
  }
  LinesResult encode_lines(const std::vector<std::string>& lines, bool trailing_nl) override {
    change_once();
    return TestCodec::encode_lines(lines, trailing_nl);
  }

 private:
  void change_once() {
    if (change_) std::exchange(change_, nullptr)();
  }
  std::function<void()> change_;
};

// The encoder changes the input; the gate's decoder is a plain test codec.
CodecFactory changing_codecs(const std::function<void()>& change) {
  auto encoders = std::make_shared<int>(0);
  return [change, encoders](const std::string&, const CodecSettings& settings) -> CodecPtr {
    if ((*encoders)++ == 0) return std::make_unique<ChangingCodec>(change, settings);
    return std::make_unique<TestCodec>(testing_support::TestCodecSpec{.streaming = true}, settings);
  };
}

std::set<std::string> names_in(const ScratchDir& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.insert(e.path().filename().string());
  return names;
}

struct Change {
  const char* name;
  std::function<void(const ScratchDir&, const std::string&)> make;
  std::string said;  // after the quoted path
};

const Change kChanges[] = {
    {"cut short, as copytruncate does",
     [](const ScratchDir&, const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 11), 0); },
     "was cut short from 34 to 11 bytes"},
    {"rewritten in place at the same size (cat B > file)",
     [](const ScratchDir&, const std::string& path) { write_file_checked(path, kOtherLines); }, "was written to"},
    {"appended to, as a live log is",
     [](const ScratchDir&, const std::string& path) {
       const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
       ASSERT_GE(fd, 0);
       ASSERT_EQ(::write(fd, "fourth line\n", 12), 12);
       ::close(fd);
     },
     "grew from 34 to 46 bytes"},
    {"replaced by another file (an editor's save)",
     [](const ScratchDir& dir, const std::string& path) {
       std::filesystem::rename(dir.write("next", kOtherLines), path);
     },
     "was replaced by another file"},
    {"removed", [](const ScratchDir&, const std::string& path) { std::filesystem::remove(path); }, "was removed"},
};

// One way of compressing a file, as the command line calls it.
struct Compressor {
  const char* name;
  std::function<void(const std::string& in, const std::string& out, std::ostream& lines, const CodecFactory&)> run;
};

const Compressor kCompressors[] = {
    {"--stream",
     [](const std::string& in, const std::string& out, std::ostream& lines, const CodecFactory& codecs) {
       StreamCompressOptions o;
       o.chunk_lines = 1;
       compress_stream("log", StreamInput::from_path(in), out, o, lines, codecs);
     }},
    {"queryable --stream",
     [](const std::string& in, const std::string& out, std::ostream& lines, const CodecFactory& codecs) {
       compress_queryable_streaming("qcolumnar", in, out, {}, lines, codecs);
     }},
    {"whole-file, input held",
     [](const std::string& in, const std::string& out, std::ostream& lines, const CodecFactory& codecs) {
       CompressOptions o;
       o.hold_input = true;
       compress("log", in, out, o, lines, codecs);
     }},
};

TEST(ChangedInput, EveryWayAFileChangesWhileCompressedEndsTheRunWithNothingWritten) {
  for (const Compressor& compressor : kCompressors) {
    for (const Change& change : kChanges) {
      SCOPED_TRACE(std::string(compressor.name) + ", " + change.name);
      ScratchDir dir;
      const std::string in = dir.write("in.log", kLines);
      const std::string out = dir.write("o.qel", kUserOutput);
      std::ostringstream lines;
      try {
        compressor.run(in, out, lines, changing_codecs([&] { change.make(dir, in); }));
        ADD_FAILURE() << "no refusal; it printed " << lines.str();
      } catch (const OSError& e) {
        EXPECT_EQ(std::string(e.what()), "'" + in + "' " + change.said + " while it was read; nothing written");
      } catch (const ExitRequest& e) {
        ADD_FAILURE() << "ended with status " << e.status << " instead; it printed " << lines.str();
        lines.str("");
      }
      EXPECT_EQ(lines.str(), "") << "a summary (and its LOSSLESS line) was printed";
      EXPECT_TRUE(read_file(out) == kUserOutput) << "the output was replaced";
      const std::set<std::string> names = names_in(dir);
      EXPECT_TRUE(names == std::set<std::string>({"in.log", "o.qel"}) || names == std::set<std::string>({"o.qel"}))
          << "a temporary file stayed";
    }
  }
}

TEST(ChangedInput, AStreamWrittenWhereItStandsEndsWithoutItsClosingDigest) {
  // A device takes the frames as they come: the refusal says that what went
  // there is no whole container.
  ScratchDir dir;
  const std::string in = dir.write("in.log", kLines);
  StreamCompressOptions o;
  o.chunk_lines = 1;
  std::ostringstream lines;
  try {
    compress_stream("log", StreamInput::from_path(in), "/dev/null", o, lines,
                    changing_codecs([&] { ASSERT_EQ(::truncate(in.c_str(), 11), 0); }));
    ADD_FAILURE() << "no refusal";
  } catch (const OSError& e) {
    EXPECT_EQ(std::string(e.what()), "'" + in +
                                         "' was cut short from 34 to 11 bytes while it was read; the output "
                                         "'/dev/null' ends without its closing digest and never decompresses");
  }
  EXPECT_EQ(lines.str(), "");
}

}  // namespace
}  // namespace qel
