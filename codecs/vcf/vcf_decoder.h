// Rebuilding the text of one chunk from the vcf codec's streams: verbatim
// lines in their places, variant lines from the column streams and the sparse
// genotype records.
#pragma once

#include <cstdint>
#include <string>

#include "core/codec.h"
#include "core/stream_map.h"

namespace qel::vcf {

// Untrusted streams are safe: a missing stream raises KeyLookup, streams too
// short for what the meta announces raise IndexLookup (as do vocabulary ids
// and sample indexes out of range), and output beyond `output_limit` bytes or
// a POS sum beyond 64 bits raises QELError. Returns all bytes or throws.
std::string decode_chunk(const StreamMap& streams, std::uint64_t output_limit = DECODE_OUTPUT_MAX);

}  // namespace qel::vcf
