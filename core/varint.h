// Unsigned LEB128 varints and their zigzag (signed) form.
//
// The encoders take any width (unsigned __int128 covers every value qel
// writes, including 2^64 and beyond); the decoders are their exact inverses
// over 0 .. 2^64-1 and -2^63 .. 2^63-1. A varint that runs past the end of its
// buffer raises IndexLookup; one longer than ten bytes or above 2^64-1 raises
// QELError, so hostile input never reads out of bounds or overflows.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qel {

using u128 = unsigned __int128;
using i128 = __int128;

std::string encode_varint(u128 value);
std::string encode_signed_varint(i128 value);

// A signed argument must not be negative (InvalidValue): without these, a
// negative int would convert silently to a huge unsigned value.
std::string encode_varint(i128 value);
template <std::integral T>
std::string encode_varint(T value) {
  if constexpr (std::is_signed_v<T>) return encode_varint(static_cast<i128>(value));
  else return encode_varint(static_cast<u128>(value));
}

// Appends the encoding to `out` (no temporary string).
void append_varint(std::string& out, std::uint64_t value);
void append_signed_varint(std::string& out, std::int64_t value);

// (value, position after the varint)
std::pair<std::uint64_t, std::size_t> decode_varint(std::string_view buffer, std::size_t position);
std::pair<std::int64_t, std::size_t> decode_signed_varint(std::string_view buffer, std::size_t position);

}  // namespace qel
