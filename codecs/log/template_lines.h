// The template engine of the log-like line codecs (log, ssh).
//
// Each line becomes a template and the values cut out of it. The first
// date-and-time run of a line (digits, month names and date/time
// punctuation holding a time of day, wherever it sits: "Jun  5 01:31:41",
// "2024-01-02T03:04:05.123Z", "[10/Oct/2000:13:55:36 -0700]") gives each of
// its numbers to a clock column of its own (the first number of every line's
// clock in one, the second in the next, ...), where typed columns code them
// as differences, so clocks cost almost nothing. The rest is cut into words
// at spaces and punctuation; a double-quoted text without spaces or with
// three or more (a referrer, a user agent) counts as one word. A word seen
// often enough in the chunk (at least twice, and on one line in 30) stays in
// the template, any other word (and any word with a digit, short names
// such as "amd64" or "ssh2" aside) leaves it for a value column. With wildcard patterns (ssh templates) the text a wildcard
// covers always leaves the template. A value's column is picked by the 32
// template bytes before it, so the addresses after "from " sit together
// whatever the line's template, or, when a quick trial finds it smaller, by
// none (a line's values side by side, for logs that name the same package
// on lines of many shapes); a line's values past the 16th share one column
// of their template. A line whose template fewer than four lines of the
// chunk share keeps only its header as a template when four lines share that:
// the text up to the first ": " past its clock and a word (a syslog line's
// clock, host and program[pid]), the rest of the line one value. When one
// line in eight or more is of a rare shape, the chunk is also coded with
// every line that shares its header taking it (a boot log, whose messages
// are mostly one of a kind, then needs a few templates instead of many),
// and a quick trial keeps the smaller. Lines
// holding the bytes 0x01-0x04, and lines of rare shape without a shared
// header, are kept verbatim. A template is literal bytes, 0x02 per clock
// number and 0x03 per value.
//
// Everything travels in one stream, "lines" (every stream costs a compressed
// frame of its own, and the back-end's window spans the parts anyway): a
// stream blob (core/stream_blob.h) of
//   meta, templates, tids   the line frame (core/templated_lines.h)
//   verbatim                the verbatim lines, a newline after each
//   c*                      the clock columns (core/typed_columns.h, prefix "c")
//   v* or values            the value columns: typed (prefix "v"), or plain
//                           text when a quick trial finds that smaller (values
//                           repeating across columns): varint column count,
//                           varint byte length of each, then the columns, a
//                           newline after each value
//   context                 one byte, how many template bytes pick a value's
//                           column when not 32
// Parts that would be empty are left out.
#pragma once

#include <string>
#include <vector>

#include "core/codec.h"
#include "core/templated_lines.h"

namespace qel {

inline constexpr const char* TEMPLATE_LINES_STREAM = "lines";

// Columns are numbered by first use; past this many they share the last.
inline constexpr std::size_t TEMPLATE_COLUMNS_MAX = 4096;

// A template with "<*>" wildcards, cut into the literal text around them
// (parts.size() == number of wildcards + 1).
struct WildcardPattern {
  std::vector<std::string> parts;
};

LinesResult encode_template_lines(const std::vector<std::string>& lines, bool trailing_nl,
                                  const std::vector<WildcardPattern>& patterns = {});

// The streams carried in the "lines" stream (QELError when it is not a
// well-formed blob of them).
StreamMap template_parts(const StreamMap& streams);

// QELError once the output would pass `output_limit` bytes.
std::string decode_template_lines(const StreamMap& streams, std::uint64_t output_limit = DECODE_OUTPUT_MAX);

}  // namespace qel
