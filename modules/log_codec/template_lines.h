// The template engine of the log-like line codecs (log, ssh).
//
// Each line becomes a template and its variables: every run of up to 18
// digits is cut out as a number, and with wildcard patterns (ssh templates)
// the text a wildcard covers is cut out as a word. The leading timestamp-like
// part of a line (an optional month name, then digits and date/time
// punctuation) keeps its numbers at fixed width and codes each as the
// difference from the same slot of the line before, so clock fields cost
// almost nothing; later numbers are stored as plain varints. Templates are
// numbered by first use. Lines holding the marker bytes 0x01-0x03 are kept
// verbatim. Everything decode needs travels in the streams:
//   meta      version 1, varint line count, trailing-newline byte
//   templates the template dictionary (varint length + bytes each)
//   tids      varint template id per line, 0 = verbatim
//   ts        zigzag varint differences of the timestamp numbers
//   nums      varint values of the other numbers
//   words     wildcard texts, each followed by a newline
//   verbatim  varint length + bytes per verbatim line
// Streams that would be empty are left out.
#pragma once

#include <string>
#include <vector>

#include "core/codec.h"
#include "core/templated_lines.h"

namespace qel {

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
