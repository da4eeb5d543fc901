// The stream container: line chunking, the encoder's frames, header and
// summary, its per-chunk check, and the decoder's frame errors and digest.
#include <gtest/gtest.h>

#include <sstream>

#include "common/file_io.h"
#include "container/backends.h"
#include "container/decompress.h"
#include "container/integrity.h"
#include "container/output_target.h"
#include "container/sha256.h"
#include "container/stream_compress.h"
#include "container/stream_decompress.h"
#include "container/stream_table.h"
#include "container/tests/test_codec.h"
#include "core/varint.h"

namespace qel {
namespace {

using testing_support::Fault;
using testing_support::ScratchDir;
using testing_support::test_codecs;

// Feeds the text through an istringstream reader into LineChunks and collects chunks until next
// reports no more.
std::vector<std::string> chunks_of(const std::string& text, std::uint64_t chunk_lines) {
  std::istringstream in(text);
  LineChunks chunks(StreamInput::from_reader(reader_of(in)), chunk_lines);
  std::vector<std::string> out;
  std::string c;
  while (chunks.next(c)) out.push_back(c);
  return out;
}

TEST(LineChunking, ChunksAndLines) {
  using V = std::vector<std::string>;
  // Empty input yields no chunk at all. A final line without a newline becomes its own chunk. A
  // chunk size of 0 gives one line per chunk, and "\r\n" splits at the "\n".
  EXPECT_EQ(chunks_of("", 2), V{});
  EXPECT_EQ(chunks_of("a\nb\nc", 2), (V{"a\nb\n", "c"}));
  EXPECT_EQ(chunks_of("a\nb\n", 2), (V{"a\nb\n"}));
  EXPECT_EQ(chunks_of("a\r\nb\n", 0), (V{"a\r\n", "b\n"}));
  EXPECT_EQ(chunks_of("a\nb\n", 1), (V{"a\n", "b\n"}));
  std::string big(3 << 20, 'x');  // one line longer than the read buffer
  EXPECT_EQ(chunks_of(big + "\nz", 1), (V{big + "\n", "z"}));

  struct Case {
    std::string chunk;
    V lines;
    bool trailing;
  } cases[] = {
      {"a\nb\n", {"a", "b"}, true}, {"a\nb", {"a", "b"}, false}, {"x\r\n", {"x\r"}, true},
      {"\n", {""}, true},           {"", {""}, false},
  };
  for (const auto& c : cases) {
    // Lines come back without their "\n", and the flag records whether the chunk ended with one. A
    // "\r" stays in the line. An empty chunk gives one empty line and no trailing newline.
    auto [lines, trailing] = _chunk_to_lines(c.chunk);
    EXPECT_EQ(lines, c.lines) << c.chunk;
    EXPECT_EQ(trailing, c.trailing) << c.chunk;
  }
}

TEST(StreamCompress, EmptyInputIsThe44ByteContainer) {
  ScratchDir dir;
  std::string in = dir.write("empty.log", "");
  std::ostringstream out;
  EXPECT_EQ(compress_stream("log", StreamInput::from_path(in), dir.file("o"), {}, out, test_codecs()), 44u);
  // The trailer of digest plus integrity magic is 36 bytes, and the varint after the codec id
  // starts at offset 5. So the magic is 4 bytes and the total is 4+1+3+36 = 44, with no frames
  // between.
  EXPECT_EQ(read_file(dir.file("o")), MAGIC_STREAM + "\x03\xA0\xC2\x1E" + sha256("") + INTEG_MAGIC);
  std::string s = out.str();
  // Only the report up to the "True" verdict is compared.
  EXPECT_EQ(s.substr(0, s.find("True")),
            "[log/stream] empty.log\n"
            "  original :              0 bytes   (0 frames x 500,000 lines, 0 raw-fallback)\n"
            "  QEL     :             44 bytes  (empty input)\n"
            "  LOSSLESS (byte-for-byte): ");
}

TEST(StreamCompress, FramesRoundTripThroughDecompress) {
  struct Case {
    std::string text;
    std::int64_t chunk_lines;
    std::size_t frames;
  } cases[] = {
      {"one\ntwo\nthree", 2, 2}, {"one\ntwo\nthree\n", 2, 2}, {"a\r\nb\r\n", 1, 2},
      {"x\ny\nz\n", 0, 3},      {std::string(5000, 'q') + "\n", 500000, 1},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    std::string in = dir.write("in", c.text);
    std::ostringstream out;
    StreamCompressOptions o;
    o.chunk_lines = c.chunk_lines;
    compress_stream("log", StreamInput::from_path(in), dir.file("o.qel"), o, out, test_codecs());
    std::string file = read_file(dir.file("o.qel"));
    // Offset 5 is just past the 4-byte magic and the codec-id byte.
    auto [lines_per_chunk, pos] = decode_varint(file, 5);
    EXPECT_EQ(lines_per_chunk, static_cast<std::uint64_t>(c.chunk_lines));
    std::size_t frames = 0;
    // Frames are walked as varint length plus payload until the 36-byte trailer. For example,
    // "one\ntwo\nthree" with 2 lines per chunk gives frames "one\ntwo\n" and "three", so 2.
    while (pos < file.size() - 36) {
      auto [n, after] = decode_varint(file, pos);
      pos = after + n;
      ++frames;
    }
    EXPECT_EQ(frames, c.frames) << c.text;
    // The report's frame count must agree with the frames found in the file.
    EXPECT_NE(out.str().find("(" + std::to_string(c.frames) + " frames x "), std::string::npos);
    std::ostringstream dout;
    decompress(dir.file("o.qel"), dir.file("back"), dout, test_codecs());
    EXPECT_EQ(read_file(dir.file("back")), c.text);
    EXPECT_NE(dout.str().find("  integrity: SHA-256 verified"), std::string::npos);
  }
}

TEST(StreamCompress, ReaderInputLabelAndOwnership) {
  ScratchDir dir;
  std::istringstream in("l1\nl2\n");
  std::ostringstream out;
  StreamCompressOptions o;
  o.label = "";  // empty label: falls back to the name, here "stream"
  compress_stream("json", StreamInput::from_reader(reader_of(in)), dir.file("o"), o, out, test_codecs());
  // rfind with position 0 tests that the report starts with this line.
  EXPECT_EQ(out.str().rfind("[json/stream] stream\n", 0), 0u);
  EXPECT_TRUE(in.eof());  // read to its end, and still the caller's object
  // A label is printed as given, even when it looks like a URL.
  o.label = "https://example.org/data.ndjson";
  std::istringstream again("l1\n");
  std::ostringstream out2;
  compress_stream("json", StreamInput::from_reader(reader_of(again)), dir.file("o"), o, out2, test_codecs());
  EXPECT_EQ(out2.str().rfind("[json/stream] https://example.org/data.ndjson\n", 0), 0u);
}

TEST(StreamCompress, RefusalsBeforeTheOutputExists) {
  ScratchDir dir;
  std::string in = dir.write("in", "a\n");
  std::ostringstream out;
  try {
    // Each refusal below must happen before any output is written.
    compress_stream("osm", StreamInput::from_path(in), dir.file("o"), {}, out, test_codecs());
    ADD_FAILURE();
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "domain 'osm' does not support streaming (use ['columnar', 'json', 'log', 'ssh', 'vcf'])");
  }
  StreamCompressOptions negative;
  negative.chunk_lines = -1;
  EXPECT_THROW(compress_stream("log", StreamInput::from_path(in), dir.file("o"), negative, out, test_codecs()),
               InvalidValue);
  EXPECT_THROW(compress_stream("log", StreamInput::from_path(in), in, {}, out, test_codecs()), SameFileError);
  EXPECT_THROW(compress_stream("log", StreamInput::from_path(dir.file("missing")), dir.file("o"), {}, out,
                               test_codecs()),
               OSError);
  // Only "in" remains: no output or temporary file was created by any refusal.
  EXPECT_EQ(dir.entry_count(), 1u);
  EXPECT_EQ(read_file(in), "a\n");
}

TEST(StreamCompress, InputFailingMidwayLeavesTheOldOutputAndNoTemporaryFile) {
  // A download that drops after its first chunk: the error passes on, the
  // user's previous file is untouched and nothing partial is left beside it.
  ScratchDir dir;
  std::string existing = dir.write("o.qel", "what the user had");
  int calls = 0;
  // The first read returns 6 bytes. Any later read throws, as a dropped connection would.
  ByteSource dropping = [&calls](char* buffer, std::size_t capacity) -> std::size_t {
    if (++calls > 1) throw OSError("connection reset");
    std::string first = "l1\nl2\n";
    std::size_t n = std::min(capacity, first.size());
    first.copy(buffer, n);
    return n;
  };
  StreamCompressOptions o;
  o.chunk_lines = 1;
  std::ostringstream out;
  EXPECT_THROW(compress_stream("log", StreamInput::from_reader(dropping), existing, o, out, test_codecs()), OSError);
  EXPECT_EQ(read_file(existing), "what the user had");
  EXPECT_EQ(dir.entry_count(), 1u);
  // No report is printed for a run that failed.
  EXPECT_EQ(out.str(), "");
}

TEST(StreamCompress, FailedChunkIsWrittenRawAndTheRunRefused) {
  ScratchDir dir;
  // Stored back-end and squeezed runs: every good chunk goes out structured.
  const std::string run(2000, 'a');
  // With one line per chunk there are three frames. Only the chunk holding "BAD" is made to fail
  // by the faulting test codec, so it becomes the single raw-fallback frame.
  std::string text = run + "good\n" + run + "BAD\n" + run + "good again";
  std::string in = dir.write("in", text);
  std::ostringstream out;
  StreamCompressOptions o;
  o.chunk_lines = 1;
  o.backend = B_STORED;
  try {
    compress_stream("log", StreamInput::from_path(in), dir.file("o.qel"), o, out,
                    test_codecs({.fault = Fault::flip_when_marked, .squeeze = true}));
    ADD_FAILURE() << "no refusal";
  } catch (const ExitRequest& e) {
    // The run is refused with exit status 2 only after the container is complete.
    EXPECT_EQ(e.status, 2);
  }
  std::string s = out.str();
  EXPECT_NE(s.find("(3 frames x 1 lines, 1 raw-fallback)"), std::string::npos) << s;
  EXPECT_NE(s.find("LOSSLESS (byte-for-byte): False"), std::string::npos);
  // The refusal banner is exactly the last 35 bytes of the report.
  EXPECT_EQ(s.substr(s.size() - 35), "  !! REFUSING TO TRUST THIS OUTPUT\n");
  // The container stays, complete, and still gives back every byte.
  std::ostringstream dout;
  // Decoding uses the same squeezing codec without the fault; the raw frame restores its bytes
  // directly.
  decompress(dir.file("o.qel"), dir.file("back"), dout, test_codecs({.squeeze = true}));
  EXPECT_EQ(read_file(dir.file("back")), text);
}

// A stream container body (no closing digest) over the given frames.
std::string stream_blob(const std::vector<std::string>& payloads, int id = 3) {
  // The header is the stream magic, one codec-id byte and a lines-per-chunk varint of 7. Each
  // payload follows with its varint length.
  std::string b = MAGIC_STREAM + static_cast<char>(id) + encode_varint(7);
  for (const auto& p : payloads) b += encode_varint(p.size()) + p;
  return b;
}

std::string structured_frame(const std::string& text, char kind = '\x00') {
  StreamMap m;
  m.set("text", text);
  // The kind byte (0 by default) goes before a table holding a single "text" stream.
  return kind + pack(m, 6).body;
}

TEST(StreamDecompress, FrameErrorsAndEdgeFrames) {
  // Raw frame: kind byte 1, back-end byte 2 (stored), then the bytes themselves.
  const std::string raw_stored = std::string("\x01\x02", 2) + "raw bytes";
  struct Case {
    const char* what;
    std::string blob;
    std::string expected_output;  // when no error
    const char* message;          // nullptr: decodes
  } cases[] = {
      {"raw and structured frames", stream_blob({raw_stored, structured_frame("x\n")}), "raw bytesx\n", nullptr},
      {"first byte 7 reads as structured", stream_blob({structured_frame("seven", '\x07')}), "seven", nullptr},
      {"2-byte raw frame, stored", stream_blob({std::string("\x01\x02", 2)}), "", nullptr},
      {"lines per chunk of 0", MAGIC_STREAM + std::string("\x03\x00", 2), "", nullptr},
      {"zero frame length", stream_blob({raw_stored}) + '\x00', "", "frame length out of range"},
      {"frame one byte too long", stream_blob({}).substr(0, 6) + encode_varint(raw_stored.size() + 1) +
                                     raw_stored, "", "frame length out of range"},
      {"raw frame of its kind byte only", stream_blob({"\x01"}), "", "truncated raw frame"},
      {"bundle id", stream_blob({}, 12), "", "unknown codec id 12"},
      {"raw id", stream_blob({}, 255), "", "unknown codec id 255"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    // The digest is that of the expected output, so only frame errors can make a case fail.
    std::string digest = sha256(c.expected_output);
    std::ostringstream out;
    try {
      decompress_stream(c.blob, dir.file("out"), digest, out, test_codecs());
      if (c.message) ADD_FAILURE() << c.what << ": no error";
      EXPECT_EQ(read_file(dir.file("out")), c.expected_output) << c.what;
    } catch (const QELError& e) {
      if (!c.message) ADD_FAILURE() << c.what << ": " << e.what();
      else EXPECT_STREQ(e.what(), c.message) << c.what;
      // A failed decode leaves no output file behind.
      EXPECT_EQ(dir.entry_count(), 0u) << c.what;
    }
  }
  std::ostringstream out;
  // A container with no codec-id byte raises IndexLookup, not an error about the unwritable path,
  // so the header is read before any output is opened.
  EXPECT_THROW(decompress_stream(MAGIC_STREAM, "/nonexistent/out", sha256(""), out, test_codecs()), IndexLookup);
}

TEST(StreamDecompress, DigestMismatchAndMissingDigestLeaveNothing) {
  ScratchDir dir;
  std::string existing = dir.write("out", "what the user had");
  std::string blob = stream_blob({structured_frame("data\n")});
  std::ostringstream out;
  try {
    decompress_stream(blob, existing, sha256("other"), out, test_codecs());
    ADD_FAILURE();
  } catch (const QELError& e) {
    EXPECT_STREQ(e.what(),
                 "INTEGRITY CHECK FAILED -- decoded stream does not match the embedded SHA-256; output discarded");
  }
  // The report's header line is already written before the digest check fails.
  EXPECT_EQ(out.str(), "[log/stream] decompressed -> " + existing + "\n");
  EXPECT_EQ(read_file(existing), "what the user had");
  // A container cut at a frame boundary has lost its digest: refused.
  std::string cut = dir.write("cut.qel", blob);
  EXPECT_THROW(decompress(cut, dir.file("new"), out, test_codecs()), QELError);
  EXPECT_FALSE(path_exists(dir.file("new")));
  // Only "out" and "cut.qel" remain in the directory.
  EXPECT_EQ(dir.entry_count(), 2u);
}

}  // namespace
}  // namespace qel
