// Text forms, ordering and hashing of record field values.
#include "core/field_value.h"

#include <algorithm>
#include <functional>

#include "common/printed_forms.h"

namespace qel::framework {

std::string to_decimal(i128 n) {
  // Negating the smallest i128 would overflow; -(n + 1) fits, and adding 1 after the unsigned cast
  // gives the magnitude. Example: -5 gives 4 + 1 = 5.
  u128 magnitude = n < 0 ? static_cast<u128>(-(n + 1)) + 1 : static_cast<u128>(n);
  std::string digits;
  // The do-while writes "0" for zero; digits come out lowest first, then the sign, then everything
  // is reversed.
  do {
    digits += static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  if (n < 0) digits += '-';
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::string Value::text_form() const {
  switch (kind_) {
    case Kind::Integer: return to_decimal(integer_);
    case Kind::Text: return data_;
    case Kind::Bytes: return repr_bytes(data_);
  }
  return data_;
}

const char* Value::kind_name() const {
  switch (kind_) {
    case Kind::Integer: return "an integer";
    case Kind::Text: return "text";
    case Kind::Bytes: return "bytes";
  }
  return "?";
}

std::strong_ordering operator<=>(const Value& a, const Value& b) {
  // Different kinds order by enum position: every integer before any text, every text before any
  // bytes.
  if (a.kind_ != b.kind_) return a.kind_ <=> b.kind_;
  if (a.kind_ == Value::Kind::Integer) {
    return a.integer_ < b.integer_ ? std::strong_ordering::less
           : a.integer_ > b.integer_ ? std::strong_ordering::greater
                                     : std::strong_ordering::equal;
  }
  return a.data_.compare(b.data_) <=> 0;
}

std::size_t ValueHash::operator()(const Value& v) const {
  if (v.is_integer()) {
    auto u = static_cast<u128>(v.integer());
    // Folds the high half, times 31, into the low half so values differing only above bit 63 hash
    // apart.
    return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(u) ^ static_cast<std::uint64_t>(u >> 64) * 31);
  }
  // Mixing in the kind makes a text and a byte string with the same bytes hash differently.
  return std::hash<std::string>{}(v.data()) ^ static_cast<std::size_t>(v.kind());
}

}  // namespace qel::framework
