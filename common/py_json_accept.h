// Whether a text is one JSON value by the rules of Python's json.loads: the
// grammar of RFC 8259 plus the number tokens NaN, Infinity and -Infinity,
// surrounding whitespace of space, tab, LF and CR only, no control characters
// inside strings. It only answers yes or no and builds nothing.
#pragma once

#include <string_view>

namespace qel::py {

// Iterative, so any depth of nesting costs no stack; linear in the text.
bool json_loads_accepts(std::u32string_view text);

}  // namespace qel::py
