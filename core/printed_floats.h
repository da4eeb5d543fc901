// Single-precision floats as programs print them at a fixed number of
// decimals ("1438.359985" is the float nearest 1438.36 printed with 6): the
// digits past a float's precision carry no information, so a column of them
// is stored as the shortest decimals naming the same floats and printed
// back exactly. Values are decimals of at most 18 digits: `value` holds all
// digits, `scale` how many follow the '.'.
#pragma once

#include <cstdint>
#include <string_view>

namespace qel {

// A decimal of at most 18 digits from its text ("-1438.36"); false for
// anything else.
bool parse_decimal(std::string_view text, std::int64_t& value, std::uint8_t& scale);

// The float that `value` at `scale` names, printed back at `printed`
// decimals, as a value at that scale; false when it does not fit.
bool float32_printed(std::int64_t value, std::uint8_t scale, std::uint8_t printed, std::int64_t& out);

// The shortest decimal naming the same float as `value` at `scale`.
bool float32_shortest(std::int64_t value, std::uint8_t scale, std::int64_t& out, std::uint8_t& out_scale);

}  // namespace qel
