// Strict UTF-8 checking with the decoder's usual rules: no overlong forms, no
// surrogates, nothing above U+10FFFF. Bytes read from files are checked here
// before they are used as text.
#pragma once

#include <string>
#include <string_view>

namespace qel {

// Raises TextDecodingError naming the first bad byte, e.g.
// "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte".
void check_utf8(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of one code point (up to U+10FFFF) to `out`.
void append_utf8(std::string& out, char32_t code_point);

// The UTF-8 byte order mark, as spreadsheets write one before a file's first
// character.
inline constexpr std::string_view UTF8_BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// `text` without the byte order mark it may begin with.
std::string_view without_byte_order_mark(std::string_view text);

}  // namespace qel
