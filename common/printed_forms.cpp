#include "common/printed_forms.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace qel {
namespace {

std::string quoted(std::string_view bytes, bool pass_high) {
  bool has_single = bytes.find('\'') != std::string_view::npos;
  bool has_double = bytes.find('"') != std::string_view::npos;
  char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  static const char* hex = "0123456789abcdef";
  for (unsigned char c : bytes) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((c >= 0x20 && c < 0x7f) || (pass_high && c >= 0x80)) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  out += quote;
  return out;
}

}  // namespace

std::string repr_bytes(std::string_view bytes) { return "b" + quoted(bytes, false); }

std::string repr_text(std::string_view text) { return quoted(text, true); }

std::string repr_float(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci looks like "-1.2345e+06": split sign, digits and exponent.
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  std::size_t e = sci.find('e');
  int exponent = std::atoi(sci.c_str() + e + 1);
  std::string digits;
  for (std::size_t i = 0; i < e; ++i)
    if (sci[i] != '.') digits += sci[i];
  std::string out;
  if (exponent < -4 || exponent >= 16) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp_buf[16];
    std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp_buf;
  } else if (exponent < 0) {
    out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else {
    std::size_t int_len = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out = digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  }
  return negative ? "-" + out : out;
}

std::string repr_value(const nlohmann::ordered_json& value) {
  using J = nlohmann::ordered_json;
  switch (value.type()) {
    case J::value_t::null: return "None";
    case J::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case J::value_t::number_integer: return std::to_string(value.get<long long>());
    case J::value_t::number_unsigned: return std::to_string(value.get<unsigned long long>());
    case J::value_t::number_float: return repr_float(value.get<double>());
    case J::value_t::string: return repr_text(value.get_ref<const std::string&>());
    case J::value_t::binary: {
      const auto& bin = value.get_binary();
      return repr_bytes(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size()));
    }
    case J::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        out += repr_value(item);
      }
      return out + "]";
    }
    case J::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += repr_text(key) + ": " + repr_value(item);
      }
      return out + "}";
    }
    case J::value_t::discarded: break;
  }
  return "None";
}

std::string with_commas_u(unsigned long long value) {
  std::string digits = std::to_string(value);
  std::string out;
  int count = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (count && count % 3 == 0) out += ',';
    out += *it;
    ++count;
  }
  return std::string(out.rbegin(), out.rend());
}

std::string with_commas(long long value) {
  if (value < 0) return "-" + with_commas_u(0ULL - static_cast<unsigned long long>(value));
  return with_commas_u(static_cast<unsigned long long>(value));
}

std::string fixed(double value, int decimals) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

// Field widths count characters, not bytes: a UTF-8 continuation byte adds
// no width.
static std::size_t display_length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::string pad_left(std::string_view text, std::size_t width) {
  std::size_t length = display_length(text);
  if (length >= width) return std::string(text);
  return std::string(width - length, ' ') + std::string(text);
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::size_t length = display_length(text);
  if (length >= width) return std::string(text);
  return std::string(text) + std::string(width - length, ' ');
}

std::string size_field(unsigned long long bytes) { return pad_left(with_commas_u(bytes), 14); }

std::string to_hex(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace qel
