// The stream table that every container body is built from (count, then per
// stream: name, back-end id, payload), and the two sniffing helpers that read
// only a file's first five bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/memory_budget.h"
#include "container/constants.h"
#include "core/stream_limits.h"
#include "core/stream_map.h"

namespace qel {

// Length of a stream's bytes and of its coded payload.
struct PackedSize {
  std::uint64_t raw = 0;
  std::uint64_t packed = 0;
};
using PackSizes = std::vector<std::pair<std::string, PackedSize>>;

struct PackResult {
  std::string body;  // the complete stream table
  PackSizes sizes;   // per stream, in table order
};

// Writes the table in the mapping's order. Streams named in `stored` are
// packed with B_STORED whatever `backend` says; names that are not streams
// are ignored. A back-end id outside 0..255 is refused with InvalidValue.
// The streams are coded side by side on the shared task pool (each in one
// back-end call, so the bytes never depend on the thread count), admitted by
// their estimated memory against `budget`, else the run's ambient budget,
// else a budget of pack's own sized from the streams. A failure raises the error of
// the first failing stream in table order. `coded`, when given, is called
// with each stream's length once that stream is coded (on the thread that
// coded it), for a progress line.
PackResult pack(const StreamMap& streams, int preset = 9, int backend = B_XZ,
                const std::set<std::string>& stored = {}, MemoryBudget* budget = nullptr,
                const std::function<void(std::uint64_t)>& coded = {});

// One entry of a stream table as it is stored: its payload not yet decoded.
struct CodedStream {
  std::string_view name;
  int backend = B_XZ;
  std::string_view payload;
};

// The entries of the table at `pos`, in table order, with nothing decoded.
// Damaged tables raise QELError ("stream count exceeds input size", "stream
// name out of range", "truncated stream header", "stream body out of range"),
// a varint running past the end IndexLookup, a name that is not UTF-8
// TextDecodingError. Bytes after the last entry are not examined.
std::vector<CodedStream> read_stream_table(std::string_view blob, std::size_t pos = 0);

// The decoded bytes of each entry, in the entries' order; a stream whose limit
// says how far its decoder reads keeps only the bytes before that point. The
// streams that `limits` names are decoded first, each within its limit (those
// whose limit follows from other streams after those, step by step), so a
// small stream that fails its check is refused before the streams that no
// limit names are expanded; the rest are then decoded with the back-end's
// ceiling. Within each step the streams decode side by side on the shared
// task pool and the error raised is the first entry's in table order.
// `outside_lengths` gives the lengths of stored streams left out of `table`
// (a reader that never fetches the blocks payload whole).
std::vector<std::string> decode_streams(const std::vector<CodedStream>& table, const StreamLimits& limits = {},
                                        const StoredLength& outside_lengths = nullptr);

// Reads the table at `pos` and decodes every payload, the small streams that
// `limits` names within their limits first (see decode_streams); without
// limits every payload decodes side by side, errors as a serial reader meets
// them. Errors of a damaged table as read_stream_table's, raised after the
// errors of the payloads before the damage. A name seen twice keeps its first
// place and the later entry's bytes.
StreamMap unpack(std::string_view blob, std::size_t pos = 0, const StreamLimits& limits = {});

// Byte 4 of a file that starts with MAGIC or MAGIC_STREAM; absent for a
// shorter file or another magic. A file that cannot be opened or read raises
// its OSError: that says nothing of what the file holds.
std::optional<int> qel_codec_id(const std::string& path);

// True for the containers the query readers open: qcolumnar and qjson.
bool is_queryable_qel(const std::string& path);

}  // namespace qel
