// The column container (".qelo"): one compressed integer column with the
// transform and back-end that made it, the quantisation step of the bounded
// mode, and a SHA-256 trailer over the column a decoder must rebuild.
//
// Layout (integers little-endian):
//   0  4  magic "QELO"
//   4  1  version (written as 2, never examined when read)
//   5  1  mode: 0 lossless, 1 bounded
//   6  1  method id (method_table.h)
//   7  1  back-end id (entropy_backends.h)
//   8  8  n, unsigned: number of values
//  16  8  step, signed: quantisation step, 0 when lossless
//  24  4  plen, then plen bytes of transform parameters
//   .  4  clen, then clen bytes of payload: the back-end's output for the
//         residuals packed as zigzag varints (residual_packing.h)
//   . 32  SHA-256 of the rebuilt column as n signed 64-bit little-endian values
// No header byte is covered by the digest; bytes after it are ignored.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "optimize/difference_transforms.h"

namespace qel::optimize {

inline const std::string MAGIC = "QELO";
inline constexpr int VERSION = 2;
inline constexpr int MODE_LOSSLESS = 0;
inline constexpr int MODE_BOUNDED = 1;

// What a container says about itself beside its column.
struct ColumnMetadata {
  std::string mode;    // "lossless" or "bounded", from the mode byte
  std::string method;  // the method's name
  std::string codec;   // the back-end's name
  std::int64_t max_abs_error = 0;  // floor(step / 2); 0 when step is 0

  // {'mode', 'method', 'codec', 'max_abs_error'} in that order.
  nlohmann::ordered_json record() const;
};

struct DecodedColumn {
  Column values;
  ColumnMetadata metadata;
};

struct BoundCertificate {
  std::string mode;
  std::int64_t max_abs_error = 0;
  std::string container_sha256;    // of every byte of the container
  std::string certificate_sha256;  // of "mode|max_abs_error|container_sha256"

  nlohmann::ordered_json record() const;
};

// The container bytes. Stores what it is given (no consistency test); an id or
// mode outside 0-255, or params or payload of 2^32 bytes or more, is a
// FixedWidthError. `column` is the column a decoder must rebuild; only its
// digest is stored.
std::string _pack(int mode, int method, int codec, std::string_view params, std::string_view payload,
                  std::uint64_t n, std::int64_t bound_step, std::span<const std::int64_t> column);

// Decodes and verifies a whole container. Errors, in the order checked:
// AssertionFailure "not an QELO container"; FixedWidthError for a header or
// length field that does not fit (params, payload and digest are whatever
// bytes remain); KeyLookup for a back-end id; the back-end's decoding error;
// the packing's IndexLookup / OverflowError; KeyLookup for a method id; the
// method's own errors; InvalidValue "integrity check failed (QELO trailer
// mismatch)". Memory grows only with the values actually decoded.
DecodedColumn decompress_column(std::string_view blob);

// Decodes the container in full (every failure of decompress_column is its
// failure too), then certifies its bytes.
BoundCertificate bound_certificate(std::string_view blob);

// The largest error a step allows: floor(step / 2), also for a negative step.
std::int64_t max_abs_error_of(std::int64_t step);

// SHA-256 (32 raw bytes) of values as signed 64-bit little-endian integers.
std::string column_digest(std::span<const std::int64_t> values);

}  // namespace qel::optimize
