// The byte tables of container/README.md, held to the code: each container
// kind is written here field by field as the tables say (none of the
// library's writers is called; payloads are coded by liblzma and zstd
// directly) and must decode through decompress. The fixed bytes used here
// must appear in the README as written, so neither side can drift alone.
#include <gtest/gtest.h>
#include <lzma.h>
#include <zstd.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/printed_forms.h"
#include "container/decompress.h"
#include "container/sha256.h"
#include "container/stream_table.h"
#include "container/tests/test_codec.h"
#include "tests/support/hex_text.h"
#include "tests/support/scratch_dir.h"

namespace qel {
namespace {

using testing_support::hex;
using testing_support::ScratchDir;
using testing_support::test_codecs;
using testing_support::unhex;

// The fixed bytes of the tables, as the README writes them.
const std::string kWholeFileMagic = "51 45 4c 02";  // "QEL" 0x02
const std::string kStreamMagic = "51 45 4c 03";     // "QEL" 0x03
const std::string kTrailerMagic = "a1 53 36 01";
const std::string kRawId = "ff";
const std::string kBundleId = "0c";
const std::string kLogId = "03";  // a line-streamable codec id (the test codec stands in for it)
const std::string kStructuredFrame = "00";
const std::string kRawFrame = "01";
enum Backend { xz = 0x00, zstd = 0x01, stored = 0x02 };

// Unsigned LEB128: seven bits a byte, low group first, high bit "more follows".
std::string varint(std::uint64_t value) {
  std::string out;
  for (; value >= 0x80; value >>= 7) out += static_cast<char>((value & 0x7F) | 0x80);
  out += static_cast<char>(value);
  return out;
}

std::string byte(int value) { return std::string(1, static_cast<char>(value)); }

// A payload as the back-end with that id writes it, made by the outside
// library itself.
std::string coded(std::string_view data, Backend backend) {
  if (backend == stored) return std::string(data);
  if (backend == xz) {
    std::string out(lzma_stream_buffer_bound(data.size()), '\0');
    std::size_t written = 0;
    EXPECT_EQ(lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()),
                                      data.size(), reinterpret_cast<std::uint8_t*>(out.data()), &written, out.size()),
              LZMA_OK);
    out.resize(written);
    return out;
  }
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const std::size_t written = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  EXPECT_FALSE(ZSTD_isError(written));
  out.resize(written);
  return out;
}

struct Stream {
  std::string name;
  Backend backend;
  std::string data;  // before coding
};

// The stream table: count, then per stream name length, name, back-end id,
// payload length, payload.
std::string stream_table(const std::vector<Stream>& streams) {
  std::string out = varint(streams.size());
  for (const Stream& s : streams) {
    const std::string payload = coded(s.data, s.backend);
    out += varint(s.name.size()) + s.name + byte(s.backend) + varint(payload.size()) + payload;
  }
  return out;
}

// The integrity trailer: SHA-256 of the original bytes, then its magic.
std::string trailer(std::string_view original) { return sha256(original) + unhex(kTrailerMagic); }

struct Decoded {
  std::string output;
  std::string report;
};

Decoded decompressed(ScratchDir& dir, const std::string& container) {
  const std::string in = dir.write("in.qel", container);
  std::ostringstream report;
  decompress(in, dir.file("out"), report, test_codecs());
  return {read_file(dir.file("out")), report.str()};
}

TEST(ContainerLayout, WholeFileContainerInEveryBackEnd) {
  const std::string original = "first line\nsecond line\n";
  for (Backend backend : {xz, zstd, stored}) {
    ScratchDir dir;
    // The test codec decodes its input from the stream "text"; "pad" shows
    // that a second stream of the table is read past, whatever it holds.
    const std::string container = unhex(kWholeFileMagic) + unhex(kLogId) +
                                  stream_table({{"text", backend, original}, {"pad", stored, "\x01\x02"}}) +
                                  trailer(original);
    const Decoded d = decompressed(dir, container);
    EXPECT_EQ(d.output, original) << backend;
    EXPECT_NE(d.report.find("integrity: SHA-256 verified"), std::string::npos) << d.report;
    EXPECT_EQ(qel_codec_id(dir.file("in.qel")), 3);
  }
}

TEST(ContainerLayout, TrailerIsOptionalForAWholeFileContainerAndChecked) {
  const std::string original = "abc\n";
  const std::string body = unhex(kWholeFileMagic) + unhex(kLogId) + stream_table({{"text", stored, original}});
  ScratchDir dir;
  const Decoded untrailed = decompressed(dir, body);
  EXPECT_EQ(untrailed.output, original);
  EXPECT_NE(untrailed.report.find("(no integrity hash in file)"), std::string::npos) << untrailed.report;

  ScratchDir other;
  EXPECT_THROW(decompressed(other, body + trailer("abd\n")), QELError);
  EXPECT_FALSE(path_exists(other.file("out")));
}

TEST(ContainerLayout, RawContainerInEveryBackEnd) {
  const std::string original = std::string(1000, 'z') + "\n\x00\xff tail";
  for (Backend backend : {xz, zstd, stored}) {
    ScratchDir dir;
    const std::string container =
        unhex(kWholeFileMagic) + unhex(kRawId) + byte(backend) + coded(original, backend) + trailer(original);
    const Decoded d = decompressed(dir, container);
    EXPECT_EQ(d.output, original) << backend;
    EXPECT_NE(d.report.find("integrity: SHA-256 verified"), std::string::npos) << d.report;
  }
}

TEST(ContainerLayout, StreamContainerWithStructuredAndRawFrames) {
  const std::string chunks[] = {"a\nb\n", "c\nd\n", "e\nf\n", "g"};
  std::string original;
  for (const std::string& c : chunks) original += c;
  // Each frame: its length, then the frame kind and its body.
  auto frame = [](const std::string& kind_and_body) { return varint(kind_and_body.size()) + kind_and_body; };
  const std::string container = unhex(kStreamMagic) + unhex(kLogId) + varint(2) +  // two lines per chunk
                                frame(unhex(kStructuredFrame) + stream_table({{"text", xz, chunks[0]}})) +
                                frame(unhex(kRawFrame) + byte(zstd) + coded(chunks[1], zstd)) +
                                frame(unhex(kRawFrame) + byte(stored) + chunks[2]) +
                                frame(unhex(kStructuredFrame) + stream_table({{"text", stored, chunks[3]}})) +
                                trailer(original);
  ScratchDir dir;
  const Decoded d = decompressed(dir, container);
  EXPECT_EQ(d.output, original);
  EXPECT_NE(d.report.find("integrity: SHA-256 verified"), std::string::npos) << d.report;
  EXPECT_EQ(qel_codec_id(dir.file("in.qel")), 3);
}

TEST(ContainerLayout, EmptyStreamContainerIsHeaderAndTrailer) {
  // 500,000 lines per chunk (a0 c2 1e), no frame, the digest of nothing.
  const std::string container = unhex(kStreamMagic) + unhex(kLogId) + unhex("a0 c2 1e") + trailer("");
  EXPECT_EQ(container.size(), 44u);
  ScratchDir dir;
  EXPECT_EQ(decompressed(dir, container).output, "");
}

TEST(ContainerLayout, StreamContainerWithoutTrailerIsRefused) {
  const std::string container =
      unhex(kStreamMagic) + unhex(kLogId) + varint(1) + varint(3) + unhex(kRawFrame) + byte(stored) + "x";
  ScratchDir dir;
  EXPECT_THROW(decompressed(dir, container), QELError);
}

TEST(ContainerLayout, BundleOfEntryContainersAndManifest) {
  struct Entry {
    std::string name, data;
  } entries[] = {{"a.txt", "alpha\n"}, {"b.txt", "bravo bravo bravo\n"}};
  std::vector<Stream> streams;
  std::string manifest = "[";
  for (std::size_t i = 0; i < std::size(entries); ++i) {
    const Entry& e = entries[i];
    // Each entry is a complete container of its own, here a raw one.
    const std::string inner = unhex(kWholeFileMagic) + unhex(kRawId) + byte(xz) + coded(e.data, xz) + trailer(e.data);
    streams.push_back({"e" + std::to_string(i), stored, inner});
    manifest += std::string(i ? ", " : "") + "{\"name\": \"" + e.name +
                "\", \"size\": " + std::to_string(e.data.size()) + ", \"sha256\": \"" + to_hex(sha256(e.data)) +
                "\", \"codec\": \"raw\", \"qel_bytes\": " + std::to_string(inner.size()) + "}";
  }
  manifest += "]";
  streams.push_back({"manifest", xz, manifest});
  const std::string bundle = unhex(kWholeFileMagic) + unhex(kBundleId) + stream_table(streams);  // no outer trailer

  ScratchDir dir;
  const std::string in = dir.write("in.qelb", bundle);
  std::ostringstream report;
  decompress(in, dir.file("out"), report);
  for (const Entry& e : entries) EXPECT_EQ(read_file(dir.file("out/" + e.name)), e.data) << e.name;
  EXPECT_EQ(qel_codec_id(in), 12);
}

TEST(ContainerLayout, ReadmeWritesTheseBytes) {
  const std::string readme = read_file(std::string(QEL_TEST_SOURCE_DIR) + "/container/README.md");
  for (const std::string& bytes :
       {kWholeFileMagic, kStreamMagic, kTrailerMagic, kRawId, kBundleId, kLogId, kStructuredFrame, kRawFrame,
        hex(byte(xz)), hex(byte(zstd)), hex(byte(stored)), std::string("a0 c2 1e")})
    EXPECT_NE(readme.find("`" + bytes + "`"), std::string::npos)
        << "container/README.md does not show `" << bytes << "`";
}

}  // namespace
}  // namespace qel
