// Printed single-precision floats (see printed_floats.h).
#include "core/printed_floats.h"

#include <charconv>
#include <string>

#include "core/cell_shape.h"

namespace qel {

namespace {
// Eighteen decimal digits always fit in a signed 64-bit value, so the accumulation below cannot
// overflow.
constexpr std::size_t MAX_DIGITS = 18;
}  // namespace

// Accepts an optional leading '-', then digits with at most one '.'; a second '.', a sign
// elsewhere or no digits at all fail. For example, "-1438.36" gives value -143836 with scale 2,
// "12." gives 12 with scale 0, and ".5" gives 5 with scale 1.
bool parse_decimal(std::string_view text, std::int64_t& value, std::uint8_t& scale) {
  bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  std::int64_t v = 0;
  std::size_t digits = 0;
  scale = 0;
  bool dot = false;
  for (char ch : text) {
    if (ch == '.' && !dot) {
      dot = true;
      continue;
    }
    if (ch < '0' || ch > '9' || ++digits > MAX_DIGITS) return false;
    v = v * 10 + (ch - '0');
    // Adds one only for digits read after the '.', so scale counts the decimals.
    scale = static_cast<std::uint8_t>(scale + dot);
  }
  if (digits == 0) return false;
  value = negative ? -v : v;
  return true;
}

bool float32_printed(std::int64_t value, std::uint8_t scale, std::uint8_t printed, std::int64_t& out) {
  std::string text;
  if (!append_number(text, value, 0, scale)) return false;
  float f = 0;
  auto parsed = std::from_chars(text.data(), text.data() + text.size(), f);
  // The whole text must be read as the float, not just a prefix of it.
  if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) return false;
  char buf[64];
  // The float is printed in fixed notation with `printed` decimals. Values too wide for the
  // 64-byte buffer fail here.
  auto written = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed, printed);
  if (written.ec != std::errc()) return false;
  std::uint8_t got_scale = 0;
  // Reparsing also refuses output of more than 18 digits. For example, a float near 1e15 printed
  // with 6 decimals does not fit.
  return parse_decimal(std::string_view(buf, static_cast<std::size_t>(written.ptr - buf)), out, got_scale) &&
         got_scale == printed;
}

bool float32_shortest(std::int64_t value, std::uint8_t scale, std::int64_t& out, std::uint8_t& out_scale) {
  std::string text;
  if (!append_number(text, value, 0, scale)) return false;
  float f = 0;
  auto parsed = std::from_chars(text.data(), text.data() + text.size(), f);
  if (parsed.ec != std::errc()) return false;
  char buf[64];
  // Without a precision, fixed notation gives the shortest digits that read back as the same
  // float. For example, 1438359985 at scale 6 gives 143836 at scale 2.
  auto written = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  if (written.ec != std::errc()) return false;
  return parse_decimal(std::string_view(buf, static_cast<std::size_t>(written.ptr - buf)), out, out_scale);
}

}  // namespace qel
