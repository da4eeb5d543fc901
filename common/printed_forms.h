// The printed forms that messages and reports use: byte strings and texts in
// quotes with escapes, mappings and lists, shortest round-trip reals, counts
// with thousands separators and right-aligned fields.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qel {

// b'PK\x03\x04' form: printable ASCII as itself (\\ and \' escaped), \t \n \r,
// every other byte \xNN; double quotes when the bytes hold ' and no ".
std::string repr_bytes(std::string_view bytes);

// The printed form of a text (UTF-8), as Python's repr of a str: the ASCII
// escapes of repr_bytes without the leading b; printable non-ASCII characters
// as themselves; the others (C1 controls, no-break and other spaces, line and
// paragraph separators, format characters such as bidirectional controls,
// private use) as \xNN, \uNNNN or \UNNNNNNNN; a byte that is not part of
// well-formed UTF-8 as \udcNN, the way Python shows an undecodable file name.
// So a printed text is always one line of valid UTF-8.
std::string repr_text(std::string_view text);

// Shortest decimal that reads back to the same double, switching to exponent
// form below 1e-4 and from 1e16 on: 1e+16, 1e-05, 100000.0, 0.1, inf, nan.
std::string repr_float(double value);

// {'lines': 3, 'ratio': 0.5, 'ok': True, 'x': None, 'l': [1, 2]}
// Objects in insertion order, texts via repr_text, reals via repr_float.
std::string repr_value(const nlohmann::ordered_json& value);

// 1234567 -> "1,234,567"; negative numbers keep their sign.
std::string with_commas(long long value);
std::string with_commas_u(unsigned long long value);

// Fixed-point text with `decimals` digits after the point, rounded the way
// printf rounds the exact binary value (half to even on exact ties).
std::string fixed(double value, int decimals);

// Right- and left-aligned fields, widths in characters of the UTF-8 text; a
// longer text is never cut.
std::string pad_left(std::string_view text, std::size_t width);
std::string pad_right(std::string_view text, std::size_t width);

// The first `count` characters of a UTF-8 text (characters counted as the
// pads count them), for columns that cut long names.
std::string first_chars(std::string_view text, std::size_t count);

// A byte count right-aligned in 14 characters with thousands separators.
std::string size_field(unsigned long long bytes);

// A moment in UTC to the second: "2024-05-01T12:00:00Z".
std::string utc_time_text(std::int64_t seconds_since_epoch);

// Lower-case hexadecimal of raw bytes.
std::string to_hex(std::string_view bytes);

// The bytes of a hexadecimal text (either case, two digits a byte);
// InvalidValue naming the position of the first character that does not fit.
std::string from_hex(std::string_view hex);

}  // namespace qel
