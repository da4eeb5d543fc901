// Strict scanning of JSON object lines and their tokens.
#include "codecs/queryable/json_tokens.h"

#include "common/ascii_text.h"
#include "common/json_string.h"

namespace qel {

namespace {

// End of the string token starting at s[pos] == '"', or npos.
std::size_t scan_string(std::string_view s, std::size_t pos) {
  // Rejects any position that does not hold an opening quote, so callers can pass a position where
  // a key is merely expected.
  if (pos >= s.size() || s[pos] != '"') return std::string_view::npos;
  const JsonStringRead read = scan_json_string(s.substr(pos));
  // The string reader measures from the quote within the substring, so its end is shifted back by
  // `pos` to index into `s`.
  return read.fault ? std::string_view::npos : pos + read.end;
}

// Follows the JSON number grammar and returns the end of the longest valid prefix, or npos; for
// example "-0.5e+3" ends at 7.
std::size_t scan_number(std::string_view s, std::size_t pos) {
  std::size_t p = pos;
  if (p < s.size() && s[p] == '-') ++p;
  if (p >= s.size()) return std::string_view::npos;
  // A leading zero takes no more digits, so "012" ends after the 0 and the caller then fails on
  // the '1'.
  if (s[p] == '0') {
    ++p;
  } else if (is_ascii_digit(s[p])) {
    while (p < s.size() && is_ascii_digit(s[p])) ++p;
  } else {
    return std::string_view::npos;
  }
  if (p < s.size() && s[p] == '.') {
    ++p;
    // A point needs at least one digit after it: "1." and "1.e5" both give npos.
    if (p >= s.size() || !is_ascii_digit(s[p])) return std::string_view::npos;
    while (p < s.size() && is_ascii_digit(s[p])) ++p;
  }
  if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
    ++p;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
    // An exponent needs a digit after its optional sign: "1e" and "1e+" give npos.
    if (p >= s.size() || !is_ascii_digit(s[p])) return std::string_view::npos;
    while (p < s.size() && is_ascii_digit(s[p])) ++p;
  }
  return p;
}

std::size_t scan_scalar(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return std::string_view::npos;
  char c = s[pos];
  if (c == '"') return scan_string(s, pos);
  // Literals match as prefixes: "nullx" ends after "null", and the caller then rejects the 'x'.
  for (std::string_view lit : {std::string_view("true"), std::string_view("false"), std::string_view("null")})
    if (s.substr(pos, lit.size()) == lit) return pos + lit.size();
  // Anything else goes to the number scanner, which rejects a bare '-' or any other character.
  return scan_number(s, pos);
}

std::size_t skip_space(std::string_view s, std::size_t pos) {
  while (pos < s.size() && is_json_space(s[pos])) ++pos;
  return pos;
}

// After a '{' or ',' inside an object: white space, a key, white space, ':'
// and white space; the position of the value, or npos.
std::size_t scan_key_and_colon(std::string_view s, std::size_t pos) {
  pos = scan_string(s, skip_space(s, pos));
  if (pos == std::string_view::npos) return pos;
  pos = skip_space(s, pos);
  if (pos >= s.size() || s[pos] != ':') return std::string_view::npos;
  return skip_space(s, pos + 1);
}

// End of the JSON value that starts at s[pos], nested objects and arrays
// included, or npos. Iterative, so deep nesting costs memory, not stack.
std::size_t scan_value(std::string_view s, std::size_t pos) {
  std::string open;  // the closing brackets still owed, innermost last
  for (;;) {
    // At the start of a value.
    if (pos >= s.size()) return std::string_view::npos;
    const char c = s[pos];
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      pos = skip_space(s, pos + 1);
      // An empty container, with or without white space inside it, is already a complete value.
      if (pos < s.size() && s[pos] == close) {
        ++pos;  // empty: a complete value
      } else {
        open += close;
        if (c == '{') {
          // For an object, the first key and its colon are consumed here, so the loop restarts at
          // the first member's value.
          pos = scan_key_and_colon(s, pos);
          if (pos == std::string_view::npos) return pos;
        }
        continue;
      }
    } else {
      pos = scan_scalar(s, pos);
      if (pos == std::string_view::npos) return pos;
    }
    // After a complete value: close what ends here, or go on after a comma.
    for (;;) {
      // At the outermost level the value ends right here; white space after it is left for the
      // caller.
      if (open.empty()) return pos;
      pos = skip_space(s, pos);
      if (pos >= s.size()) return std::string_view::npos;
      if (s[pos] == ',') {
        // A trailing comma such as "[1,]" fails on the next pass, because ']' is not the start of
        // a value.
        pos = open.back() == '}' ? scan_key_and_colon(s, pos + 1) : skip_space(s, pos + 1);
        if (pos == std::string_view::npos) return pos;
        break;
      }
      // A mismatched closer such as "[1}" gives npos.
      if (s[pos] != open.back()) return std::string_view::npos;
      open.pop_back();
      ++pos;
    }
  }
}

}  // namespace

bool parse_object_line(std::string_view line, ObjectLine& out) {
  out.members.clear();
  std::size_t pos = skip_space(line, 0);
  out.lead = line.substr(0, pos);
  if (pos >= line.size() || line[pos] != '{') return false;
  std::size_t start = pos + 1;
  pos = skip_space(line, start);
  out.after_open = line.substr(start, pos - start);
  // For "{ }", `after_open` holds the single space and `members` stays empty.
  if (pos < line.size() && line[pos] == '}') {
    ++pos;
  } else {
    for (;;) {
      ObjectMember m;
      // `pos` already sits past white space (from `after_open` or `after_comma`), so a key must
      // start exactly here.
      std::size_t key_end = scan_string(line, pos);
      if (key_end == std::string_view::npos) return false;
      m.key = line.substr(pos, key_end - pos);
      pos = skip_space(line, key_end);
      m.before_colon = line.substr(key_end, pos - key_end);
      if (pos >= line.size() || line[pos] != ':') return false;
      start = pos + 1;
      pos = skip_space(line, start);
      m.after_colon = line.substr(start, pos - start);
      std::size_t value_end = scan_value(line, pos);
      if (value_end == std::string_view::npos) return false;
      m.value = line.substr(pos, value_end - pos);
      pos = skip_space(line, value_end);
      m.after_value = line.substr(value_end, pos - value_end);
      // A line that ends after a value without a closing '}' is not an object line.
      if (pos >= line.size()) return false;
      if (line[pos] == '}') {
        // The last member keeps an empty `after_comma`.
        out.members.push_back(m);
        ++pos;
        break;
      }
      if (line[pos] != ',') return false;
      start = pos + 1;
      pos = skip_space(line, start);
      m.after_comma = line.substr(start, pos - start);
      // After a comma another member must follow: for {"a":1,} the key scan fails on '}'.
      out.members.push_back(m);
    }
  }
  std::size_t end = skip_space(line, pos);
  // Only white space may follow the closing brace; anything else after it fails the whole line.
  if (end != line.size()) return false;
  out.trail = line.substr(pos);
  return true;
}

bool is_string_token(std::string_view token) { return !token.empty() && scan_string(token, 0) == token.size(); }

std::optional<std::string_view> json_query_cell(std::string_view token, std::string& scratch) {
  // An empty token stands for a missing field, which a query sees as absent, the same as null.
  if (token.empty() || token == "null") return std::nullopt;
  if (!token.empty() && token.front() == '"') {
    scratch = decode_json_string_lenient(token);
    // The view points into `scratch`, so it stays valid only until `scratch` is next written.
    return std::string_view(scratch);
  }
  // Numbers, booleans and nested containers come back as views into the token itself, without
  // copying.
  return token;
}

}  // namespace qel
