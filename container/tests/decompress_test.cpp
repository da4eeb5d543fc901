// decompress: the dispatch order and its messages, the trailer check, and
// that a failure never leaves a partial output or loses an existing file.
#include "container/decompress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "common/file_io.h"
#include "container/backends.h"
#include "container/compress.h"
#include "container/integrity.h"
#include "container/output_target.h"
#include "container/stream_table.h"
#include "container/module_entries.h"
#include "container/tests/test_codec.h"
#include "tests/support/copied_install.h"

namespace qel {
namespace {

using testing_support::ScratchDir;
using testing_support::test_codecs;

// The text is 17 bytes ("alpha\n" 6, "beta\n" 5, "gamma\n" 6), which is the "(17 bytes)" the
// expected report lines show.
const std::string kText = "alpha\nbeta\ngamma\n";

// Builds a structured container with codec id 3 and a packed stream table holding the text under
// "text" at preset 6. It has no integrity trailer; callers add one with _append_integrity when
// they need it.
std::string structured_container(const std::string& text) {
  StreamMap m;
  m.set("text", text);
  return MAGIC + "\x03" + pack(m, 6).body;
}

// Each malformed input must fail with exactly its message. Afterwards the output path must not
// exist, and the scratch directory must hold only the input, so no temporary file is left behind
// either.
TEST(Decompress, RefusesMalformedContainersWithTheirMessage) {
  const std::string digest(32, 'd');
  // In "valid-looking trailer, short body" the 36-byte trailer is recognised and split off first,
  // so the body left is "QEL" and the message says 3 bytes, not 39. "Raw container of 5 bytes" has
  // the magic and raw id but no back-end byte.
  struct Case {
    const char* what;
    std::string file;
    const char* message;
  } cases[] = {
      {"only the magic", MAGIC, "not an QEL file (only 4 bytes)"},
      {"valid-looking trailer, short body", "QEL" + digest + INTEG_MAGIC, "not an QEL file (only 3 bytes)"},
      {"zip file", std::string("PK\x03\x04\x14\x00\x00\x00", 8), "not an QEL file (bad magic b'PK\\x03\\x04')"},
      {"unassigned codec id", MAGIC + "\x0D" + "body", "unknown codec id 13"},
      {"raw container of 5 bytes", MAGIC + "\xFF", "truncated raw container"},
      {"raw payload corrupt", MAGIC + "\xFF\x00" + "garbage", "corrupt backend stream (LZMAError)"},
      {"damaged stream table", MAGIC + "\x03\x09", "stream count exceeds input size"},
      {"container cut inside its body", structured_container(kText).substr(0, 30), "stream body out of range"},
  };
  // A fresh scratch directory per case keeps entry_count meaningful: one entry means only the
  // input.
  for (const auto& c : cases) {
    ScratchDir dir;
    std::string in = dir.write("in.qel", c.file);
    std::ostringstream out;
    try {
      decompress(in, dir.file("out"), out, test_codecs());
      ADD_FAILURE() << c.what << ": no error";
    } catch (const QELError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.what;
    }
    EXPECT_FALSE(path_exists(dir.file("out"))) << c.what;
    EXPECT_EQ(dir.entry_count(), 1u) << c.what;
  }
}

// Successful decodes, with the report checked line by line. "Raw of 6 bytes, stored" is magic, raw
// id and back-end 0x02 with an empty payload, so the output is 0 bytes and there is no trailer.
TEST(Decompress, StructuredAndRawContainersWithAndWithoutTrailer) {
  struct Case {
    const char* what;
    std::string file;
    std::string expected_output;
    std::string lines;
  } cases[] = {
      {"structured with trailer", _append_integrity(structured_container(kText), kText), kText,
       "[log] decompressed -> OUT (17 bytes)\n  integrity: SHA-256 verified (decode == original)\n"},
      {"structured without trailer", structured_container(kText), kText,
       "[log] decompressed -> OUT (17 bytes)\n  (no integrity hash in file)\n"},
      {"raw with zstd", _append_integrity(raw_container(kText, B_ZSTD, 9), kText), kText,
       "[raw] decompressed -> OUT (17 bytes)\n  integrity: SHA-256 verified (decode == original)\n"},
      {"raw of 6 bytes, stored", MAGIC + "\xFF\x02", "",
       "[raw] decompressed -> OUT (0 bytes)\n  (no integrity hash in file)\n"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    std::string in = dir.write("in.qel", c.file);
    std::string out_path = dir.file("OUT");
    std::ostringstream out;
    decompress(in, out_path, out, test_codecs());
    EXPECT_EQ(read_file(out_path), c.expected_output) << c.what;
    std::string lines = out.str();
    // Swaps the scratch path for "OUT" so the expected lines do not depend on where the scratch
    // directory lives.
    lines.replace(lines.find(out_path), out_path.size(), "OUT");
    EXPECT_EQ(lines, c.lines) << c.what;
  }
}

// The trailer is the last 36 bytes: 32 digest bytes, then the 4-byte marker. Offset -20 lies
// inside the digest, so the trailer is still recognised but no longer matches.
TEST(Decompress, DigestMismatchDiscardsOutputButKeepsWhatTheUserHad) {
  ScratchDir dir;
  std::string file = _append_integrity(structured_container(kText), kText);
  file[file.size() - 20] ^= 0x40;  // a digest byte
  std::string in = dir.write("in.qel", file);
  std::string existing = dir.write("out", "previous contents");
  std::ostringstream out;
  try {
    decompress(in, existing, out, test_codecs());
    ADD_FAILURE() << "mismatch not detected";
  } catch (const QELError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("INTEGRITY CHECK FAILED -- decoded bytes do not match", 0), 0u);
  }
  // The decode report is printed before the check fails, so the stream starts with it even though
  // the call throws.
  EXPECT_EQ(out.str().rfind("[log] decompressed -> ", 0), 0u);
  EXPECT_EQ(read_file(existing), "previous contents");
  // Two entries, the input and the untouched "out", show that no temporary file survives the
  // failure.
  EXPECT_EQ(dir.entry_count(), 2u);
  // With no file there before, nothing is left at all.
  EXPECT_THROW(decompress(in, dir.file("new"), out, test_codecs()), QELError);
  EXPECT_FALSE(path_exists(dir.file("new")));
}

// Hard link, symlink and a "/./" spelling all name the input. Each must be refused before any
// write or report line, which the checks on the input contents and the empty stream confirm.
TEST(Decompress, SameFileIsRefusedBeforeAnythingIsTouched) {
  ScratchDir dir;
  std::string file = _append_integrity(structured_container(kText), kText);
  std::string in = dir.write("in.qel", file);
  std::filesystem::create_hard_link(in, dir.file("hard"));
  std::filesystem::create_symlink(in, dir.file("soft"));
  for (const std::string& output : {in, dir.file("hard"), dir.file("soft"), dir.path() + "/./in.qel"}) {
    std::ostringstream out;
    try {
      decompress(in, output, out, test_codecs());
      ADD_FAILURE() << output << ": not refused";
    } catch (const SameFileError& e) {
      // Not an invalid-value kind: the command line must not report a valid
      // container as corrupt (status 2) for a usage error.
      EXPECT_EQ(dynamic_cast<const InvalidValue*>(&e), nullptr);
    }
    EXPECT_EQ(read_file(in), file) << output;
    EXPECT_EQ(out.str(), "") << output;
  }
}

// The reader thread drains the FIFO while decompress writes to it, since a pipe's buffer is
// bounded and the writes could otherwise block.
TEST(Decompress, DirectTargetIsWrittenInPlace) {
  // A FIFO cannot be replaced by renaming: the bytes go straight into it, it
  // stays a FIFO, and no temporary file appears beside it.
  ScratchDir dir;
  std::string in = dir.write("in.qel", _append_integrity(structured_container(kText), kText));
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  // A writer end held here lets the read end open at once, and closing it
  // ends the reading whatever decompress did, so the test cannot hang.
  const int held = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0) << std::strerror(errno);
  const int read_end = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_end, 0) << std::strerror(errno);
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(read_end, buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<std::size_t>(n));
  });
  std::ostringstream out;
  try {
    decompress(in, fifo, out, test_codecs());
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  ::close(held);
  reader.join();
  ::close(read_end);
  EXPECT_EQ(received, kText);
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  // The input and the FIFO are the only entries, so the bytes did not pass through a temporary
  // file.
  EXPECT_EQ(dir.entry_count(), 2u);
  EXPECT_EQ(out.str(), "[log] decompressed -> " + fifo +
                           " (17 bytes)\n  integrity: SHA-256 verified (decode == original)\n");
}

// The copied install leaves out the bundle module. The container is the bundle codec id 0x0C with
// an empty stream map. The run must exit with status 1, print only the load error, and create no
// output folder.
TEST(Decompress, BundleNeedsTheBundleTool) {
  // An installation without the bundle tool: the bundle is refused with the
  // module's load error and nothing is written.
  testing_support::CopiedInstall install({}, {BUNDLE_MODULE});
  ScratchDir dir;
  dir.write("b.qel", MAGIC + "\x0C" + pack(StreamMap{}).body);
  testing_support::ProgramResult r = install.run({"decompress", "b.qel", "folder"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: ImportError: No module named 'qel_bundle'\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(path_exists(dir.file("folder")));
}

}  // namespace
}  // namespace qel
