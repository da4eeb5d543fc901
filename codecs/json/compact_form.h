// The compact JSON text form that decides which NDJSON lines are shredded:
// separators "," and ":", no whitespace, characters at or above 127 written as
// themselves, only control characters escaped, Python-style shortest floats.
#pragma once

#include <string>
#include <string_view>

namespace qel::ndjson {

// A string literal in compact form (with its quotes). `text` is taken byte by
// byte: bytes of 0x80 and above pass through unchanged.
std::string cdump_string(std::string_view text);

// A floating-point number in compact form: 1.0, 1e-05, 1e+16, -0.0, NaN,
// Infinity, -Infinity.
std::string cdump_float(double value);

}  // namespace qel::ndjson
