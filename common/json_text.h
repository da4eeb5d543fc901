// JSON text in the exact forms qel writes: compact or default separators,
// members in insertion order or sorted, ASCII-escaped or not, optional indent,
// NaN and Infinity as bare words. nlohmann's own dump() differs in details
// (separators, real-number digits, escapes), so every JSON text qel writes
// comes from here.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace qel {

struct JsonStyle {
  std::string item_separator = ", ";
  std::string key_separator = ": ";
  bool sort_keys = false;
  bool ensure_ascii = true;
  int indent = -1;  // < 0: one line; >= 0: newline and this many spaces a level

  static JsonStyle compact() { return JsonStyle{",", ":", false, true, -1}; }
  static JsonStyle compact_utf8() { return JsonStyle{",", ":", false, false, -1}; }
};

std::string json_text(const nlohmann::ordered_json& value, const JsonStyle& style = JsonStyle{});

// One JSON string literal, with the escapes json_text uses.
std::string json_quote(const std::string& text, bool ensure_ascii = true);

}  // namespace qel
