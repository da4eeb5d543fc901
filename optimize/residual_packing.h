// The packing of whole arrays of signed 64-bit values into zigzag varints and
// back: no count, no length and no terminator, the caller keeps the count.
//
// Unpacking accepts any number of bytes per value (0x80 0x00 is a valid 0):
// only the finished value must fit in 64 bits. It never allocates from the
// count it is asked for, only as values actually arrive, so a hostile count
// costs nothing until the bytes to back it exist.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::optimize {

std::uint64_t zigzag(std::int64_t v);
std::int64_t unzigzag(std::uint64_t z);

// Element-wise zigzag codes and their inverse.
std::vector<std::uint64_t> _zig(std::span<const std::int64_t> values);
std::vector<std::int64_t> _unzig(std::span<const std::uint64_t> codes);

// The packed array: every value's zigzag varint, one after the other.
std::string _varint(std::span<const std::int64_t> values);

// Exactly `count` values from the start of `buffer` and the number of bytes
// they took; bytes after the last one are not looked at. IndexLookup when the
// buffer ends first, an overflow error for a value of 2^64 or more.
std::pair<std::vector<std::int64_t>, std::size_t> _unvarint(std::string_view buffer, std::uint64_t count);

// _unvarint fed piece by piece, for bytes that arrive from a decoder. A fault
// in the data is remembered rather than thrown, so the caller can first finish
// the work that produces the bytes (whose own failure must come first) and
// learn of the fault from finish(). Bytes after the count-th value are
// skipped without being looked at.
class ResidualUnpacker {
 public:
  explicit ResidualUnpacker(std::uint64_t count) : count_(count) {}

  void feed(std::string_view bytes);
  // True once `count` values are in (later bytes are skipped).
  bool complete() const { return values_.size() == count_ && fault_ == Fault::none; }
  // The values; throws the first fault, or IndexLookup when fewer than
  // `count` values arrived.
  std::vector<std::int64_t> finish();
  // Bytes taken by the values so far.
  std::uint64_t consumed() const { return consumed_; }

 private:
  enum class Fault { none, overflow };
  void decode_slow(std::string_view bytes, std::size_t& pos);

  std::uint64_t count_;
  std::vector<std::int64_t> values_;
  std::uint64_t consumed_ = 0;
  // A value that spans two pieces.
  std::uint64_t partial_ = 0;
  unsigned shift_ = 0;
  bool partial_too_big_ = false;
  bool in_value_ = false;
  Fault fault_ = Fault::none;
};

}  // namespace qel::optimize
