// Python text semantics: UTF-8 with replacement, line boundaries, whitespace.
#include "common/py_text.h"

#include "common/utf8.h"

namespace qel::py {

namespace {

// Decodes UTF-8 by the decoder's strict rules and hands each maximal
// ill-formed subpart (bytes [from, to)) to `ill_formed`, which appends what
// stands for it.
template <class IllFormed>
std::u32string decode_utf8_with(std::string_view bytes, IllFormed ill_formed) {
  std::u32string out;
  // Each byte yields at most one code point, so bytes.size() is enough.
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    // Continuations needed, the code point bits of the lead byte, and the
    // allowed range of the first continuation (which rules out overlong
    // forms, surrogates and values above U+10FFFF).
    int need;
    char32_t cp;
    unsigned char first_lo = 0x80, first_hi = 0xBF;
    // Bytes 80..C1 and F5..FF are never leads; they fall to the else branch as one-byte subparts.
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      cp = lead & 0x0F;
      // E.g. E0 80: 80 is below A0, so E0 alone is one subpart (one U+FFFD), and 80 is then read
      // as a lead of its own, giving a second.
      if (lead == 0xE0) first_lo = 0xA0;
      if (lead == 0xED) first_hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      cp = lead & 0x07;
      if (lead == 0xF0) first_lo = 0x90;
      if (lead == 0xF4) first_hi = 0x8F;
    } else {
      ill_formed(out, i, i + 1);
      ++i;
      continue;
    }
    // Stops at the first out-of-range byte without consuming it, so that byte starts the next
    // sequence. E.g. F0 9F 98 'A': got is 2 of 3, so [i, i+3) is one subpart (one U+FFFD with
    // replace, three escapes with surrogateescape), and 'A' then decodes as itself.
    std::size_t j = i + 1;
    int got = 0;
    while (got < need && j < n) {
      const unsigned char c = static_cast<unsigned char>(bytes[j]);
      const unsigned char lo = got == 0 ? first_lo : 0x80;
      const unsigned char hi = got == 0 ? first_hi : 0xBF;
      if (c < lo || c > hi) break;
      cp = (cp << 6) | (c & 0x3F);
      ++j;
      ++got;
    }
    // A complete sequence gives its character; otherwise the valid prefix
    // read so far is one maximal subpart.
    if (got == need) out.push_back(cp);
    else ill_formed(out, i, j);
    i = j;
  }
  return out;
}

}  // namespace

std::u32string decode_utf8_replace(std::string_view bytes) {
  return decode_utf8_with(bytes, [](std::u32string& out, std::size_t, std::size_t) { out.push_back(0xFFFD); });
}

// Each byte b of a subpart becomes U+DC00+b. ASCII is never ill-formed, so only U+DC80..U+DCFF
// appear, the range file_name_from_text turns back into bytes.
std::u32string decode_utf8_surrogateescape(std::string_view bytes) {
  return decode_utf8_with(bytes, [&bytes](std::u32string& out, std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) out.push_back(0xDC00 + static_cast<unsigned char>(bytes[k]));
  });
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

std::string file_name_as_text(std::string_view bytes) { return encode_utf8(decode_utf8_surrogateescape(bytes)); }

// Turns the three-byte form of U+DC80..U+DCFF back into one byte and copies every other byte. E.g.
// ED B2 80: 0x32 shifted by 6 is 0xC80, plus 0xD000 gives U+DC80, so byte 0x80. `i + 2 < size`
// makes sure both continuation bytes exist.
std::string file_name_from_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead == 0xED && i + 2 < text.size()) {
      const auto second = static_cast<unsigned char>(text[i + 1]);
      const auto third = static_cast<unsigned char>(text[i + 2]);
      // U+DC80..U+DCFF is ED B2 80 .. ED B3 BF.
      if ((second == 0xB2 || second == 0xB3) && third >= 0x80 && third <= 0xBF) {
        const char32_t code_point = 0xD000 + ((second & 0x3F) << 6) + (third & 0x3F);
        out += static_cast<char>(code_point - 0xDC00);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

bool is_space(char32_t c) {
  // Below U+0021, space counts tab through CR and 0x1C..0x1F; nothing from U+0021 to U+0084 is
  // space.
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_line_break(char32_t c) {
  return c == 0x0A || c == 0x0D || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E ||
         c == 0x85 || c == 0x2028 || c == 0x2029;
}

// A break ends a line and is not kept, and CR LF is one break. A trailing break adds no empty last
// line: "a\r\nb\n" gives "a" and "b", "\n\n" gives two empty lines, and "" gives none.
std::vector<std::u32string_view> splitlines(std::u32string_view text) {
  std::vector<std::u32string_view> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_line_break(text[i])) {
      ++i;
      continue;
    }
    lines.push_back(text.substr(start, i - start));
    if (text[i] == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') ++i;
    ++i;
    start = i;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::u32string_view lstrip(std::u32string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  return text.substr(i);
}

std::u32string_view rstrip(std::u32string_view text) {
  std::size_t end = text.size();
  while (end > 0 && is_space(text[end - 1])) --end;
  return text.substr(0, end);
}

std::u32string_view strip(std::u32string_view text) { return rstrip(lstrip(text)); }

// Also true for empty text.
bool is_blank(std::u32string_view text) { return lstrip(text).empty(); }

// Runs of space separate words, so leading, trailing or repeated space gives no empty words, and
// an all-space text gives none.
std::vector<std::u32string_view> split_whitespace(std::u32string_view text) {
  std::vector<std::u32string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

}  // namespace qel::py
