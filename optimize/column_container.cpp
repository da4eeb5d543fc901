/*
 * Writes and reads the QELO layout. _pack checks the id and length widths, then writes the header,
 * parameters, payload and a digest of the column a decoder must rebuild. decode reads the header
 * fields, streams the payload through the back-end into a ResidualUnpacker sized by n, undoes the
 * method, multiplies by the step and compares the digest. decompress_column turns allocation
 * failures into OutOfMemory, and bound_certificate decodes first, then hashes the container bytes.
 */
#include "optimize/column_container.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <stdexcept>

#include "common/errors.h"
#include "common/printed_forms.h"
#include "container/sha256.h"
#include "optimize/entropy_backends.h"
#include "optimize/method_table.h"
#include "optimize/residual_packing.h"

namespace qel::optimize {
namespace {

// Magic, then the version, mode, method and back-end bytes, then n and step at 8 bytes each: 4 + 4
// + 8 + 8.
constexpr std::size_t kHeaderSize = 24;
constexpr std::size_t kDigestSize = 32;
constexpr char kTrailerMismatch[] = "integrity check failed (QELO trailer mismatch)";

void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Reads without a bounds check; each call below is preceded by require_field for the same span.
std::uint64_t get_le(std::string_view blob, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(blob[at + i])) << (8 * i);
  return v;
}

// A fixed-size field must lie wholly inside the container.
void require_field(std::string_view blob, std::uint64_t at, std::uint64_t size, const char* field) {
  // at is at most 28 + 0xFFFFFFFF, so at + size cannot wrap in 64 bits.
  if (at + size > blob.size())
    throw FixedWidthError(std::string("QELO container ends inside its ") + field + " field (needs " +
                          std::to_string(at + size) + " bytes, has " + std::to_string(blob.size()) + ")");
}

// The bytes at [at, at + size), or as many of them as there are.
std::string_view slice(std::string_view blob, std::uint64_t at, std::uint64_t size) {
  // Clamping lets a cut-short container yield short params, payload or digest instead of failing
  // here; a short digest is refused later by the size test.
  if (at >= blob.size()) return {};
  return blob.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(std::min<std::uint64_t>(size, blob.size() - at)));
}

void require_byte(int value, const char* what) {
  if (value < 0 || value > 255)
    throw FixedWidthError(std::string(what) + " must be in 0..255 (got " + std::to_string(value) + ")");
}

void require_length(std::size_t size, const char* what) {
  if (static_cast<std::uint64_t>(size) > 0xFFFFFFFFull)
    throw FixedWidthError(std::string(what) + " of " + std::to_string(size) + " bytes does not fit a 32-bit length");
}

DecodedColumn decode(std::string_view blob) {
  if (blob.size() < 4 || blob.substr(0, 4) != MAGIC) throw AssertionFailure("not an QELO container");
  require_field(blob, 4, 4, "id");
  require_field(blob, 8, 8, "value count");
  require_field(blob, 16, 8, "step");
  const int mode = static_cast<unsigned char>(blob[5]);
  const int method_id = static_cast<unsigned char>(blob[6]);
  const int codec_id = static_cast<unsigned char>(blob[7]);
  const std::uint64_t n = get_le(blob, 8, 8);
  const auto step = static_cast<std::int64_t>(get_le(blob, 16, 8));

  require_field(blob, kHeaderSize, 4, "parameter length");
  const std::uint64_t plen = get_le(blob, kHeaderSize, 4);
  const std::string_view params = slice(blob, kHeaderSize + 4, plen);
  const std::uint64_t clen_at = kHeaderSize + 4 + plen;
  require_field(blob, clen_at, 4, "payload length");
  const std::uint64_t clen = get_le(blob, clen_at, 4);
  const std::string_view payload = slice(blob, clen_at + 4, clen);
  const std::string_view stored_digest = slice(blob, clen_at + 4 + clen, kDigestSize);

  // The residuals are unpacked while the payload decodes, so neither the
  // whole residual bytes nor a column sized by the untrusted n is ever held
  // up front. A fault in the packing is reported only once the payload has
  // decoded in full: a payload the back-end refuses fails as that first.
  const BackEnd& backend = CODECS(codec_id);
  ResidualUnpacker unpacker(n);
  backend.decompress_into(payload, [&unpacker](std::string_view piece) { unpacker.feed(piece); });
  Column residual = unpacker.finish();

  const Method& method = method_by_id(method_id);
  Column values = method.decode(params, std::move(residual), n);
  // A lossless container has step 0 and keeps its values; a bounded one multiplies each value back
  // into the rebuilt column that _pack hashed.
  if (step != 0)
    for (auto& v : values) v = wrap_mul(v, step);

  // The digest is checked only after the whole column is rebuilt, so damage that still decodes but
  // changes the rebuilt values ends here.
  if (stored_digest.size() != kDigestSize || column_digest(values) != stored_digest)
    throw InvalidValue(kTrailerMismatch);

  DecodedColumn out;
  out.values = std::move(values);
  // Any nonzero mode byte reads as bounded.
  out.metadata.mode = mode != 0 ? "bounded" : "lossless";
  out.metadata.method = std::string(method.name);
  out.metadata.codec = std::string(backend.name);
  // max_abs_error depends on the step alone, so a step of 5 reports 2.
  out.metadata.max_abs_error = step != 0 ? max_abs_error_of(step) : 0;
  return out;
}

}  // namespace

nlohmann::ordered_json ColumnMetadata::record() const {
  // ordered_json keeps insertion order, so the keys come out in the order they are set here.
  nlohmann::ordered_json r = nlohmann::ordered_json::object();
  r["mode"] = mode;
  r["method"] = method;
  r["codec"] = codec;
  r["max_abs_error"] = max_abs_error;
  return r;
}

nlohmann::ordered_json BoundCertificate::record() const {
  nlohmann::ordered_json r = nlohmann::ordered_json::object();
  r["mode"] = mode;
  r["max_abs_error"] = max_abs_error;
  r["container_sha256"] = container_sha256;
  r["certificate_sha256"] = certificate_sha256;
  return r;
}

std::int64_t max_abs_error_of(std::int64_t step) {
  return step >> 1;  // an arithmetic shift is floor division by 2: -7 gives -4
}

// Hashes batches of 8192 values through a 64 KiB stack buffer. On a big-endian host each value is
// split byte by byte, so the digest matches the little-endian one. An empty column hashes no
// bytes.
std::string column_digest(std::span<const std::int64_t> values) {
  Sha256 hash;
  constexpr std::size_t kBatch = 8192;
  char buffer[kBatch * 8];
  for (std::size_t at = 0; at < values.size(); at += kBatch) {
    const std::size_t count = std::min(kBatch, values.size() - at);
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(buffer, values.data() + at, count * 8);
    } else {
      for (std::size_t i = 0; i < count; ++i)
        for (int b = 0; b < 8; ++b)
          buffer[i * 8 + b] = static_cast<char>((static_cast<std::uint64_t>(values[at + i]) >> (8 * b)) & 0xFF);
    }
    hash.update(std::string_view(buffer, count * 8));
  }
  return hash.digest();
}

std::string _pack(int mode, int method, int codec, std::string_view params, std::string_view payload,
                  std::uint64_t n, std::int64_t bound_step, std::span<const std::int64_t> column) {
  // All widths are checked before anything is written, so a failing call produces no partial
  // container.
  require_byte(mode, "mode");
  require_byte(method, "method id");
  require_byte(codec, "back-end id");
  require_length(params.size(), "params");
  require_length(payload.size(), "payload");
  std::string out;
  // The extra 64 bytes cover the 24-byte header, two 4-byte lengths and the 32-byte digest.
  out.reserve(64 + params.size() + payload.size());
  out += MAGIC;
  put_le(out, VERSION, 1);
  put_le(out, static_cast<std::uint64_t>(mode), 1);
  put_le(out, static_cast<std::uint64_t>(method), 1);
  put_le(out, static_cast<std::uint64_t>(codec), 1);
  put_le(out, n, 8);
  // A step is stored as its two's-complement bits and cast back to signed on reading.
  put_le(out, static_cast<std::uint64_t>(bound_step), 8);
  put_le(out, params.size(), 4);
  out += params;
  put_le(out, payload.size(), 4);
  out += payload;
  out += column_digest(column);
  return out;
}

DecodedColumn decompress_column(std::string_view blob) {
  // Only allocation failures are translated; every other error from decode passes through
  // unchanged.
  try {
    return decode(blob);
  } catch (const std::bad_alloc&) {
    throw OutOfMemory("not enough memory to decode the column");
  } catch (const std::length_error&) {
    throw OutOfMemory("not enough memory to decode the column");
  }
}

BoundCertificate bound_certificate(std::string_view blob) {
  const ColumnMetadata metadata = decompress_column(blob).metadata;
  BoundCertificate c;
  c.mode = metadata.mode;
  c.max_abs_error = metadata.max_abs_error;
  c.container_sha256 = to_hex(sha256(blob));
  // The certified text joins mode, error and container hash with bars, for example "bounded|2|"
  // followed by the hex digest.
  const std::string text = c.mode + "|" + std::to_string(c.max_abs_error) + "|" + c.container_sha256;
  c.certificate_sha256 = to_hex(sha256(text));
  return c;
}

}  // namespace qel::optimize
