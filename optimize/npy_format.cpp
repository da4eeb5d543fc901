/*
 * Reads an NPY file into a flat column of 64-bit integers, and writes a column as a version 1
 * little-endian int64 NPY file. Reading checks the magic and version, takes the header length, and
 * parses the dict header with a small literal parser. It maps descr to an element kind, width and
 * byte order, then converts each element in row-major order, reordering Fortran-order files.
 * Booleans become 0 or 1, integers are sign- or zero-extended and wrap modulo 2^64, and floats and
 * the real part of complex values go through truncate_to_int64.
 */
#include "optimize/npy_format.h"

#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "common/errors.h"
#include "common/printed_forms.h"
#include "core/varint.h"
#include "optimize/value_conversion.h"

namespace qel::optimize {
namespace {

const std::string kMagic = "\x93NUMPY";

// [[noreturn]] lets helpers such as boolean() end on this call without a return statement.
[[noreturn]] void malformed(const std::string& why) { throw InvalidValue("malformed NPY file: " + why); }

// The header is a Python dict literal such as
//   {'descr': '<i8', 'fortran_order': False, 'shape': (2, 3), }
// Only the three keys numpy writes are read, from a small literal parser;
// nothing is evaluated.
struct Header {
  std::string descr;
  bool fortran_order = false;
  std::vector<std::uint64_t> shape;
};

class HeaderParser {
 public:
  explicit HeaderParser(std::string_view text) : s_(text) {}

  // Keys may come in any order and a trailing comma is accepted. A repeated key simply overwrites
  // the earlier value.
  Header parse() {
    Header h;
    bool have_descr = false, have_order = false, have_shape = false;
    expect('{');
    while (true) {
      skip_space();
      if (peek() == '}') break;
      const std::string key = string_literal();
      expect(':');
      skip_space();
      if (key == "descr") {
        // A structured type's descr is a list, so an opening bracket is refused before
        // string_literal would reject it less clearly.
        if (peek() == '[') throw InvalidValue("NPY arrays with structured element types are not supported (only numbers)");
        h.descr = string_literal();
        have_descr = true;
      } else if (key == "fortran_order") {
        h.fortran_order = boolean();
        have_order = true;
      } else if (key == "shape") {
        h.shape = tuple_of_sizes();
        have_shape = true;
      } else {
        malformed("unexpected header key " + repr_text(key));
      }
      skip_space();
      if (peek() == ',') ++pos_;
    }
    // All three keys are required, even though fortran_order only matters for shapes of two or
    // more dimensions.
    if (!have_descr || !have_order || !have_shape) malformed("the header lacks descr, fortran_order or shape");
    return h;
  }

 private:
  char peek() const {
    // Every parse step peeks before reading, so running off the end always throws instead of
    // reading past the header.
    if (pos_ >= s_.size()) malformed("the header ends early");
    return s_[pos_];
  }
  void skip_space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n')) ++pos_;
  }
  void expect(char c) {
    skip_space();
    if (peek() != c) malformed(std::string("expected '") + c + "' in the header");
    ++pos_;
  }
  // No escapes are handled: the text runs to the next matching quote, so '<i8' yields <i8.
  std::string string_literal() {
    skip_space();
    const char quote = peek();
    if (quote != '\'' && quote != '"') malformed("expected a quoted text in the header");
    const std::size_t end = s_.find(quote, pos_ + 1);
    if (end == std::string_view::npos) malformed("unterminated text in the header");
    std::string out(s_.substr(pos_ + 1, end - pos_ - 1));
    pos_ = end + 1;
    return out;
  }
  bool boolean() {
    // No space is skipped here because parse already skipped the space after the colon.
    if (s_.substr(pos_, 4) == "True") {
      pos_ += 4;
      return true;
    }
    if (s_.substr(pos_, 5) == "False") {
      pos_ += 5;
      return false;
    }
    malformed("fortran_order is not True or False");
  }
  std::vector<std::uint64_t> tuple_of_sizes() {
    std::vector<std::uint64_t> dims;
    expect('(');
    while (true) {
      skip_space();
      if (peek() == ')') {
        ++pos_;
        return dims;
      }
      if (peek() < '0' || peek() > '9') malformed("a dimension of the shape is not a whole number");
      u128 v = 0;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
        // Overflow cannot happen before the check: v is at most 2^64 - 1 before a step, so v * 10
        // + 9 still fits in 128 bits.
        v = v * 10 + static_cast<unsigned>(s_[pos_++] - '0');
        if (v > UINT64_MAX) malformed("a dimension of the shape is too large");
      }
      if (pos_ < s_.size() && s_[pos_] == 'L') ++pos_;  // files written by Python 2
      dims.push_back(static_cast<std::uint64_t>(v));
      skip_space();
      // A trailing comma as in (5,) is consumed, so (5,) gives one dimension and () gives none.
      if (peek() == ',') ++pos_;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

enum class Kind { boolean, signed_int, unsigned_int, real, complex };

struct ElementType {
  Kind kind;
  unsigned size;  // bytes per element
  bool big_endian;
};

// Splits descr into byte order, type code and width; for example, '<i8' is order '<', code 'i',
// width "8".
ElementType element_type(const std::string& descr) {
  const auto refuse = [&]() -> ElementType {
    throw InvalidValue("NPY element type " + repr_text(descr) + " is not supported (only numbers: b1, i1-i8, u1-u8, f2-f8, c8, c16)");
  };
  if (descr.size() < 3) refuse();
  const char order = descr[0];
  if (order != '<' && order != '>' && order != '|' && order != '=') refuse();
  const char code = descr[1];
  const std::string width = descr.substr(2);
  // Only '>' marks big-endian; '<', '|' and '=' are all read as little-endian.
  ElementType t{Kind::signed_int, 0, order == '>'};
  // One-byte booleans have no byte order, so it is forced to little-endian.
  if (code == 'b' && width == "1") t = {Kind::boolean, 1, false};
  else if (code == 'i' && (width == "1" || width == "2" || width == "4" || width == "8")) t = {Kind::signed_int, static_cast<unsigned>(std::stoi(width)), order == '>'};
  else if (code == 'u' && (width == "1" || width == "2" || width == "4" || width == "8")) t = {Kind::unsigned_int, static_cast<unsigned>(std::stoi(width)), order == '>'};
  else if (code == 'f' && (width == "2" || width == "4" || width == "8")) t = {Kind::real, static_cast<unsigned>(std::stoi(width)), order == '>'};
  else if (code == 'c' && (width == "8" || width == "16")) t = {Kind::complex, static_cast<unsigned>(std::stoi(width)), order == '>'};
  else refuse();
  return t;
}

// Assembles size bytes into the low bits of v, most significant first; for example, the
// little-endian bytes 01 02 give 0x0201.
std::uint64_t raw_bits(const unsigned char* p, unsigned size, bool big_endian) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < size; ++i) {
    const unsigned byte = big_endian ? p[i] : p[size - 1 - i];
    v = (v << 8) | byte;
  }
  return v;
}

// Half precision has 1 sign bit, 5 exponent bits with bias 15 and 10 mantissa bits. Subnormals are
// mantissa * 2^-24, and normals are (mantissa + 1024) * 2^(exponent - 25). For example, 0x3C00 has
// exponent 15 and mantissa 0, giving 1024 * 2^-10 = 1.0.
double half_to_double(std::uint64_t bits) {
  const bool negative = bits & 0x8000;
  const int exponent = static_cast<int>((bits >> 10) & 0x1F);
  const double mantissa = static_cast<double>(bits & 0x3FF);
  double v;
  if (exponent == 0) v = std::ldexp(mantissa, -24);
  else if (exponent == 31) v = mantissa == 0 ? INFINITY : NAN;
  else v = std::ldexp(mantissa + 1024.0, exponent - 25);
  return negative ? -v : v;
}

double real_of(std::uint64_t bits, unsigned size) {
  if (size == 2) return half_to_double(bits);
  if (size == 4) {
    const auto b32 = static_cast<std::uint32_t>(bits);
    float f;
    // memcpy reinterprets the bits without breaking aliasing rules; a width of 8 falls through to
    // the double below.
    std::memcpy(&f, &b32, 4);
    return f;
  }
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

std::int64_t element_value(const unsigned char* p, const ElementType& t) {
  switch (t.kind) {
    case Kind::boolean: return *p != 0 ? 1 : 0;
    case Kind::unsigned_int: return static_cast<std::int64_t>(raw_bits(p, t.size, t.big_endian));  // modulo 2^64
    case Kind::signed_int: {
      const std::uint64_t bits = raw_bits(p, t.size, t.big_endian);
      // For example, the i2 value 0xFFFE is shifted left by 48 to the top of the word, and the
      // arithmetic right shift brings back -2.
      const unsigned shift = 64 - 8 * t.size;  // sign-extend
      return static_cast<std::int64_t>(bits << shift) >> shift;
    }
    case Kind::real: return truncate_to_int64(real_of(raw_bits(p, t.size, t.big_endian), t.size));
    case Kind::complex: {
      // c8 holds two 4-byte floats and c16 two 8-byte doubles; the imaginary part is ignored.
      const unsigned part = t.size / 2;  // the real part comes first
      return truncate_to_int64(real_of(raw_bits(p, part, t.big_endian), part));
    }
  }
  // Unreachable for the five kinds above; it only keeps the compiler satisfied.
  return 0;
}

}  // namespace

Column read_npy(std::string_view file) {
  // Ten bytes are the minimum for the magic (6), the version (2) and a version 1 length field (2).
  if (file.size() < 10 || file.substr(0, 6) != kMagic) throw InvalidValue("not an NPY file (no \\x93NUMPY magic)");
  const int major = static_cast<unsigned char>(file[6]);
  std::size_t header_len, header_at;
  if (major == 1) {
    // Version 1 stores the header length in two little-endian bytes at offset 8; versions 2 and 3
    // use four bytes, read below from offset 11 down to 8.
    header_len = static_cast<unsigned char>(file[8]) | static_cast<std::size_t>(static_cast<unsigned char>(file[9])) << 8;
    header_at = 10;
  } else if (major == 2 || major == 3) {
    if (file.size() < 12) malformed("the header length is cut");
    header_len = 0;
    for (int i = 3; i >= 0; --i) header_len = (header_len << 8) | static_cast<unsigned char>(file[8 + i]);
    header_at = 12;
  } else {
    throw InvalidValue("NPY format version " + std::to_string(major) + " is not supported (1, 2 and 3 are)");
  }
  // Written as a subtraction so the test cannot overflow; header_at never exceeds file.size()
  // after the checks above.
  if (header_len > file.size() - header_at) malformed("the header runs past the end of the file");
  const Header h = HeaderParser(file.substr(header_at, header_len)).parse();
  const ElementType type = element_type(h.descr);

  // An empty shape gives one scalar element, and any zero dimension gives an empty column.
  u128 count = 1;
  for (std::uint64_t d : h.shape) {
    count *= d;
    if (count > UINT64_MAX) malformed("the shape holds too many elements");
  }
  const std::string_view data = file.substr(header_at + header_len);
  // count is at most 2^64 - 1 and type.size at most 16, so the product fits in u128; data bytes
  // beyond the needed ones are ignored.
  if (count * type.size > data.size())
    throw InvalidValue("NPY data end early: the shape needs " + std::to_string(static_cast<std::uint64_t>(count)) +
                       " elements of " + std::to_string(type.size) + " bytes, the file holds " +
                       std::to_string(data.size()) + " bytes");
  const auto n = static_cast<std::size_t>(count);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  Column out(n);
  // C order and one-dimensional Fortran order lay elements out identically, so they are read
  // straight through.
  if (!h.fortran_order || h.shape.size() < 2) {
    for (std::size_t i = 0; i < n; ++i) out[i] = element_value(bytes + i * type.size, type);
    return out;
  }
  // Fortran order: the first index varies fastest in the file. Walk the
  // row-major positions and find each one's place in the file.
  const std::size_t dims = h.shape.size();
  std::vector<std::uint64_t> index(dims, 0);
  std::vector<std::uint64_t> stride(dims, 1);  // Fortran strides in elements
  // For example, shape (2, 3) has strides (1, 2), so the row-major positions (0,0) (0,1) (0,2)
  // (1,0) (1,1) (1,2) read file elements 0, 2, 4, 1, 3, 5.
  for (std::size_t k = 1; k < dims; ++k) stride[k] = stride[k - 1] * h.shape[k - 1];
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t at = 0;
    for (std::size_t k = 0; k < dims; ++k) at += index[k] * stride[k];
    out[i] = element_value(bytes + at * type.size, type);
    for (std::size_t k = dims; k-- > 0;) {  // next row-major index: last varies fastest
      if (++index[k] < h.shape[k]) break;
      index[k] = 0;
    }
  }
  return out;
}

// For example, with 3 values the 57-byte dict gets 20 spaces, then 40 more to reach alignment,
// then the newline: 118 header bytes, so the data starts at byte 128.
std::string npy_int64_file(std::span<const std::int64_t> column) {
  // As numpy writes it: the header dict, room for the length to grow to 21
  // digits, spaces to a multiple of 64 bytes, and a newline.
  const std::string length = std::to_string(column.size());
  std::string header = "{'descr': '<i8', 'fortran_order': False, 'shape': (" + length + ",), }";
  header += std::string(length.size() < 21 ? 21 - length.size() : 0, ' ');
  const std::size_t unpadded = kMagic.size() + 2 + 2 + header.size() + 1;
  header += std::string((64 - unpadded % 64) % 64, ' ');
  header += '\n';
  std::string out = kMagic;
  out += '\x01';
  out += '\x00';
  // The header length is written as two little-endian bytes, as version 1 requires.
  out += static_cast<char>(header.size() & 0xFF);
  out += static_cast<char>((header.size() >> 8) & 0xFF);
  out += header;
  out.reserve(out.size() + 8 * column.size());
  for (std::int64_t v : column)
    for (int b = 0; b < 8; ++b) out += static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * b)) & 0xFF);
  return out;
}

}  // namespace qel::optimize
