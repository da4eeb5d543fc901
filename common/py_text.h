// Text handling with the exact rules of the Python text model, for code whose
// results must not depend on how a byte string happens to be split: UTF-8
// decoding with replacement (or, for file names, with escapes) into code
// points, line boundaries and whitespace.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qel::py {

// Decodes UTF-8, replacing each maximal ill-formed subpart by one U+FFFD (a
// truncated sequence at the end included). Never fails. The length of the
// result is the character count of the text.
std::u32string decode_utf8_replace(std::string_view bytes);

// Decodes UTF-8 as a file name is decoded (the "surrogateescape" rule): each
// byte of an ill-formed subpart becomes the lone surrogate U+DC00 + the byte
// (U+DC80..U+DCFF), so the text maps back to exactly the bytes it came from.
// Never fails; well-formed UTF-8 decodes as usual.
std::u32string decode_utf8_surrogateescape(std::string_view bytes);

// UTF-8 bytes of code points (surrogates written as three bytes, as given).
std::string encode_utf8(std::u32string_view text);

// A file name's bytes as text: decode_utf8_surrogateescape in UTF-8, each
// undecodable byte as its lone surrogate's three-byte form (ED B2 80 ..
// ED B3 BF), which json_text writes as \udc80..\udcff. Well-formed UTF-8 is
// returned unchanged.
std::string file_name_as_text(std::string_view bytes);

// The bytes a file name's text stands for: each lone surrogate U+DC80..U+DCFF
// in its three-byte form becomes the byte it escapes; every other byte is
// kept. file_name_from_text(file_name_as_text(b)) == b for all bytes b.
std::string file_name_from_text(std::string_view text);

// The whitespace set of str.isspace(), str.split() and str.strip(): 0x09-0x0D,
// 0x1C-0x1F, space, 0x85, 0xA0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000.
bool is_space(char32_t c);

// The line boundaries of str.splitlines(): LF, CR (CR LF counts once), 0x0B,
// 0x0C, 0x1C, 0x1D, 0x1E, 0x85, U+2028, U+2029.
bool is_line_break(char32_t c);

// Lines without their boundaries; a boundary at the very end opens no line,
// so "" gives no line and "\n" one empty line. Views point into `text`.
std::vector<std::u32string_view> splitlines(std::u32string_view text);

std::u32string_view lstrip(std::u32string_view text);
std::u32string_view rstrip(std::u32string_view text);
std::u32string_view strip(std::u32string_view text);

// True when the text holds nothing but whitespace (or nothing at all).
bool is_blank(std::u32string_view text);

// str.split() without arguments: the runs of non-whitespace characters.
std::vector<std::u32string_view> split_whitespace(std::u32string_view text);

}  // namespace qel::py
