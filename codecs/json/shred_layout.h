// The per-line loop shared by both NDJSON shredders (compact object lines are
// shredded, every other line kept verbatim) and the byte layout of the
// streams they have in common: meta, flags, tape, keyvocab, value_index,
// values and verbatim.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/json/compact_line_reader.h"
#include "codecs/json/path_shredder.h"
#include "core/codec.h"
#include "core/stream_limits.h"

namespace qel::ndjson {

struct ShredBatch {
  std::uint64_t lines = 0;
  std::uint64_t structured = 0;
  std::string flags;  // 1 shredded, 0 verbatim, one byte a line
  std::string tape;
  std::vector<std::string_view> verbatim;  // views into the caller's lines
};

// Shreds or keeps each line. A line nested too deep raises QELError naming
// its line number (counted from 1).
void shred_lines(const std::vector<std::string_view>& lines, PathShredder& shredder, ShredBatch& batch);

// Varint line count, then 1 when the text ended with LF, else 0.
std::string meta_stream(std::uint64_t lines, bool trailing_nl);

// How far the decoder reads each stream, so that what follows is ignored
// without being held: "meta" is its varint and one byte; "flags" one byte per
// line that "meta" counts, with at most a small stream's ceiling of surplus;
// "tape" the tokens of the shredded lines, "verbatim" the texts of the
// verbatim lines, "value_index" its count and lengths, "values" the blobs
// those lengths cover, "rules" (with `derived_tokens`) the rule table.
StreamLimits shred_stream_limits(bool derived_tokens);

// Texts joined with single LFs.
std::string join_lf(const std::vector<std::string>& texts);
std::string join_lf(const std::vector<std::string_view>& texts);

// "value_index" (column count, then each blob's length) and "values" (the
// blobs with one 0x00 between consecutive ones).
void value_streams(const PathShredder& shredder, std::string& value_index, std::string& values);

// The streams and stats both shredders write for a shredded `batch`, in their
// stored order: meta, flags, tape, keyvocab, "rules" when given (the derive
// codec's), value_index, values, verbatim. Takes the batch's flags and tape.
void put_shred_output(ShredBatch& batch, const PathShredder& shredder, bool trailing_nl,
                      std::optional<std::string> rules, StreamMap& streams, Stats& stats);

}  // namespace qel::ndjson
