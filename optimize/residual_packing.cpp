#include "optimize/residual_packing.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/errors.h"
#include "core/varint.h"
#include "optimize/optimizer_errors.h"

namespace qel::optimize {

std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

std::int64_t unzigzag(std::uint64_t z) { return static_cast<std::int64_t>((z >> 1) ^ (0 - (z & 1))); }

std::vector<std::uint64_t> _zig(std::span<const std::int64_t> values) {
  std::vector<std::uint64_t> codes(values.size());
  std::transform(values.begin(), values.end(), codes.begin(), zigzag);
  return codes;
}

std::vector<std::int64_t> _unzig(std::span<const std::uint64_t> codes) {
  std::vector<std::int64_t> values(codes.size());
  std::transform(codes.begin(), codes.end(), values.begin(), unzigzag);
  return values;
}

std::string _varint(std::span<const std::int64_t> values) {
  std::string out;
  out.reserve(values.size());
  for (std::int64_t v : values) append_signed_varint(out, v);
  return out;
}

std::pair<std::vector<std::int64_t>, std::size_t> _unvarint(std::string_view buffer, std::uint64_t count) {
  ResidualUnpacker unpacker(count);
  unpacker.feed(buffer);
  std::vector<std::int64_t> values = unpacker.finish();
  return {std::move(values), static_cast<std::size_t>(unpacker.consumed())};
}

void ResidualUnpacker::feed(std::string_view bytes) {
  if (fault_ != Fault::none) return;
  std::uint64_t have = values_.size();
  if (have == count_ || bytes.empty()) return;

  // Room for as many values as these bytes can hold (one byte at least
  // each), never more than asked for; capacity grows geometrically so many
  // small pieces do not reallocate every time.
  const std::uint64_t room = std::min<std::uint64_t>(count_ - have, bytes.size());
  if (values_.capacity() < have + room)
    values_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
        count_, std::max<std::uint64_t>(have + room, 2 * static_cast<std::uint64_t>(values_.capacity())))));
  values_.resize(static_cast<std::size_t>(have + room));

  const auto* const begin = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto* p = begin;
  const auto* const end = begin + bytes.size();
  std::int64_t* out = values_.data() + have;
  std::int64_t* const out_end = values_.data() + have + room;

  std::uint64_t acc = partial_;
  unsigned shift = shift_;
  bool too_big = partial_too_big_;
  bool in_value = in_value_;

  // Whole values while at least eight bytes remain. Up to eight bytes: no
  // branch on the value's length (one 8-byte load, the end found from the
  // continuation bits, the seven-bit groups gathered by shifts); nine or ten
  // bytes by hand. Longer (over-long) or too large values, and values cut by
  // the end of the piece, leave this loop for the careful one.
  if (!in_value) {
    if constexpr (std::endian::native == std::endian::little) {
      while (out < out_end && end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        const std::uint64_t stops = ~word & 0x8080808080808080ull;
        if (stops == 0) {
          // Nine or ten bytes, gathered byte by byte. A longer, too large or
          // cut value goes to the careful loop.
          if (end - p < 10) break;
          std::uint64_t x = 0;
          for (int i = 0; i < 8; ++i) x |= static_cast<std::uint64_t>(p[i] & 0x7F) << (7 * i);
          if (p[8] < 0x80) {
            x |= static_cast<std::uint64_t>(p[8]) << 56;
            p += 9;
          } else if (p[9] <= 1) {
            x |= static_cast<std::uint64_t>(p[8] & 0x7F) << 56 | static_cast<std::uint64_t>(p[9]) << 63;
            p += 10;
          } else {
            break;
          }
          *out++ = unzigzag(x);
          continue;
        }
        const unsigned last_bit = static_cast<unsigned>(std::countr_zero(stops));  // 8k + 7 for byte k
        std::uint64_t x = word & ((std::uint64_t{2} << last_bit) - 1) & 0x7F7F7F7F7F7F7F7Full;
        x = ((x & 0x7F007F007F007F00ull) >> 1) | (x & 0x007F007F007F007Full);
        x = ((x & 0x3FFF00003FFF0000ull) >> 2) | (x & 0x00003FFF00003FFFull);
        x = ((x & 0x0FFFFFFF00000000ull) >> 4) | (x & 0x000000000FFFFFFFull);
        *out++ = unzigzag(x);
        p += last_bit / 8 + 1;
      }
    }
  }

  while (out < out_end && p < end) {
    std::uint8_t b = *p++;
    if (!in_value && b < 0x80) {  // the common one-byte value
      *out++ = unzigzag(b);
      continue;
    }
    const std::uint64_t group = b & 0x7F;
    if (group != 0) {
      // Zero groups add nothing wherever they stand; any other group must
      // land inside the 64 bits.
      if (shift >= 64 || (shift > 57 && (group >> (64 - shift)) != 0)) too_big = true;
      else acc |= group << shift;
    }
    if (b & 0x80) {
      in_value = true;
      if (shift < 64) shift += 7;  // never shift by 64 or more
      continue;
    }
    if (too_big) {
      fault_ = Fault::overflow;
      break;
    }
    *out++ = unzigzag(acc);
    acc = 0;
    shift = 0;
    in_value = false;
  }

  values_.resize(static_cast<std::size_t>(out - values_.data()));
  consumed_ += static_cast<std::uint64_t>(p - begin);
  partial_ = acc;
  shift_ = shift;
  partial_too_big_ = too_big;
  in_value_ = in_value;
}

std::vector<std::int64_t> ResidualUnpacker::finish() {
  if (fault_ == Fault::overflow)
    throw NumericOverflow("packed value " + std::to_string(values_.size()) + " does not fit in 64 bits");
  if (values_.size() < count_)
    throw IndexLookup("packed values end after " + std::to_string(values_.size()) + " of " +
                      std::to_string(count_) + " values");
  return std::move(values_);
}

}  // namespace qel::optimize
