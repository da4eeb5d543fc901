// Rebuilds NDJSON text from the shredders' streams alone: the tape's token
// kinds give the punctuation, key and leaf texts are copied as stored, derived
// leaves are rebuilt from the rule table carried in the "rules" stream.
//
// Streams are untrusted: every read is bounds-checked (IndexLookup past an
// end or table, KeyLookup for a missing stream, InvalidValue for a stored
// string leaf that is no JSON string), no allocation is sized by a count the
// bytes cannot back, nesting is walked with a heap stack, and the output is
// capped at 16 GiB (QELError). A literal or blob length running past its
// stream takes what remains, and surplus data is ignored.
#pragma once

#include <string>
#include <string_view>

#include "core/stream_map.h"

namespace qel::ndjson {

struct TapeDialect {
  // Kind byte 3 is a derived leaf and a "rules" stream is read; otherwise 3 is
  // an array, like every kind byte other than 0 and 1.
  bool derived_tokens = true;
  // Called on the key vocabulary, the verbatim stream and each column blob
  // before use (strict text decoding); null for latin-1, where any byte goes.
  void (*check_text)(std::string_view) = nullptr;
};

std::string decode_tape_streams(const StreamMap& streams, const TapeDialect& dialect);

// The absolute limit of one decode's output.
inline constexpr std::uint64_t MAX_DECODED_BYTES = 17179869184ULL;

}  // namespace qel::ndjson
