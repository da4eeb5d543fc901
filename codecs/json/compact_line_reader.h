// The JSON line reader of the NDJSON shredders. It reads a line by the rules
// of Python's json module (RFC 8259 plus NaN, Infinity and -Infinity, space,
// tab, CR and LF as whitespace, no raw control characters in strings, a
// repeated member name keeps the last value) and answers whether the line is
// an object whose compact form reproduces it byte for byte. It builds no
// value: in compact form every token of the line is its own serialisation.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace qel::ndjson {

// Containers may nest this deep (the root object is level 1). Reading and
// shredding are iterative, so the bound is about memory, not the stack.
inline constexpr std::size_t MAX_LINE_DEPTH = 100000;

class CompactLineReader {
 public:
  // True when the line starts with "{", parses, and its compact form equals
  // it. False for malformed text and every other form. A line nested deeper
  // than MAX_LINE_DEPTH before any syntax error raises QELError.
  bool is_compact_object(std::string_view line);

  // After a true answer: the member or item count of every object and array
  // of the line, in the order their opening brackets appear.
  const std::vector<std::uint64_t>& container_sizes() const { return sizes_; }

 private:
  struct Frame {
    bool is_object;
    std::size_t size_index;  // into sizes_
    std::size_t first_key;   // into keys_
  };
  std::vector<std::uint64_t> sizes_;
  std::vector<Frame> stack_;
  std::vector<std::string_view> keys_;
};

}  // namespace qel::ndjson
