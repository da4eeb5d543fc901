// Whatever the pipeline writes, its own decoder reads: the raw alternative
// (a whole input, or a chunk, as one back-end payload) is never offered past
// the decode ceiling, and every gate reads the encoding back within the
// decoder's own stream limits, so a container is refused before it is
// written instead of after it was reported lossless.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "common/file_io.h"
#include "container/backends.h"
#include "container/compress.h"
#include "container/decompress.h"
#include "container/integrity.h"
#include "container/queryable_stream_compress.h"
#include "container/stream_compress.h"
#include "container/stream_table.h"
#include "container/tests/test_codec.h"
#include "container/verify.h"
#include "core/varint.h"

namespace qel {
namespace {

using testing_support::Fault;
using testing_support::ScratchDir;
using testing_support::test_codecs;

const std::string kText = std::string(4000, 'a') + "some repeated text\n";

// Decodes every raw payload (the raw container's, or each raw frame of a
// stream container) with the decoder's ceiling lowered to `ceiling`, as
// decompress does with its own, and returns how many there were; the
// back-end's refusal passes when one goes past it.
int decode_raw_payloads(const std::string& file, std::uint64_t ceiling) {
  std::string_view core = _split_integrity(file).core;
  if (core.substr(0, 4) == MAGIC) {
    if (static_cast<unsigned char>(core[4]) != RAW_ID) return 0;
    _backend_decompress(core.substr(6), static_cast<unsigned char>(core[5]), ceiling);
    return 1;
  }
  int raw = 0;
  std::size_t pos = decode_varint(core, 5).second;
  while (pos < core.size()) {
    auto [n, after] = decode_varint(core, pos);
    std::string_view frame = core.substr(after, n);
    pos = after + n;
    if (frame[0] != 1) continue;
    _backend_decompress(frame.substr(2), static_cast<unsigned char>(frame[1]), ceiling);
    ++raw;
  }
  return raw;
}

TEST(ReadBack, TheRawContainerIsOfferedOnlyWithinTheDecodeCeiling) {
  // The padding makes the raw container the smaller one, so only the
  // ceiling keeps it out; the structured streams are small.
  struct Case {
    std::uint64_t ceiling;
    int byte4;
    const char* summary_fragment;
  } cases[] = {
      {kText.size(), RAW_ID, "[RAW-LZMA fallback]"},
      {kText.size() - 1, 3, " / raw-lzma none (input over the decode ceiling of 4,018 bytes)\n"},
      {1000, 3, " / raw-lzma none (input over the decode ceiling of 1,000 bytes)\n"},
  };
  for (int backend : {B_XZ, B_ZSTD}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(backend) + " " + std::to_string(c.ceiling));
      ScratchDir dir;
      std::string in = dir.write("in", kText);
      CompressOptions o;
      o.backend = backend;
      o.decode_ceiling = c.ceiling;
      std::ostringstream out;
      compress("log", in, dir.file("o.qel"), o, out, test_codecs({.padding = 500, .squeeze = true}));
      const std::string file = read_file(dir.file("o.qel"));
      EXPECT_EQ(static_cast<unsigned char>(file[4]), c.byte4);
      EXPECT_NE(out.str().find(c.summary_fragment), std::string::npos) << out.str();
      EXPECT_EQ(decode_raw_payloads(file, c.ceiling), c.byte4 == RAW_ID ? 1 : 0);
      // What a raw container would have held: refused past the ceiling.
      if (c.byte4 != RAW_ID) {
        EXPECT_THROW(_backend_decompress(_backend_compress(kText, backend, 9), backend, c.ceiling), QELError);
      }
      std::ostringstream dout;
      decompress(dir.file("o.qel"), dir.file("back"), dout, test_codecs({.squeeze = true}));
      EXPECT_EQ(read_file(dir.file("back")), kText);
    }
  }
}

TEST(ReadBack, StreamChunksPastTheCeilingNeverGoOutRaw) {
  // Lines of 100, 2,000 and 300 bytes, each a chunk; the padding makes
  // every raw frame the smaller one, so only the ceiling keeps one out.
  const std::string text = std::string(99, 'a') + "\n" + std::string(1999, 'b') + "\n" + std::string(300, 'c');
  ScratchDir dir;
  std::string in = dir.write("in", text);
  StreamCompressOptions o;
  o.chunk_lines = 1;
  o.decode_ceiling = 1000;
  std::ostringstream out;
  compress_stream("log", StreamInput::from_path(in), dir.file("o.qel"), o, out,
                  test_codecs({.padding = 500, .squeeze = true}));
  EXPECT_NE(out.str().find("(3 frames x 1 lines, 2 raw-fallback)"), std::string::npos) << out.str();
  EXPECT_EQ(decode_raw_payloads(read_file(dir.file("o.qel")), o.decode_ceiling), 2);
  std::ostringstream dout;
  decompress(dir.file("o.qel"), dir.file("back"), dout, test_codecs({.squeeze = true}));
  EXPECT_EQ(read_file(dir.file("back")), text);

  // A chunk that fails its check goes out raw, unless it is too large for
  // a raw frame: then the run is refused and nothing is written.
  const std::string failing = std::string(99, 'a') + "\n" + std::string(1996, 'b') + "BAD\n";
  std::string old = dir.write("old.qel", "what the user had");
  dir.write("in", failing);
  std::ostringstream refused;
  try {
    compress_stream("log", StreamInput::from_path(in), old, o, refused,
                    test_codecs({.fault = Fault::flip_when_marked, .squeeze = true}));
    ADD_FAILURE() << "no refusal";
  } catch (const QELError& e) {
    EXPECT_EQ(std::string(e.what()),
              "a chunk of 2000 bytes failed its check and is larger than a raw frame may hold (1000 bytes); "
              "try fewer --chunk-lines");
  }
  EXPECT_EQ(read_file(old), "what the user had");
  EXPECT_EQ(dir.entry_count(), 4u);  // in, o.qel, back, old.qel: no temporary file
}

TEST(ReadBack, EveryGateReadsWithinTheDecodersOwnLimits) {
  // The decoder reads the "text" stream within 100 bytes: an encoding of a
  // longer text is one that decompress would refuse.
  using Run = std::function<void(const std::string& in, const std::string& out, const CodecFactory& codecs,
                                 std::ostream& log)>;
  struct Case {
    const char* what;
    Run run;
  } cases[] = {
      {"compress",
       [](const std::string& in, const std::string& out, const CodecFactory& codecs, std::ostream& log) {
         compress("log", in, out, {}, log, codecs);
       }},
      {"compress, kept queryable",
       [](const std::string& in, const std::string& out, const CodecFactory& codecs, std::ostream& log) {
         CompressOptions o;
         o.keep_queryable = true;
         compress("qcolumnar", in, out, o, log, codecs);
       }},
      {"queryable streaming compress",
       [](const std::string& in, const std::string& out, const CodecFactory& codecs, std::ostream& log) {
         compress_queryable_streaming("qcolumnar", in, out, {}, log, codecs);
       }},
      {"stream compress",
       [](const std::string& in, const std::string& out, const CodecFactory& codecs, std::ostream& log) {
         compress_stream("log", StreamInput::from_path(in), out, {}, log, codecs);
       }},
      {"verify",
       [](const std::string& in, const std::string&, const CodecFactory& codecs, std::ostream& log) {
         verify("log", in, {}, log, codecs);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    std::string old = dir.write("o.qel", "what the user had");
    std::ostringstream log;

    std::string in = dir.write("in", std::string(100, 'x'));
    c.run(in, dir.file("o.qel"), test_codecs({.text_ceiling = 100, .streaming = true}), log);
    if (std::string(c.what) != "verify") {
      std::ostringstream dout;
      decompress(dir.file("o.qel"), dir.file("back"), dout, test_codecs({.text_ceiling = 100}));
      EXPECT_EQ(read_file(dir.file("back")), std::string(100, 'x'));
      remove_quietly(dir.file("back"));
      write_file_atomic(old, "what the user had");
    }

    dir.write("in", kText);
    try {
      c.run(in, old, test_codecs({.text_ceiling = 100, .streaming = true}), log);
      ADD_FAILURE() << "no refusal";
    } catch (const QELError& e) {
      EXPECT_NE(std::string(e.what()).find(" encoding would not read back (stream 'text' decodes to more than 100 "
                                           "bytes)"),
                std::string::npos)
          << e.what();
    }
    EXPECT_EQ(read_file(old), "what the user had");
    EXPECT_EQ(dir.entry_count(), 2u);  // no temporary file left behind
  }
}

}  // namespace
}  // namespace qel
