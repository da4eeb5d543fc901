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

void newline(std::string& out, const JsonStyle& style, std::size_t level) {
  out += '\n';
  out.append(static_cast<std::size_t>(style.indent) * level, ' ');
}

void write_number(std::string& out, double d) {
  if (std::isnan(d)) out += "NaN";
  else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
  else out += repr_float(d);
}

void write_scalar(std::string& out, const J& v, const JsonStyle& style) {
  switch (v.type()) {
    case J::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case J::value_t::number_integer: out += std::to_string(v.get<long long>()); return;
    case J::value_t::number_unsigned: out += std::to_string(v.get<unsigned long long>()); return;
    case J::value_t::number_float: write_number(out, v.get<double>()); return;
    case J::value_t::string: out += json_quote(v.get_ref<const std::string&>(), style.ensure_ascii); return;
    case J::value_t::binary: out += number_as_written(v).value_or("null"); return;
    default: out += "null"; return;  // null, and the discarded kind no parse yields
  }
}

// An array or object being written: its members (objects only, in the
// order they are written) and the next item to write.
struct OpenContainer {
  const J* value;
  std::vector<std::pair<const std::string*, const J*>> members;
  std::size_t next = 0;
};

}  // namespace

std::optional<std::string> number_as_written(const nlohmann::ordered_json& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != JSON_NUMBER_AS_WRITTEN) return std::nullopt;
  return std::string(bytes.begin(), bytes.end());
}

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

// Written with a stack of open containers instead of recursion, so a value
// of any depth costs heap, never the thread's stack.
std::string json_text(const nlohmann::ordered_json& value, const JsonStyle& style) {
  std::string out;
  std::vector<OpenContainer> open;
  // Writes a scalar or an empty container whole; opens any other container.
  const auto begin = [&](const J& v) {
    if (!v.is_array() && !v.is_object()) return write_scalar(out, v, style);
    if (v.empty()) {
      out += v.is_array() ? "[]" : "{}";
      return;
    }
    OpenContainer c{&v, {}, 0};
    if (v.is_object()) {
      c.members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) c.members.emplace_back(&it.key(), &it.value());
      if (style.sort_keys)
        std::stable_sort(c.members.begin(), c.members.end(),
                         [](const auto& a, const auto& b) { return *a.first < *b.first; });
    }
    out += v.is_array() ? '[' : '{';
    open.push_back(std::move(c));
  };
  begin(value);
  while (!open.empty()) {
    OpenContainer& top = open.back();
    const std::size_t level = open.size() - 1;
    const bool object = top.value->is_object();
    const std::size_t count = object ? top.members.size() : top.value->size();
    if (top.next == count) {
      if (style.indent >= 0) newline(out, style, level);
      out += object ? '}' : ']';
      open.pop_back();
      continue;
    }
    if (top.next > 0) out += style.indent >= 0 ? "," : style.item_separator;
    if (style.indent >= 0) newline(out, style, level + 1);
    const J* item;
    if (object) {
      out += json_quote(*top.members[top.next].first, style.ensure_ascii);
      out += style.key_separator;
      item = top.members[top.next].second;
    } else {
      item = &(*top.value)[top.next];
    }
    ++top.next;
    begin(*item);  // may grow `open`: `top` is not used after this
  }
  return out;
}

}  // namespace qel
