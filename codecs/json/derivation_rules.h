// The built-in derivation rules of the json codec: a leaf at a rule's target
// path that equals the rule's literal parts interleaved with the latest
// contents of its source columns is stored as a two-byte rule reference.
//
// The three origins that begin the URL rules (no trailing "/"):
//   event API origin  https://api.events.example
//   avatar origin     https://avatars.events.example
//   web origin        https://events.example
// Decoding never depends on them: the rule table travels in every chunk.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qel::ndjson {

inline constexpr std::string_view EVENT_API_ORIGIN = "https://api.events.example";
inline constexpr std::string_view AVATAR_ORIGIN = "https://avatars.events.example";
inline constexpr std::string_view WEB_ORIGIN = "https://events.example";

struct Rule {
  std::string target;
  std::vector<std::string> literals;  // always one more than sources
  std::vector<std::string> sources;
};

// The 15 rules; a rule's id is its position.
const std::vector<Rule>& RULES();

// The content of a leaf text that the encoder wrote: a string literal's value
// (compact escapes undone), any other leaf text unchanged. Appended to `out`.
void append_leaf_content(std::string& out, std::string_view leaf_text);

// The same for a leaf text read from an untrusted stream: the text must be
// one JSON string (optionally followed by JSON whitespace) when it begins
// with a double quote, else InvalidValue. `wide` turns true when the value
// holds a character above U+00FF, which has no latin-1 byte.
void append_stream_leaf_content(std::string& out, std::string_view leaf_text, bool& wide);

// The "rules" stream: the rule table with each source path's column id, as
// `column_of(path)` reports it (0 for a path without a column).
template <class ColumnOf>
std::string rules_stream(ColumnOf column_of);

}  // namespace qel::ndjson

#include "core/varint.h"

namespace qel::ndjson {

template <class ColumnOf>
std::string rules_stream(ColumnOf column_of) {
  std::string out;
  append_varint(out, RULES().size());
  for (const Rule& rule : RULES()) {
    append_varint(out, rule.literals.size());
    for (const std::string& lit : rule.literals) {
      append_varint(out, lit.size());
      out += lit;
    }
    append_varint(out, rule.sources.size());
    for (const std::string& src : rule.sources) append_varint(out, column_of(src));
  }
  return out;
}

}  // namespace qel::ndjson
