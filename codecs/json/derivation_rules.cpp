// The rule table, its path index, and the content of a leaf that rules read.
#include "codecs/json/derivation_rules.h"

#include "codecs/json/compact_form.h"
#include "common/errors.h"

namespace qel::ndjson {

namespace {

std::vector<Rule> build_rules() {
  const std::string api(EVENT_API_ORIGIN), avatar(AVATAR_ORIGIN), web(WEB_ORIGIN);
  const std::string pr = "/payload/pull_request";
  const std::string links = pr + "/_links";
  const std::string repo = "/repo/name", number = pr + "/number";
  return {
      {"/repo/url", {api + "/repos/", ""}, {repo}},
      {"/actor/url", {api + "/users/", ""}, {"/actor/login"}},
      {"/actor/avatar_url", {avatar + "/u/", "?"}, {"/actor/id"}},
      {"/actor/display_login", {"", ""}, {"/actor/login"}},
      {"/org/url", {api + "/orgs/", ""}, {"/org/login"}},
      {"/org/avatar_url", {avatar + "/u/", "?"}, {"/org/id"}},
      {"/payload/commits/*/url", {api + "/repos/", "/commits/", ""}, {repo, "/payload/commits/*/sha"}},
      {links + "/self/href", {api + "/repos/", "/pulls/", ""}, {repo, number}},
      {links + "/html/href", {web + "/", "/pull/", ""}, {repo, number}},
      {links + "/issue/href", {api + "/repos/", "/issues/", ""}, {repo, number}},
      {links + "/comments/href", {api + "/repos/", "/issues/", "/comments"}, {repo, number}},
      {links + "/review_comments/href", {api + "/repos/", "/pulls/", "/comments"}, {repo, number}},
      {links + "/review_comment/href", {api + "/repos/", "/pulls/comments{/number}"}, {repo}},
      {links + "/commits/href", {api + "/repos/", "/pulls/", "/commits"}, {repo, number}},
      {links + "/statuses/href", {api + "/repos/", "/statuses/", ""}, {repo, pr + "/head/sha"}},
  };
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

[[noreturn]] void not_a_string(std::string_view why) {
  throw InvalidValue("stored leaf text is not a JSON string (" + std::string(why) + ")");
}

unsigned read_u_escape(std::string_view t, std::size_t at) {
  if (at + 4 > t.size()) not_a_string("invalid \\uXXXX escape");
  unsigned v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    int d = hex_digit(t[at + k]);
    if (d < 0) not_a_string("invalid \\uXXXX escape");
    v = v * 16 + static_cast<unsigned>(d);
  }
  return v;
}

}  // namespace

const std::vector<Rule>& RULES() {
  static const std::vector<Rule> rules = build_rules();
  return rules;
}

void append_leaf_content(std::string& out, std::string_view leaf_text) {
  if (!leaf_text.empty() && leaf_text.front() == '"' && leaf_text.size() >= 2)
    append_compact_unescaped(out, leaf_text.substr(1, leaf_text.size() - 2));
  else
    out.append(leaf_text);
}

void append_stream_leaf_content(std::string& out, std::string_view t, bool& wide) {
  if (t.empty() || t.front() != '"') {
    out.append(t);
    return;
  }
  std::size_t i = 1;
  for (;;) {
    if (i >= t.size()) not_a_string("unterminated string");
    auto c = static_cast<unsigned char>(t[i]);
    if (c == '"') break;
    if (c < 0x20) not_a_string("control character in string");
    if (c != '\\') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (i + 1 >= t.size()) not_a_string("unterminated string");
    char e = t[i + 1];
    i += 2;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        unsigned v = read_u_escape(t, i);
        i += 4;
        if (v > 0xFF) {
          // A surrogate pair is one character; either way none has a byte.
          wide = true;
          if (v >= 0xD800 && v <= 0xDBFF && i + 6 <= t.size() && t[i] == '\\' && t[i + 1] == 'u') {
            unsigned lo = read_u_escape(t, i + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) i += 6;
          }
          out += '?';
        } else {
          out += static_cast<char>(v);
        }
        break;
      }
      default: not_a_string("invalid escape");
    }
  }
  for (std::size_t k = i + 1; k < t.size(); ++k) {
    char c = t[k];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') not_a_string("extra data");
  }
}

}  // namespace qel::ndjson
