/*
 * Tests the column container format directly, building blobs with _pack through container_of.
 * Offsets in the tests give the header layout: magic in bytes 0 to 3, version in byte 4, mode in
 * byte 5, method in byte 6, back-end in byte 7, count in bytes 8 to 15 and step in bytes 16 to 23.
 * Then come the parameters and the payload, each after a 4-byte length, and a 32-byte trailer. The
 * tests cover every method and back-end pair and which header bytes decoding ignores. They check
 * that any trailer change is a mismatch and that each truncation fails with the error kind of its
 * region. They also cover unknown ids, step multiplication, certificates and hostile counts.
 */
#include "optimize/column_container.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>

#include "common/errors.h"
#include "common/printed_forms.h"
#include "container/sha256.h"
#include "optimize/entropy_backends.h"
#include "optimize/method_table.h"
#include "optimize/optimizer_errors.h"
#include "optimize/residual_packing.h"

namespace qel::optimize {
namespace {

// A container for `column` made with the given method and back-end; `step`
// multiplies the decoded values, so `column` is then the quantised one.
std::string container_of(const Column& column, int method, int codec, std::int64_t step = 0, int mode = -1,
                         const std::string& params_override = "\x01") {
  // "\x01" as params_override means "keep the encoder's parameters"; any other string replaces
  // them, including an empty one.
  Transformed t = method_by_id(method).encode(column);
  if (params_override != "\x01") t.params = params_override;
  Column rebuilt = column;
  // The values a reader should get back are the column multiplied by step, with step 0 treated as
  // 1. They are handed to _pack together with the header values.
  for (auto& v : rebuilt) v = wrap_mul(v, step == 0 ? 1 : step);
  // A negative mode picks the mode from the step. Passing one explicitly lets a test pair a
  // lossless mode byte with a nonzero step.
  if (mode < 0) mode = step != 0 ? MODE_BOUNDED : MODE_LOSSLESS;
  return _pack(mode, method, codec, t.params, CODECS(codec).compress(_varint(t.residual)), column.size(), step,
               rebuilt);
}

Column sample_column(std::size_t n = 500) {
  Column x;
  std::mt19937_64 rng(11);
  std::int64_t v = 1'700'000'000;
  // A rising sequence with random increments below 50, the same on every call because the seed is
  // fixed.
  for (std::size_t i = 0; i < n; ++i) x.push_back(v += static_cast<std::int64_t>(rng() % 50));
  return x;
}

template <typename Kind>
std::string message_of(const std::string& blob) {
  try {
    decompress_column(blob);
  } catch (const Kind& e) {
    return e.what();
  } catch (const Error& e) {
    return std::string("wrong kind ") + e.kind() + ": " + e.what();
  }
  return "no error";
}

constexpr char kMismatch[] = "integrity check failed (QELO trailer mismatch)";

TEST(ColumnContainer, EveryMethodAndBackendReadsBack) {
  const Column x = sample_column();
  for (std::size_t m = 0; m < METHODS().size(); ++m) {
    for (int c = 0; c < BACKEND_COUNT; ++c) {
      const std::string blob = container_of(x, static_cast<int>(m), c);
      EXPECT_EQ(blob.substr(0, 5), std::string("QELO\x02"));
      DecodedColumn d = decompress_column(blob);
      EXPECT_EQ(d.values, x);
      EXPECT_EQ(repr_value(d.metadata.record()), "{'mode': 'lossless', 'method': '" + std::string(METHODS()[m].name) +
                                                   "', 'codec': '" + std::string(CODECS(c).name) +
                                                   "', 'max_abs_error': 0}");
    }
  }
}

TEST(ColumnContainer, EmptyColumnCarriesTheDigestOfNothing) {
  const std::string blob = container_of({}, 0, 0);
  EXPECT_EQ(blob.substr(blob.size() - 32), sha256(""));
  DecodedColumn d = decompress_column(blob);
  EXPECT_TRUE(d.values.empty());
  EXPECT_EQ(d.metadata.max_abs_error, 0);
}

TEST(ColumnContainer, VersionByteIsIgnoredAndAppendedBytesOnlyChangeTheCertificate) {
  const Column x = sample_column(50);
  const std::string blob = container_of(x, 1, 3);
  // Both extreme version bytes decode to the same values, so byte 4 takes no part in decoding.
  for (char version : {'\x00', '\xFF'}) {
    std::string other = blob;
    other[4] = version;
    EXPECT_EQ(decompress_column(other).values, x);
  }
  const std::string longer = blob + "extra";
  EXPECT_EQ(decompress_column(longer).values, x);
  BoundCertificate a = bound_certificate(blob), b = bound_certificate(longer);
  // Appended bytes decode unchanged but are part of the hashed container, so both digests change.
  EXPECT_NE(a.container_sha256, b.container_sha256);
  EXPECT_NE(a.certificate_sha256, b.certificate_sha256);
  EXPECT_EQ(repr_value(a.record()), repr_value(bound_certificate(blob).record()));
}

TEST(ColumnContainer, EveryFlippedTrailerByteIsAMismatch) {
  const std::string blob = container_of(sample_column(), 2, 0);
  for (std::size_t i = blob.size() - 32; i < blob.size(); ++i) {
    // The masks flip the lowest bit, the highest bit and all eight bits of each trailer byte.
    for (unsigned char mask : {0x01, 0x80, 0xFF}) {
      std::string bad = blob;
      bad[i] = static_cast<char>(bad[i] ^ mask);
      EXPECT_EQ(message_of<InvalidValue>(bad), kMismatch) << i;
    }
  }
}

// Cutting a container anywhere gives the error of the part that was cut.
TEST(ColumnContainer, EveryCutGivesTheErrorOfItsRegion) {
  const std::string params = "abc";  // identity ignores its parameters
  const std::string blob = container_of(sample_column(200), 0, 3, 0, -1, params);
  // With 3 parameter bytes, the payload length field sits at offset 31, so cuts of 4 to 34 bytes
  // end inside the fixed-width fields. Longer cuts that stop before the trailer leave a truncated
  // zlib payload, since back-end 3 is zlib.
  const std::size_t clen_at = 28 + params.size();
  const std::size_t trailer_at = blob.size() - 32;
  for (std::size_t len = 0; len < blob.size(); ++len) {
    const std::string cut = blob.substr(0, len);
    std::string expected_kind;
    // Fewer than 4 bytes cannot hold the magic.
    if (len < 4) expected_kind = "AssertionError";
    else if (len < clen_at + 4) expected_kind = "struct.error";
    else if (len < trailer_at) expected_kind = "zlib.error";
    else expected_kind = "ValueError";
    try {
      decompress_column(cut);
      ADD_FAILURE() << "cut at " << len << " decoded";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), expected_kind) << "cut at " << len << ": " << e.what();
      if (expected_kind == "ValueError") {
        EXPECT_STREQ(e.what(), kMismatch);
      }
      if (expected_kind == "AssertionError") {
        EXPECT_STREQ(e.what(), "not an QELO container");
      }
    }
  }
}

TEST(ColumnContainer, ABadFirstByteIsNotAContainer) {
  const std::string blob = container_of(sample_column(10), 0, 0);
  for (int b = 0; b < 256; ++b) {
    // 'Q' is skipped because it is the byte already there.
    if (b == 'Q') continue;
    std::string bad = blob;
    bad[0] = static_cast<char>(b);
    EXPECT_EQ(message_of<AssertionFailure>(bad), "not an QELO container");
  }
  EXPECT_EQ(message_of<AssertionFailure>(""), "not an QELO container");
  EXPECT_EQ(message_of<AssertionFailure>("QEL"), "not an QELO container");
}

TEST(ColumnContainer, UnknownIdsAreLookupErrorsAtTheirOwnStep) {
  const Column x = sample_column(30);
  std::string bad_backend = container_of(x, 0, 0);
  // Byte 7 is the back-end id.
  bad_backend[7] = 5;
  EXPECT_EQ(message_of<KeyLookup>(bad_backend), "unknown back-end id 5");

  std::string bad_method = container_of(x, 0, 0);
  bad_method[6] = 5;
  EXPECT_EQ(message_of<KeyLookup>(bad_method), "unknown method id 5");

  // The method is looked up only after the residuals unpacked: with too few
  // residual bytes the index error comes first.
  std::string short_residuals = bad_method;
  // The lowest count byte is raised from 30 to 31, one more value than the payload holds.
  short_residuals[8] = static_cast<char>(x.size() + 1);
  EXPECT_EQ(message_of<IndexLookup>(short_residuals), "packed values end after 30 of 31 values");
}

TEST(ColumnContainer, BoundedContainersMultiplyByTheirStep) {
  const Column q = {0, 1, -2, 5};
  struct Case {
    std::int64_t step;
    std::int64_t max_err;
  };
  // Each expected max_abs_error equals floor(step / 2): step 7 gives 3, and step −7 gives −4
  // because the floor of −3.5 is −4.
  for (const Case c : {Case{1, 0}, Case{2, 1}, Case{3, 1}, Case{7, 3}, Case{-7, -4}}) {
    const std::string blob = container_of(q, 1, 0, c.step);
    DecodedColumn d = decompress_column(blob);
    EXPECT_EQ(d.values, (Column{0, c.step, -2 * c.step, 5 * c.step}));
    EXPECT_EQ(d.metadata.mode, "bounded");
    EXPECT_EQ(d.metadata.max_abs_error, c.max_err);
    BoundCertificate cert = bound_certificate(blob);
    EXPECT_EQ(cert.max_abs_error, c.max_err);
    EXPECT_EQ(cert.container_sha256, to_hex(sha256(blob)));
    // The certificate digest is taken over "bounded|", the error, "|" and the container's hex
    // digest, so it ties the error to one exact container.
    EXPECT_EQ(cert.certificate_sha256,
              to_hex(sha256("bounded|" + std::to_string(c.max_err) + "|" + cert.container_sha256)));
  }
  // The multiplication follows the step, not the mode byte.
  const std::string lossless_byte = container_of(q, 0, 2, 7, MODE_LOSSLESS);
  DecodedColumn d = decompress_column(lossless_byte);
  EXPECT_EQ(d.values, (Column{0, 7, -14, 35}));
  EXPECT_EQ(repr_value(d.metadata.record()),
            "{'mode': 'lossless', 'method': 'identity', 'codec': 'bz2', 'max_abs_error': 3}");
}

TEST(ColumnContainer, OneChangedByteChangesTheCertificateOrFails) {
  const std::string blob = container_of(sample_column(40), 1, 0, 3);
  const std::string original = bound_certificate(blob).certificate_sha256;
  for (std::size_t i = 0; i < blob.size(); ++i) {
    std::string other = blob;
    // XOR with 0x10 changes each byte in turn. Changes that make the container unreadable throw
    // and are accepted, so the test only rules out a flip that leaves the certificate the same.
    other[i] = static_cast<char>(other[i] ^ 0x10);
    try {
      EXPECT_NE(bound_certificate(other).certificate_sha256, original) << i;
    } catch (const Error&) {
    }
  }
}

TEST(ColumnContainer, HostileCountsFailWithoutReservingMemory) {
  std::string blob = container_of(sample_column(20), 0, 0);
  // Count bytes 8 to 15 all set to 0xFF. The reader must stop when the packed values run out after
  // 20, instead of sizing anything by the count.
  for (int i = 8; i < 16; ++i) blob[i] = '\xFF';  // n = 2^64 - 1
  EXPECT_EQ(message_of<IndexLookup>(blob), "packed values end after 20 of 18446744073709551615 values");
}

TEST(ColumnContainer, ResidualBytesAfterTheCountAreIgnored) {
  const Column x = {1, 2, 3};
  const std::string packed = _varint(x) + _varint(Column{4, 5});
  // The header count is 3, so the two extra packed values after the first three are never read.
  const std::string blob = _pack(0, 0, 0, "", _xz_c(packed), 3, 0, x);
  EXPECT_EQ(decompress_column(blob).values, x);
}

TEST(ColumnContainer, APackingFaultWaitsForTheBackendsVerdict) {
  const std::string overflowing = std::string("\x02") + std::string(9, '\x80') + "\x02" + std::string(5000, '\x00');
  const std::string payload = _zl_c(overflowing);
  const std::string whole = _pack(0, 0, 3, "", payload, 3, 0, Column{1, 0, 0});
  // The payload decompresses without error, so the failure comes from unpacking a value too large
  // for 64 bits.
  EXPECT_EQ(message_of<NumericOverflow>(whole), "packed value 1 does not fit in 64 bits");
  // The same bytes with their payload damaged: the back-end's error first.
  const std::string damaged = _pack(0, 0, 3, "", payload.substr(0, payload.size() - 3), 3, 0, Column{1, 0, 0});
  try {
    decompress_column(damaged);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.kind(), "zlib.error") << e.what();
  }
}

TEST(ColumnContainer, WriterRefusesHeaderValuesOutsideTheirFields) {
  // The mode is refused at 256 and the method at −1, so each must lie in 0 to 255; the back-end is
  // refused at 300 by the same field width.
  EXPECT_THROW(_pack(256, 0, 0, "", "", 0, 0, {}), FixedWidthError);
  EXPECT_THROW(_pack(0, -1, 0, "", "", 0, 0, {}), FixedWidthError);
  EXPECT_THROW(_pack(0, 0, 300, "", "", 0, 0, {}), FixedWidthError);
  const std::string blob = _pack(1, 4, 4, "pp", "cc", 9, -3, {});
  // The fields appear in argument order: magic and version, mode 1, method 4, back-end 4, count 9
  // as 8 bytes, step −3 as 8 two's-complement bytes, then "pp" and "cc", each after its 4-byte
  // length.
  EXPECT_EQ(to_hex(blob.substr(0, 36)),
            "51454c4f02010404" "0900000000000000" "fdffffffffffffff" "02000000" "7070" "02000000" "6363");
  // 28 header bytes, two 4-byte lengths and the 32-byte trailer make 64, plus 4 bytes of
  // parameters and payload.
  EXPECT_EQ(blob.size(), 64u + 4);
}

}  // namespace
}  // namespace qel::optimize
