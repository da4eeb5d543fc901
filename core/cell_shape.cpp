// Cell shapes: text with its digit runs taken out as numbers (see cell_shape.h).
#include "core/cell_shape.h"

#include "common/ascii_text.h"
#include "common/errors.h"
#include "core/byte_reader.h"
#include "core/varint.h"

namespace qel {

namespace {

// 10^18 - 1 is below 2^63, so 18 digits always fit in an int64.
constexpr std::size_t MAX_DIGITS = 18;  // every such run fits an int64

}  // namespace

namespace {

// The number starting at cell[pos] (a digit) and where it ends.
ShapeNumber read_number(std::string_view cell, std::size_t& pos) {
  // Integer and fraction digits share the one 18-digit budget. "12345678901234567.89" (17 integer
  // digits) takes only the "8" as fraction, at scale 1. The "9" then becomes the next number after
  // an empty literal, and rendering still gives the cell back.
  std::size_t start = pos;
  std::int64_t value = 0;
  while (pos < cell.size() && pos - start < MAX_DIGITS && is_ascii_digit(cell[pos])) value = value * 10 + (cell[pos++] - '0');
  ShapeNumber n;
  n.digits = static_cast<std::uint8_t>(pos - start);
  // width: "007" gives 3, but "0" and "10" give 0 because they print back as written.
  n.width = (n.digits > 1 && cell[start] == '0') ? n.digits : 0;
  // An integer of 18 digits takes no fraction: its '.' stays literal text.
  if (pos + 1 < cell.size() && cell[pos] == '.' && is_ascii_digit(cell[pos + 1]) && n.digits < MAX_DIGITS) {
    std::size_t f = pos + 1;
    while (f < cell.size() && n.digits + (f - pos - 1) < MAX_DIGITS && is_ascii_digit(cell[f])) value = value * 10 + (cell[f++] - '0');
    n.scale = static_cast<std::uint8_t>(f - pos - 1);
    pos = f;
  }
  n.value = value;
  return n;
}

}  // namespace

ParsedCell parse_cell(std::string_view cell) {
  ParsedCell out;
  parse_cell(cell, out);
  return out;
}

void parse_cell(std::string_view cell, ParsedCell& out) {
  out.literals.clear();
  out.numbers.clear();
  std::size_t literal_start = 0;
  std::size_t i = 0;
  // "-93.2464" becomes -932464 at scale 4 after an empty literal. For "-0.0" the value is 0, so
  // this branch is skipped and the '-' stays in the first literal.
  if (cell.size() >= 2 && cell[0] == '-' && is_ascii_digit(cell[1])) {
    // The sign belongs to the number unless the number is zero ("-0", "-0.0").
    std::size_t end = 1;
    ShapeNumber first = read_number(cell, end);
    if (first.value != 0) {
      first.value = -first.value;
      // An empty view into the cell itself, so every literal stays a view into `cell`.
      out.literals.push_back(cell.substr(0, 0));
      out.numbers.push_back(first);
      literal_start = i = end;
    }
  }
  while (i < cell.size()) {
    if (!is_ascii_digit(cell[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    ShapeNumber n = read_number(cell, i);
    // The literal runs from the previous number's end to this number's start. A '-' later in the
    // cell stays here as text.
    out.literals.push_back(cell.substr(literal_start, start - literal_start));
    out.numbers.push_back(n);
    literal_start = i;
  }
  // The last literal is always added, so there are numbers.size() + 1 literals, and a cell with no
  // numbers is one literal.
  out.literals.push_back(cell.substr(literal_start));
}

std::string render_cell(const ParsedCell& cell) {
  std::string out;
  append_rendered_cell(out, cell);
  return out;
}

void append_rendered_cell(std::string& out, const ParsedCell& cell) {
  for (std::size_t k = 0; k < cell.numbers.size(); ++k) {
    out.append(cell.literals[k]);
    append_number(out, cell.numbers[k].value, cell.numbers[k].width, cell.numbers[k].scale);
  }
  out.append(cell.literals.back());
}

std::string shape_key(const ParsedCell& cell) {
  std::string key;
  append_shape_key(key, cell);
  return key;
}

// For example, "v1.5" has literals "v" and "", so its key is varint 1, then varint 1 and 'v', then
// varint 0.
void append_shape_key(std::string& key, const ParsedCell& cell) {
  append_varint(key, cell.numbers.size());
  for (std::string_view lit : cell.literals) {
    append_varint(key, lit.size());
    key.append(lit);
  }
}

Shape parse_shape_key(std::string_view key, const std::string& what) {
  ByteReader r(key, what);
  // count(1) holds because each literal needs at least its length byte. So a hostile count is
  // refused before reserve, and fields + 1 literals are then read.
  std::uint64_t fields = r.count(1);
  Shape s;
  s.literals.reserve(static_cast<std::size_t>(fields) + 1);
  for (std::uint64_t k = 0; k <= fields; ++k) s.literals.push_back(r.length_prefixed());
  r.expect_end();
  return s;
}

// The magnitude is split at 10^scale. For -932464 at scale 4, whole is 93 and fraction is 2464,
// giving "-93.2464". The fraction is zero-filled on the left: 5 at scale 3 gives "0.005". Unsigned
// negation also handles the most negative int64.
bool append_number(std::string& out, std::int64_t value, std::uint8_t width, std::uint8_t scale) {
  if (scale > MAX_DIGITS || width > MAX_DIGITS) return false;
  std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  std::uint64_t unit = 1;
  for (std::uint8_t k = 0; k < scale; ++k) unit *= 10;
  std::uint64_t whole = magnitude / unit, fraction = magnitude % unit;
  char digits[24];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + whole % 10);
    whole /= 10;
  } while (whole);
  if (n + scale > MAX_DIGITS) return false;
  // A width below the integer digit count is refused; otherwise the integer part is zero-padded,
  // so 7 at width 3 gives "007".
  if (width != 0 && width < n) return false;
  if (value < 0) out += '-';
  for (std::size_t k = n; k < width; ++k) out += '0';
  while (n) out += digits[--n];
  if (scale) {
    out += '.';
    std::size_t at = out.size();
    out.append(scale, '0');
    for (std::size_t k = scale; k > 0 && fraction; --k) {
      out[at + k - 1] = static_cast<char>('0' + fraction % 10);
      fraction /= 10;
    }
  }
  return true;
}

}  // namespace qel
