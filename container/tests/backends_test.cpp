// Entropy back-ends: round trips, the zstd level rule, frames without a
// content size, legacy LZMA-alone input, cut-short and damaged payloads and
// the decode ceiling.
#include "container/backends.h"

#include <gtest/gtest.h>
#include <lzma.h>
#include <zstd.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <vector>

#include "common/errors.h"
#include "tests/support/scratch_dir.h"

namespace qel {
namespace {

using testing_support::noise;

// Builds exactly n bytes of text that compresses well: the line number is the current size modulo
// 977, so lines repeat with small variations. The final resize cuts the last line wherever n
// falls, so the text may end without a newline. n = 0 gives the empty string.
std::string repeated(std::size_t n) {
  std::string s;
  while (s.size() < n) s += "line " + std::to_string(s.size() % 977) + " of a fairly regular log\n";
  s.resize(n);
  return s;
}

// Produces one zstd frame through the streaming API. The output buffer is sized at
// ZSTD_compressBound, so a single frame always fits. The checksum flag is left at its default, so
// this frame differs from what _backend_compress writes.
std::string zstd_frame(std::string_view data, int level, bool with_content_size) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, with_content_size ? 1 : 0);
  std::string out(ZSTD_compressBound(data.size()), '\0');
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  ZSTD_inBuffer ib{data.data(), data.size(), 0};
  // Streaming with an unknown pledged size leaves the size out of the header.
  while (ZSTD_compressStream2(cctx, &ob, &ib, ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(cctx);
  // ob.pos counts the bytes actually written, so the unused tail of the bound-sized buffer is
  // dropped.
  out.resize(ob.pos);
  return out;
}

// Encodes data in the legacy LZMA-alone format at preset 6, in a single LZMA_FINISH call.
// EXPECT_EQ records a failure but does not stop the helper, so a failed encode still returns
// whatever bytes were written.
std::string lzma_alone(std::string_view data) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 6);
  lzma_stream s = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_alone_encoder(&s, &opt), LZMA_OK);
  std::string out(data.size() + 1024, '\0');
  s.next_in = reinterpret_cast<const uint8_t*>(data.data());
  s.avail_in = data.size();
  s.next_out = reinterpret_cast<uint8_t*>(out.data());
  s.avail_out = out.size();
  EXPECT_EQ(lzma_code(&s, LZMA_FINISH), LZMA_STREAM_END);
  // avail_out is what remains of the output buffer, so subtracting it keeps only the encoded
  // bytes.
  out.resize(out.size() - s.avail_out);
  lzma_end(&s);
  return out;
}

// Returns the message of the QELError the decode throws. Any other exception propagates and fails
// the test. A decode that succeeds yields "<no error>", so EXPECT_EQ against an expected message
// shows the miss plainly.
std::string qel_error_of(std::string_view data, int backend, std::uint64_t ceiling = MAX_BACKEND_OUT) {
  try {
    _backend_decompress(data, backend, ceiling);
  } catch (const QELError& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(Backends, RoundTripEveryBackendAndShape) {
  // The inputs are empty, one byte, 200000 bytes of compressible text and 20000 bytes of
  // incompressible noise.
  const std::string inputs[] = {"", "x", repeated(200000), noise(20000)};
  // 7 and 255 are ids with no named constant; they must still round-trip.
  for (int backend : {B_XZ, B_ZSTD, B_STORED, 7, 255}) {
    for (const auto& in : inputs) {
      std::string coded = _backend_compress(in, backend, 6);
      EXPECT_EQ(_backend_decompress(coded, backend), in) << "backend " << backend << " size " << in.size();
    }
  }
}

TEST(Backends, StoredIsIdentityWhateverTheBytes) {
  // The bytes are split into two literals because "\xFD7" would otherwise be read as one longer
  // hex escape. The explicit 5 keeps the length right even if a NUL appears. The tail begins like
  // an xz header, so stored must not look at the bytes.
  std::string junk = noise(100) + std::string("\xFD" "7zXZ", 5);
  EXPECT_EQ(_backend_compress(junk, B_STORED, 9), junk);
  // The junk is 105 bytes against a ceiling of 10, yet it comes back whole.
  EXPECT_EQ(_backend_decompress(junk, B_STORED, 10), junk);  // no ceiling on stored
}

TEST(Backends, UnknownIdsCodeAsXz) {
  std::string data = repeated(5000);
  // Byte-for-byte equal output shows that id 7 takes the xz path.
  EXPECT_EQ(_backend_compress(data, 7, 6), _backend_compress(data, B_XZ, 6));
}

TEST(Backends, ZstdLevelFollowsThePreset) {
  std::string data = repeated(300000);
  // Presets 0 and 9 both give level 3, while 10 and 19 pass through as themselves.
  struct Case { int preset; int level; } cases[] = {{0, 3}, {9, 3}, {10, 10}, {19, 19}};
  for (auto c : cases) {
    // The library's one-shot frame at that level, with the content checksum.
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, c.level);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    std::string expected(ZSTD_compressBound(data.size()), '\0');
    // ZSTD_compress2 writes a one-shot frame, and that frame records the content size; the resize
    // keeps only the bytes it returns.
    expected.resize(ZSTD_compress2(cctx, expected.data(), expected.size(), data.data(), data.size()));
    ZSTD_freeCCtx(cctx);
    EXPECT_EQ(_backend_compress(data, B_ZSTD, c.preset), expected) << "preset " << c.preset;
  }
}

TEST(Backends, XzPresetTheLibraryRefusesPassesOn) {
  // liblzma's presets stop at 9, so preset 10 is refused and surfaces as XZError rather than being
  // clamped.
  EXPECT_THROW(_backend_compress("abc", B_XZ, 10), XZError);
}

TEST(Backends, ZstdFrameWithoutContentSizeDecodes) {
  std::string data = repeated(500000);
  std::string frame = zstd_frame(data, 3, false);
  // This guards the premise: a frame that carried its size would not test the unknown-size path.
  ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  EXPECT_EQ(_backend_decompress(frame, B_ZSTD), data);
  // An empty input with no size in the header must decode to the empty string.
  EXPECT_EQ(_backend_decompress(zstd_frame("", 3, false), B_ZSTD), "");
}

TEST(Backends, LegacyLzmaAloneDecodes) {
  std::string data = repeated(10000);
  // The xz back-end also accepts the legacy format.
  EXPECT_EQ(_backend_decompress(lzma_alone(data), B_XZ), data);
}

TEST(Backends, BytesAfterACompleteStreamAreIgnored) {
  std::string data = repeated(4000);
  for (int backend : {B_XZ, B_ZSTD})
    EXPECT_EQ(_backend_decompress(_backend_compress(data, backend, 6) + "trailing junk", backend), data);
}

TEST(Backends, DamagedOrCutShortPayloadsAreRefused) {
  std::string data = repeated(100000);
  std::string xz = _backend_compress(data, B_XZ, 6);
  // Preset 9 maps to zstd level 3 under the rule above.
  std::string zst = _backend_compress(data, B_ZSTD, 9);
  std::string zst_nosize = zstd_frame(data, 3, false);
  // The string is taken by value and bit 2 of one byte is toggled, so the original stays intact.
  auto flipped = [](std::string s, std::size_t at) {
    s[at] = static_cast<char>(s[at] ^ 0x04);
    return s;
  };
  // An LZMA-alone header asking for a 2 GiB dictionary, then a few
  // bytes: the decoder must refuse it rather than allocate the dictionary.
  std::string huge_dictionary("\x5D\x00\x00\x00\x80", 5);  // 2 GiB
  // After the 5-byte header come 8 bytes of 0xFF and 30 zero bytes. That is too little body to
  // decode, but enough to reach the dictionary allocation.
  huge_dictionary += std::string(8, '\xFF') + std::string(30, '\0');
  struct Case {
    const char* what;
    std::string payload;
    int backend;
    const char* message;
  } cases[] = {
      {"random bytes as xz", noise(500), B_XZ, "corrupt backend stream (LZMAError)"},
      {"random bytes as zstd", noise(500), B_ZSTD, "corrupt zstd stream"},
      {"xz cut short", xz.substr(0, xz.size() - 10), B_XZ, "corrupt backend stream (EOFError)"},
      {"xz cut to half", xz.substr(0, xz.size() / 2), B_XZ, "corrupt backend stream (EOFError)"},
      {"empty xz payload", "", B_XZ, "corrupt backend stream (EOFError)"},
      {"zstd cut short", zst.substr(0, zst.size() - 3), B_ZSTD, "corrupt zstd stream"},
      {"zstd without size cut short", zst_nosize.substr(0, zst_nosize.size() - 3), B_ZSTD,
       "corrupt zstd stream"},
      {"empty zstd payload", "", B_ZSTD, "corrupt zstd stream"},
      {"zstd content checksum altered", flipped(zst, zst.size() - 1), B_ZSTD, "corrupt zstd stream"},
      {"zstd body altered", flipped(zst, zst.size() / 2), B_ZSTD, "corrupt zstd stream"},
      {"xz dictionary beyond the decoder's memory limit", huge_dictionary, B_XZ,
       "corrupt backend stream (MemoryError)"},
  };
  // xz failures are reported as "corrupt backend stream (<kind>)", while zstd has one message for
  // every kind of damage, an empty payload included.
  for (const auto& c : cases) EXPECT_EQ(qel_error_of(c.payload, c.backend), c.message) << c.what;
}

// Memory the machine cannot give while a sound payload decodes (here the
// sink's, as a whole-string decode appending the pieces meets it) is
// OutOfMemory: the payload is not called corrupt.
TEST(Backends, MemoryThatCannotBeHadIsNoVerdictOnThePayload) {
  const std::string data = repeated(100000);
  for (int backend : {B_XZ, B_ZSTD}) {
    SCOPED_TRACE(backend);
    // The sink throws on the first piece it is given, so the failure lands in the middle of a
    // sound decode.
    const std::string coded = _backend_compress(data, backend, 6);
    for (const auto& fail : std::vector<std::function<void()>>{[] { throw std::bad_alloc(); },
                                                               [] { throw std::length_error("string too long"); }}) {
      try {
        _backend_decompress_to(coded, backend, [&](std::string_view) { fail(); });
        ADD_FAILURE() << "the decode went on without memory";
      } catch (const OutOfMemory&) {
      } catch (const std::exception& e) {
        // Any other std::exception, such as a corrupt-stream error, is reported with its kind.
        ADD_FAILURE() << kind_name(e) << ": " << e.what();
      }
    }
  }
}

TEST(Backends, CeilingAcceptsExactlyTheLimitAndRefusesOneMore) {
  std::string data = repeated(100000);
  struct Case {
    const char* what;
    std::string payload;
    int backend;
    const char* message;
  } cases[] = {
      {"xz", _backend_compress(data, B_XZ, 6), B_XZ, "xz output exceeds decode ceiling"},
      {"zstd with size", _backend_compress(data, B_ZSTD, 9), B_ZSTD, "zstd output exceeds decode ceiling"},
      {"zstd without size", zstd_frame(data, 3, false), B_ZSTD, "zstd output exceeds decode ceiling"},
  };
  for (const auto& c : cases) {
    // A ceiling equal to the output size, 100000 bytes, must succeed.
    EXPECT_EQ(_backend_decompress(c.payload, c.backend, data.size()), data) << c.what;
    EXPECT_EQ(qel_error_of(c.payload, c.backend, data.size() - 1), c.message) << c.what;
    // A ceiling of 0 is refused with the same message; it is not treated as "no limit".
    EXPECT_EQ(qel_error_of(c.payload, c.backend, 0), c.message) << c.what;
  }
}

// Decoding in pieces: no piece above 1 MiB, the pieces in order make the
// whole, and the ceiling holds as for the whole-string form.
TEST(Backends, DecodingInPiecesKeepsOrderAndCeiling) {
  // 3 MiB plus 17 bytes forces at least four pieces, the last one not aligned to 1 MiB.
  std::string data = repeated(3 * 1024 * 1024 + 17);
  for (int backend : {B_XZ, B_ZSTD, B_STORED}) {
    std::string coded = _backend_compress(data, backend, 1);
    std::string joined;
    std::size_t largest = 0;
    std::uint64_t total = _backend_decompress_to(coded, backend, [&](std::string_view piece) {
      largest = std::max(largest, piece.size());
      joined.append(piece);
    });
    EXPECT_EQ(total, data.size()) << backend;
    EXPECT_TRUE(joined == data) << backend;
    EXPECT_LE(largest, std::size_t{1} << 20) << backend;
    // Stored output has no ceiling, as the 105-byte case above shows, so the ceiling check is
    // skipped.
    if (backend == B_STORED) continue;
    // The ceiling is the fourth argument, one byte below the output size.
    EXPECT_THROW(_backend_decompress_to(coded, backend, [](std::string_view) {}, data.size() - 1), QELError);
  }
}

}  // namespace
}  // namespace qel
