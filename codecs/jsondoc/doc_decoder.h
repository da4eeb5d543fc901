// The jsondoc decoder: raw mode gives back the "raw" stream; doc mode walks
// the skeleton and splices each column's next value in at every 0x00 marker.
// It needs no JSON parser and looks at no path.
#pragma once

#include <string>

#include "core/stream_limits.h"
#include "core/stream_map.h"

namespace qel {

// The original bytes. Malformed streams (a missing stream, a truncated
// varint, a column id out of range, a marker past the last value of its
// column, a chunk that is not UTF-8) raise QELError; nothing is returned.
std::string decode_document(const StreamMap& streams);

// How far the decoder reads each stream, so that what follows is ignored
// without being held: "meta" is its one mode byte, small; "colids" one varint
// per marker of the skeleton, "value_index" its count and lengths, "values"
// the chunks those lengths cover.
StreamLimits doc_stream_limits();

}  // namespace qel
