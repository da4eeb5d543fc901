#include "common/json_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "common/printed_forms.h"

namespace qel {
namespace {

using J = nlohmann::ordered_json;

// Decodes one UTF-8 sequence at s[i]; invalid bytes come back as themselves
// (U+0080..U+00FF) so that no input can make the writer fail.
unsigned decode_utf8(const std::string& s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  if (extra == 0 || i + extra >= s.size()) {
    ++i;
    return c;
  }
  unsigned cp = c & (0x3Fu >> extra);
  for (std::size_t k = 1; k <= extra; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return c;
    }
    cp = (cp << 6) | (cc & 0x3Fu);
  }
  i += extra + 1;
  return cp;
}

void write_value(std::string& out, const J& v, const JsonStyle& style, int level);

void newline(std::string& out, const JsonStyle& style, int level) {
  out += '\n';
  out.append(static_cast<std::size_t>(style.indent * level), ' ');
}

void write_number(std::string& out, double d) {
  if (std::isnan(d)) out += "NaN";
  else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
  else out += repr_float(d);
}

void write_value(std::string& out, const J& v, const JsonStyle& style, int level) {
  switch (v.type()) {
    case J::value_t::null: out += "null"; return;
    case J::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case J::value_t::number_integer: out += std::to_string(v.get<long long>()); return;
    case J::value_t::number_unsigned: out += std::to_string(v.get<unsigned long long>()); return;
    case J::value_t::number_float: write_number(out, v.get<double>()); return;
    case J::value_t::string: out += json_quote(v.get_ref<const std::string&>(), style.ensure_ascii); return;
    case J::value_t::array: {
      if (v.empty()) { out += "[]"; return; }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += style.indent >= 0 ? "," : style.item_separator;
        first = false;
        if (style.indent >= 0) newline(out, style, level + 1);
        write_value(out, item, style, level + 1);
      }
      if (style.indent >= 0) newline(out, style, level);
      out += ']';
      return;
    }
    case J::value_t::object: {
      if (v.empty()) { out += "{}"; return; }
      std::vector<std::pair<std::string, const J*>> members;
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
      if (style.sort_keys)
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
      out += '{';
      bool first = true;
      for (const auto& [key, item] : members) {
        if (!first) out += style.indent >= 0 ? "," : style.item_separator;
        first = false;
        if (style.indent >= 0) newline(out, style, level + 1);
        out += json_quote(key, style.ensure_ascii);
        out += style.key_separator;
        write_value(out, *item, style, level + 1);
      }
      if (style.indent >= 0) newline(out, style, level);
      out += '}';
      return;
    }
    case J::value_t::binary:
    case J::value_t::discarded: out += "null"; return;
  }
}

}  // namespace

std::string json_quote(const std::string& text, bool ensure_ascii) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  std::size_t i = 0;
  auto u_escape = [&](unsigned unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 15];
  };
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          // ASCII-only output escapes DEL too; it is not printable ASCII.
          if (c < 0x20 || (c == 0x7f && ensure_ascii)) u_escape(c);
          else out += static_cast<char>(c);
      }
      continue;
    }
    std::size_t start = i;
    unsigned cp = decode_utf8(text, i);
    if (!ensure_ascii) {
      out.append(text, start, i - start);
    } else if (cp >= 0x10000) {
      unsigned v = cp - 0x10000;
      u_escape(0xD800 + (v >> 10));
      u_escape(0xDC00 + (v & 0x3FF));
    } else {
      u_escape(cp);
    }
  }
  out += '"';
  return out;
}

std::string json_text(const nlohmann::ordered_json& value, const JsonStyle& style) {
  std::string out;
  write_value(out, value, style, 0);
  return out;
}

}  // namespace qel
