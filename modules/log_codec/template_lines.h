// The template engine of the log-like line codecs (log, ssh).
//
// Each line becomes a template and the values cut out of it. The clock part
// (an optional month name, then digits and date/time punctuation holding a
// ':', at the start of the line or after a first word without digits, as in
// "Start-Date: 2024-...") keeps its numbers at fixed width, each coded as the difference
// from the same clock slot of the line before, so clock fields cost almost
// nothing. The rest is cut into words at spaces and punctuation; a word seen
// often enough in the chunk (at least twice, and on 10% of its lines) stays in
// the template, any other word (and any word with a digit) leaves it for a
// column. With wildcard patterns (ssh templates) the text a wildcard covers
// always leaves the template. A value's column is picked by the 8 template
// bytes before it, so the addresses after "from " or the packages after
// "configure " sit together whatever the line's template; a line's values
// past the 16th share one column of their template. Lines holding the bytes
// 0x01-0x04 are kept verbatim. A template is the clock part (literal bytes,
// 0x02 + width per number), 0x04, then the body (literal bytes, 0x03 per
// value). Everything decode needs travels in the streams:
//   meta      version 2, varint line count, trailing-newline byte
//   templates the template dictionary (varint length + bytes each)
//   tids      varint template id per line, 0 = verbatim
//   fields    varint column count, varint byte length of each column, the
//             columns (every value followed by a newline), then the zigzag
//             varint differences of the clock numbers (one stream, since
//             each stream costs a compressed frame of its own)
//   verbatim  varint length + bytes per verbatim line
// Streams that would be empty are left out.
#pragma once

#include <string>
#include <vector>

#include "core/codec.h"
#include "core/templated_lines.h"

namespace qel {

// Columns are numbered by first use; past this many they share the last.
inline constexpr std::size_t TEMPLATE_COLUMNS_MAX = 4096;

// A template with "<*>" wildcards, cut into the literal text around them
// (parts.size() == number of wildcards + 1).
struct WildcardPattern {
  std::vector<std::string> parts;
};

LinesResult encode_template_lines(const std::vector<std::string>& lines, bool trailing_nl,
                                  const std::vector<WildcardPattern>& patterns = {});

// QELError once the output would pass `output_limit` bytes.
std::string decode_template_lines(const StreamMap& streams, std::uint64_t output_limit = DECODE_OUTPUT_MAX);

}  // namespace qel
