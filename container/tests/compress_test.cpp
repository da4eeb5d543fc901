// Verified compress: the gate, the raw alternative, the keep-queryable rule,
// the summary lines and the promise that a refusal or failure writes nothing.
#include "container/compress.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/file_io.h"
#include "common/printed_forms.h"
#include "container/backends.h"
#include "container/decompress.h"
#include "container/integrity.h"
#include "container/output_target.h"
#include "container/sha256.h"
#include "container/stream_table.h"
#include "container/tests/test_codec.h"
#include "tests/support/varying_figures.h"

namespace qel {
namespace {

using testing_support::Fault;
using testing_support::ScratchDir;
using testing_support::test_codecs;

// 4000 'a' characters plus a 19-byte line make 4019 bytes, the "original" figure in the summary.
const std::string kText = std::string(4000, 'a') + "some repeated text\n";

TEST(Compress, StructuredContainerLayoutAndSummary) {
  ScratchDir dir;
  std::string in = dir.write("input.log", kText);
  std::ostringstream out;
  // compress returns the number of bytes written, which must equal the file's size.
  std::uint64_t n = compress("log", in, dir.file("out.qel"), {}, out, test_codecs({.squeeze = true}));
  std::string file = read_file(dir.file("out.qel"));
  EXPECT_EQ(n, file.size());
  // The container id sits at byte 4, after MAGIC: 0x03 here, while other tests read RAW_ID or 7 at
  // the same offset.
  EXPECT_EQ(file.substr(0, 5), MAGIC + "\x03");
  // The last 36 bytes hold the SHA-256 digest and INTEG_MAGIC. The core before them holds the
  // container.
  IntegritySplit split = _split_integrity(file);
  // Figures worked out apart from this code (sha256sum; a Python script
  // calling liblzma's one-shot encoder at preset 9 for the xz payloads): the
  // structured container is 97 bytes (the trailer adds 36), the raw one 122.
  EXPECT_EQ(to_hex(*split.expected), "cd04a2d17fa783e55db9e38dce51c6e21902b7e3b85fdb2d8a357a33c473215d");
  // The streams start at offset 5; the squeeze option stores the 'a' run as "a4000|".
  EXPECT_EQ(unpack(split.core, 5).get_or_empty("text"), "a4000|some repeated text\n");
  // 97 structured bytes plus the 36-byte trailer make 133. 133 / 4019 = 3.31%, as the summary
  // prints.
  EXPECT_EQ(file.size(), 133u);
  EXPECT_EQ(testing_support::without_varying_figures(out.str()),
            "[log] input.log\n"
            "  original :          4,019 bytes\n"
            "  QEL     :            133 bytes  (3.31% of original)  [log transform]\n"
            "  vs structured 97 / raw-lzma 122\n"
            "  stats    : {'lines': 1, 'kind': 'test'}\n"
            "  LOSSLESS (byte-for-byte): True   (#s)\n");
}

TEST(Compress, RawContainerWinsOnlyWhenStrictlySmaller) {
  ScratchDir dir;
  std::string in = dir.write("in", kText);
  for (int backend : {B_XZ, B_ZSTD}) {
    std::ostringstream out;
    CompressOptions o;
    o.backend = backend;
    // Padding of 3000 bytes inflates the structured form, so the raw container is the smaller one.
    compress("log", in, dir.file("out.qel"), o, out, test_codecs({.padding = 3000}));
    std::string file = read_file(dir.file("out.qel"));
    EXPECT_EQ(static_cast<unsigned char>(file[4]), RAW_ID);
    // Byte 5 of a raw container records which back-end coded it.
    EXPECT_EQ(file[5], backend);
    EXPECT_NE(out.str().find("[RAW-LZMA fallback]"), std::string::npos);
    EXPECT_NE(out.str().find(" / raw-lzma "), std::string::npos);
    std::ostringstream dout;
    // The raw container must decompress back to the original for both back-ends.
    decompress(dir.file("out.qel"), dir.file("back"), dout);
    EXPECT_EQ(read_file(dir.file("back")), kText);
  }
}

TEST(Compress, QueryableDomainsKeepOrNoteTheRawFallback) {
  ScratchDir dir;
  std::string in = dir.write("in", kText);
  struct Case {
    const char* domain;
    bool keep, quiet;
    int byte4;
    const char* expected_fragment;  // nullptr: nothing printed at all
  } cases[] = {
      {"qcolumnar", true, false, 7, "[qcolumnar transform (kept queryable; raw would be "},
      {"qcolumnar", false, false, RAW_ID, "  note: RAW fallback won on size -- this file will NOT be queryable"},
      {"qjson2", false, false, RAW_ID, "  note: RAW fallback won on size"},
      {"qcolumnar", false, true, RAW_ID, nullptr},
      {"json", false, false, RAW_ID, "[RAW-LZMA fallback]"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    CompressOptions o;
    o.keep_queryable = c.keep;
    o.quiet = c.quiet;
    compress(c.domain, in, dir.file("out.qel"), o, out, test_codecs({.padding = 3000}));
    EXPECT_EQ(static_cast<unsigned char>(read_file(dir.file("out.qel"))[4]), c.byte4) << c.domain;
    if (c.expected_fragment) {
      EXPECT_NE(out.str().find(c.expected_fragment), std::string::npos) << c.domain << "\n" << out.str();
    } else {
      EXPECT_EQ(out.str(), "");
    }
    if (std::string(c.domain) == "json") {
      EXPECT_EQ(out.str().find("note:"), std::string::npos);
    }
  }
  // The note comes before the summary.
  std::ostringstream out;
  compress("qjson", in, dir.file("out.qel"), {}, out, test_codecs({.padding = 3000}));
  // rfind at position 0 tests whether the output starts with the note.
  EXPECT_EQ(out.str().rfind("  note: ", 0), 0u);
}

TEST(Compress, GateRefusalWritesNothingAndKeepsTheOldOutput) {
  struct Case {
    Fault fault;
    bool quiet;
  } cases[] = {{Fault::flip_byte, false}, {Fault::drop_last_byte, false}, {Fault::flip_byte, true}};
  for (const auto& c : cases) {
    ScratchDir dir;
    std::string in = dir.write("in", kText);
    std::string old = dir.write("out.qel", "what the user had");
    std::ostringstream out;
    CompressOptions o;
    o.quiet = c.quiet;
    try {
      compress("log", in, old, o, out, test_codecs({.fault = c.fault}));
      ADD_FAILURE() << "no refusal";
    } catch (const ExitRequest& e) {
      // Exit status 2 marks the refusal.
      EXPECT_EQ(e.status, 2);
    }
    EXPECT_EQ(out.str(), "  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch\n");
    EXPECT_EQ(read_file(old), "what the user had");
    // The two entries are the input and the old output.
    EXPECT_EQ(dir.entry_count(), 2u);  // no temporary file left behind
  }
}

TEST(Compress, GateDecoderGetsOnlyTheDelimiter) {
  ScratchDir dir;
  std::string in = dir.write("in", kText);
  std::string seen;
  std::ostringstream out;
  CompressOptions o;
  o.delimiter = "|";
  // The template file is an encoder option, and it must not reach the gate's decoder.
  o.template_csv = "templates.csv";
  compress("log", in, dir.file("o"), o, out, test_codecs({.seen_delimiter = &seen}));
  EXPECT_EQ(seen, "|");
}

TEST(Compress, StoredStreamsAndEmptyInput) {
  ScratchDir dir;
  std::string in = dir.write("empty", "");
  std::ostringstream out;
  CompressOptions keep;
  keep.keep_queryable = true;
  // The test codec's padding is kept under the stream name "pad", marked as stored, so it is not
  // compressed.
  compress("qcolumnar", in, dir.file("o"), keep, out, test_codecs({.padding = 10, .stored = "pad"}));
  std::string file = read_file(dir.file("o"));
  EXPECT_NE(out.str().find("(empty input)"), std::string::npos);
  // Even for empty input, the trailer is the digest of the empty string followed by INTEG_MAGIC.
  EXPECT_EQ(file.substr(file.size() - 36), sha256("") + INTEG_MAGIC);
  std::string_view core = _split_integrity(file).core;
  EXPECT_EQ(core.substr(core.size() - 10), testing_support::noise(10, 7));  // stored as it stands
}

TEST(Compress, SameFileAndFailuresTouchNothing) {
  ScratchDir dir;
  std::string in = dir.write("in", kText);
  std::ostringstream out;
  // Naming the input as the output is refused before anything is written, so the input keeps its
  // bytes.
  EXPECT_THROW(compress("log", in, in, {}, out, test_codecs()), SameFileError);
  EXPECT_EQ(read_file(in), kText);
  EXPECT_THROW(compress("log", dir.file("missing"), dir.file("o"), {}, out, test_codecs()), OSError);
  EXPECT_FALSE(path_exists(dir.file("o")));
  // Only the input remains; the failed run left no output or temporary file.
  EXPECT_EQ(dir.entry_count(), 1u);
}

}  // namespace
}  // namespace qel
