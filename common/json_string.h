// The one decoder of JSON string tokens (RFC 8259 escapes), for every reader
// of JSON text: strict when the token comes from outside and must be one
// well-formed string, lenient when it was checked once already and is only
// read again. \u escapes become UTF-8, or Latin-1 bytes for the codecs that
// hold text one byte a character. In every form a surrogate pair is one
// character and a lone surrogate escape is kept as its own code point (its
// three-byte form in UTF-8). Bytes outside escapes are copied as they are:
// checking that they form UTF-8 is the caller's matter.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qel {

enum class JsonCharset {
  utf8,    // every \u escape as UTF-8
  latin1,  // up to U+00FF as that byte; above it '?', and `wide` is set
};

struct JsonStringRead {
  std::size_t end = 0;          // one past the closing quote
  const char* fault = nullptr;  // why the text is no JSON string; null when it is one
  bool wide = false;            // latin1: a character above U+00FF was written as '?'
};

// Strict: `text` begins at the opening quote; decoding stops after the
// closing quote (what follows is the caller's). The decoded text is appended
// to `out`. Faults: "unterminated string", "control character in string",
// "invalid escape", "invalid \uXXXX escape" (including the second half of a
// pair that is not four hex digits).
JsonStringRead read_json_string(std::string_view text, JsonCharset charset, std::string& out);

// The same strict reading without the text: where the string ends, or its
// fault (for scanners that only delimit tokens).
JsonStringRead scan_json_string(std::string_view text);

// Strict, for a whole token: true when `token` is exactly one JSON string,
// `out` then holding its UTF-8 text; false (and `out` unspecified) otherwise.
bool decode_json_string(std::string_view token, std::string& out);

// Lenient, for a token that was checked once already and is read again (for
// instance from a stored stream): never fails. The first and last bytes are
// taken as the quotes; an escape that damage has cut or spoilt is kept as
// text (the backslash dropped, a lone final backslash kept).
std::string decode_json_string_lenient(std::string_view token);

}  // namespace qel
