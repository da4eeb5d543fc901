// ASCII-only character classes, letter case and trimming for protocol tokens,
// numbers written as text and the like, where the locale must never matter
// and a byte of 0x80 or above is never a digit, a letter or a blank.
#pragma once

#include <string>
#include <string_view>

namespace qel {

constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_alnum(char c) { return is_ascii_digit(c) || is_ascii_letter(c); }

// The value of a hex digit (either case), or -1.
constexpr int ascii_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool is_ascii_hex(char c) { return ascii_hex_value(c) >= 0; }

// The blank sets in use. ASCII_SPACE is the set of C's isspace() in the "C"
// locale; JSON allows only JSON_SPACE between tokens; HTTP header values are
// padded with SPACE_AND_TAB.
inline constexpr std::string_view ASCII_SPACE = " \t\n\r\f\v";
inline constexpr std::string_view JSON_SPACE = " \t\n\r";
inline constexpr std::string_view SPACE_AND_TAB = " \t";

constexpr bool is_ascii_space(char c) { return c != '\0' && ASCII_SPACE.find(c) != std::string_view::npos; }
constexpr bool is_json_space(char c) { return c != '\0' && JSON_SPACE.find(c) != std::string_view::npos; }

// `text` without the bytes of `blanks` at its start, its end, or both.
std::string_view trim_front(std::string_view text, std::string_view blanks = ASCII_SPACE);
std::string_view trim_back(std::string_view text, std::string_view blanks = ASCII_SPACE);
std::string_view trim(std::string_view text, std::string_view blanks = ASCII_SPACE);

// True when every byte is a digit and there is at least one.
bool all_ascii_digits(std::string_view text);

// `s` with A-Z turned into a-z (ascii_upper: a-z into A-Z); every other
// byte unchanged.
std::string ascii_lower(std::string s);
std::string ascii_upper(std::string s);

// Equal when the two texts differ at most in the case of A-Z.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace qel
