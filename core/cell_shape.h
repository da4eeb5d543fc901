// The shape of a table cell: its text with every number taken out. A number
// is a run of decimal digits, with a fraction when a '.' and more digits
// follow. "2013-01-01T10:00:00Z" has the shape "#-#-#T#:#:#Z" and the numbers
// 2013, 1, 1, 10, 0, 0; "-93.2464" has the shape "#" and the number -932464
// at scale 4; "Dog" has the shape "Dog" and no numbers. Cells of one shape
// keep their numbers side by side in binary and the shape once, which is how
// dates, times, decimals, addresses and enumerations compress as what they
// are, without a parser per type.
//
// A number remembers how it was written: its value holds all its digits,
// `scale` says how many of them follow the '.', and `width` is 0 when the
// integer part is plain (no leading zero, as the value prints), otherwise
// the integer digit count to zero-pad to ("007" is 7 of width 3). A leading
// '-' before the first number of a cell becomes its sign, unless the number
// is zero ("-0" keeps its '-' as text). A number has at most 18 digits:
// longer runs are cut into adjacent numbers, and a fraction that would pass
// 18 digits is left as the next number after a literal '.'.
// render_cell(parse_cell(x)) == x for every byte string x.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

struct ShapeNumber {
  std::int64_t value = 0;   // every digit, the fraction's included
  std::uint8_t width = 0;   // integer part: 0 = plain, else zero-padded digit count
  std::uint8_t digits = 0;  // integer digits as written
  std::uint8_t scale = 0;   // fraction digits (0: no '.')
};

struct ParsedCell {
  // The literal text around the numbers: numbers.size() + 1 pieces.
  std::vector<std::string_view> literals;
  std::vector<ShapeNumber> numbers;
};

// `cell` must outlive the result (the literals are views into it).
ParsedCell parse_cell(std::string_view cell);
// The same into `out`, reusing its room (no allocation per cell).
void parse_cell(std::string_view cell, ParsedCell& out);

// A shape as one byte string, usable as a dictionary key and stored as is:
// varint number count, then each literal as varint length + bytes.
std::string shape_key(const ParsedCell& cell);
void append_shape_key(std::string& out, const ParsedCell& cell);

// A shape read back from its key, with its literals as views into the key.
struct Shape {
  std::vector<std::string_view> literals;
  std::size_t fields() const { return literals.empty() ? 0 : literals.size() - 1; }
};
// QELError (naming `what`) when `key` is not a complete shape key.
Shape parse_shape_key(std::string_view key, const std::string& what);

// Appends one number as the cell held it; false when the value cannot be
// written that way (more than 18 digits, a width or scale that does not fit).
bool append_number(std::string& out, std::int64_t value, std::uint8_t width, std::uint8_t scale);

// A cell written back from its parse.
std::string render_cell(const ParsedCell& cell);
void append_rendered_cell(std::string& out, const ParsedCell& cell);

}  // namespace qel
