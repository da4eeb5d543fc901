// Backslash escapes in a --delim value, resolved the way a string literal
// resolves them (\t, \\, \x1f, octal, \u/\U, \N{NAME}), every other byte
// standing for the character of that code.
#pragma once

#include <string>

namespace qel::cli {

// Returns the delimiter as qel's codecs take text: one byte per character for
// codes up to 0xFF (so a typed "é" becomes the two characters C3 and A9), and
// UTF-8 for higher codes. An escape that cannot be completed raises
// TextDecodingError.
std::string decode_delimiter_escapes(const std::string& typed);

}  // namespace qel::cli
