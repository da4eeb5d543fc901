// The whole-document JSON parser: one left-to-right pass that splits a
// document into a skeleton (every byte except scalar values, with a 0x00
// marker where each value stood), a column tape naming each marker's column,
// and one column of exact value tokens per path.
//
// It is a tokenizer, not a grammar check: it gives up only on the shapes that
// cannot be split this way, and never recurses (open containers live on a
// heap stack, paths are interned), so nesting depth costs no call stack.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

// The value tokens of one path, in document order, already joined with one
// line feed between neighbours (no token holds a line feed).
struct DocColumn {
  std::string chunk;
  std::uint64_t count = 0;
};

struct ParsedDocument {
  std::string skeleton;
  std::string colids;               // one varint column id per marker
  std::vector<DocColumn> columns;   // by column id, in order of first value
};

// Position just past the string that opens at s[i] (a double quote); raises
// InvalidValue "unterminated string" when the text ends first. A backslash
// skips the byte after it, whatever it is; nothing else is checked.
std::size_t _scan_string(std::string_view s, std::size_t i);

// The split of `text` (valid UTF-8, no 0x00 byte), or nothing when it is not
// one complete document of the accepted shape. Only memory exhaustion throws.
std::optional<ParsedDocument> _parse(std::string_view text);

}  // namespace qel
