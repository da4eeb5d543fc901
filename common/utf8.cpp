// Strict UTF-8 validation, reporting the first bad sequence the way the
// standard text decoder words it.
#include "common/utf8.h"

#include <cstdio>
#include <optional>
#include <string>

#include "common/errors.h"

namespace qel {
namespace {

struct BadSequence {
  std::size_t start;
  std::size_t length;  // bytes of the sequence judged bad (at least 1)
  const char* reason;
};

bool in(unsigned char c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; }

std::optional<BadSequence> first_bad_sequence(std::string_view bytes) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t need;
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (in(c, 0xC2, 0xDF)) {
      need = 1;
    } else if (in(c, 0xE0, 0xEF)) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;   // overlong
      if (c == 0xED) hi = 0x9F;   // surrogates
    } else if (in(c, 0xF0, 0xF4)) {
      need = 3;
      if (c == 0xF0) lo = 0x90;   // overlong
      if (c == 0xF4) hi = 0x8F;   // above U+10FFFF
    } else {
      return BadSequence{i, 1, "invalid start byte"};
    }
    std::size_t k = 1;  // bytes of the sequence accepted so far
    for (; k <= need; ++k) {
      if (i + k >= n) return BadSequence{i, k, "unexpected end of data"};
      auto d = static_cast<unsigned char>(bytes[i + k]);
      bool ok = k == 1 ? in(d, lo, hi) : in(d, 0x80, 0xBF);
      if (!ok) return BadSequence{i, k, "invalid continuation byte"};
    }
    i += need + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string_view without_byte_order_mark(std::string_view text) {
  return text.starts_with(UTF8_BYTE_ORDER_MARK) ? text.substr(UTF8_BYTE_ORDER_MARK.size()) : text;
}

bool is_valid_utf8(std::string_view bytes) { return !first_bad_sequence(bytes).has_value(); }

void check_utf8(std::string_view bytes) {
  auto bad = first_bad_sequence(bytes);
  if (!bad) return;
  std::string text = "'utf-8' codec can't decode ";
  if (bad->length == 1) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(bytes[bad->start]));
    text += std::string("byte ") + hex + " in position " + std::to_string(bad->start);
  } else {
    text += "bytes in position " + std::to_string(bad->start) + "-" +
            std::to_string(bad->start + bad->length - 1);
  }
  throw TextDecodingError(text + ": " + bad->reason);
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace qel
