#include "optimize/numeric_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <cstring>
#include <string>

#include "common/ascii_text.h"
#include "common/errors.h"
#include "common/printed_forms.h"
#include "optimize/value_conversion.h"

namespace qel::optimize {
namespace {

// The blanks a field may have around its number (no line breaks: those end
// a row).
constexpr std::string_view kBlanks = " \t\f\v";

std::string_view trimmed(std::string_view s) { return trim(s, kBlanks); }

// A real number as Python writes and reads them: an optional sign, digits
// with an optional point and exponent, or inf / infinity / nan.
std::optional<double> real_number(std::string_view field) {
  std::string_view body = field;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity"))
    return negative ? -INFINITY : INFINITY;
  if (ascii_iequals(body, "nan")) return NAN;
  if (body.empty() || !(is_ascii_digit(body.front()) || body.front() == '.')) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large is an infinity, too small a zero, as Python reads them.
    v = std::strtod(std::string(body).c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

}  // namespace

std::optional<double> parse_real(std::string_view text) { return real_number(trimmed(text)); }

Column parse_numeric_text(std::string_view text) {
  Column out;
  std::size_t fields_per_line = 0;
  std::size_t line_number = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    // Line breaks as a text-mode file has them: LF, CR LF or CR.
    std::size_t end = text.find_first_of("\r\n", at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end;
    if (at < text.size()) at += text.compare(at, 2, "\r\n") == 0 ? 2 : 1;
    ++line_number;

    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    if (trimmed(line).empty()) continue;
    std::size_t fields = 0;
    std::size_t from = 0;
    while (true) {
      const std::size_t comma = line.find(',', from);
      const std::string_view field = trimmed(line.substr(from, comma == std::string_view::npos ? line.npos : comma - from));
      ++fields;
      const std::optional<double> v = real_number(field);
      if (!v)
        throw InvalidValue("could not convert string " + repr_text(field) + " to a number at line " +
                           std::to_string(line_number) + ", field " + std::to_string(fields));
      out.push_back(truncate_to_int64(*v));
      if (comma == std::string_view::npos) break;
      from = comma + 1;
    }
    if (fields_per_line == 0) fields_per_line = fields;
    else if (fields != fields_per_line)
      throw InvalidValue("the number of fields changed from " + std::to_string(fields_per_line) + " to " +
                         std::to_string(fields) + " at line " + std::to_string(line_number));
  }
  return out;
}

std::string column_as_text(std::span<const std::int64_t> column) {
  std::string out;
  out.reserve(column.size() * 8);
  char buffer[24];
  for (std::int64_t v : column) {
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    out.append(buffer, end);
    out += '\n';
  }
  return out;
}

}  // namespace qel::optimize
