// JSON text in the exact forms qel writes: compact or default separators,
// members in insertion order or sorted, ASCII-escaped or not, optional indent,
// NaN and Infinity as bare words. nlohmann's own dump() differs in details
// (separators, real-number digits, escapes), so every JSON text qel writes
// comes from here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qel {

// A number kept exactly as a peer wrote it (123456789012345678901234567890,
// 1.50, 1e5: texts a double would change) is held as a binary value of this
// subtype with the number's text as its bytes; json_text writes that text
// back unchanged. parse_json_numbers_as_written (common/json_read.h) makes
// them; number_as_written tells them apart.
inline constexpr std::uint64_t JSON_NUMBER_AS_WRITTEN = 0x4e554d;
// The text of a number kept as written; nothing for any other value.
std::optional<std::string> number_as_written(const nlohmann::ordered_json& value);

struct JsonStyle {
  std::string item_separator = ", ";
  std::string key_separator = ": ";
  bool sort_keys = false;
  bool ensure_ascii = true;
  int indent = -1;  // < 0: one line; >= 0: newline and this many spaces a level

  static JsonStyle compact() { return JsonStyle{",", ":", false, true, -1}; }
  static JsonStyle compact_utf8() { return JsonStyle{",", ":", false, false, -1}; }
};

// Strings are taken as UTF-8. With ensure_ascii, a lone surrogate in its
// three-byte form (a file name's undecodable byte as
// py::decode_utf8_surrogateescape gives it) is written as its own escape,
// \udc80..\udcff, and any other byte that is not UTF-8 as \u0080..\u00ff.
std::string json_text(const nlohmann::ordered_json& value, const JsonStyle& style = JsonStyle{});

// One JSON string literal, with the escapes json_text uses.
std::string json_quote(const std::string& text, bool ensure_ascii = true);

}  // namespace qel
