// The value of one record field in the codec framework: an integer (128 bits,
// either sign), a text (UTF-8) or a byte string. Integers and texts convert
// implicitly, so records read as {{"id", 7}, {"host", "web-1"}}.
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/varint.h"

namespace qel::framework {

class Value {
 public:
  enum class Kind { Integer, Text, Bytes };

  Value() = default;  // the integer 0
  template <std::integral T>
  Value(T n) : integer_(static_cast<i128>(n)) {}
  Value(i128 n) : integer_(n) {}
  Value(const char* text) : kind_(Kind::Text), data_(text) {}
  Value(std::string_view text) : kind_(Kind::Text), data_(text) {}
  Value(std::string text) : kind_(Kind::Text), data_(std::move(text)) {}

  static Value bytes(std::string data) {
    Value v;
    v.kind_ = Kind::Bytes;
    v.data_ = std::move(data);
    return v;
  }

  Kind kind() const { return kind_; }
  bool is_integer() const { return kind_ == Kind::Integer; }
  bool is_text() const { return kind_ == Kind::Text; }
  bool is_bytes() const { return kind_ == Kind::Bytes; }
  i128 integer() const { return integer_; }
  // The text's UTF-8 bytes or the byte string (empty for an integer).
  const std::string& data() const { return data_; }

  // Decimal digits of an integer, the text itself, or the b'..' form of bytes.
  std::string text_form() const;
  // "an integer", "text" or "bytes", for messages.
  const char* kind_name() const;

  friend bool operator==(const Value&, const Value&) = default;
  friend std::strong_ordering operator<=>(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::Integer;
  i128 integer_ = 0;
  std::string data_;
};

struct ValueHash {
  std::size_t operator()(const Value& v) const;
};

// Decimal text of a 128-bit integer.
std::string to_decimal(i128 n);

}  // namespace qel::framework
