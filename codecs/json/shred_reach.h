// How far the json decoder reads its token tape and its rule table, so the
// container keeps no bytes after them: the tape walk of the decoder without
// its output, and the rule table's fields without their texts.
#pragma once

#include <cstdint>

#include "core/stream_reach.h"

namespace qel::ndjson {

// The tokens of `values` values, one per shredded line. With
// `derived_tokens`, kind 3 is a derived leaf (a rule id); otherwise, like
// every kind but 0 and 1, an array.
ReachOf reach_tape(std::uint64_t values, bool derived_tokens);

// The rule count, then each rule: its literal parts (a length and that many
// bytes each) and its source column ids.
ReachOf reach_rules();

}  // namespace qel::ndjson
