// How far a decoder lets its streams expand before it has looked at them. A
// container's header streams (a version and counts, an index, a flag per
// line, a manifest) are small by construction, so their decoding is bounded
// far below the back-end's 16 GiB: a few hostile bytes that would expand to
// gigabytes are refused after their ceiling, in bounded memory, instead of
// being held whole and refused afterwards.
//
// A limit is fixed (SMALL_STREAM_CEILING, or tighter once the stream's own
// first bytes, its version and counts, have been read), or follows from
// streams decoded before it (an index from the counts in "meta", the lines a
// column holds from the flags). A limit may also say how far its decoder
// reads the stream (stream_reach.h): the bytes after that point are surplus,
// decoded only to be held to the ceiling and never kept. Streams a codec does
// not name keep the back-end's ceiling: they hold the data, and real large
// data must keep decoding.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/stream_reach.h"

namespace qel {

// The ceiling of a small stream whose format gives no tighter one.
inline constexpr std::uint64_t SMALL_STREAM_CEILING = 64ULL << 20;  // 64 MiB

// The ceiling of a data stream: none of the codec's own, only the back-end's.
inline constexpr std::uint64_t DATA_STREAM_CEILING = UINT64_MAX;

// Bytes a stream needs at most to show its version and counts.
inline constexpr std::size_t STREAM_HEAD_BYTES = 64;

struct StreamLimit {
  StreamLimit() = default;
  explicit StreamLimit(std::uint64_t ceiling, std::function<std::uint64_t(std::string_view)> check_head = nullptr,
                       ReachOf reach = nullptr)
      : ceiling(ceiling), check_head(std::move(check_head)), reach(std::move(reach)) {}

  std::uint64_t ceiling = SMALL_STREAM_CEILING;
  // Reads the stream's first STREAM_HEAD_BYTES bytes (or the whole stream
  // when it is shorter) before the rest is decoded: refuses a version or a
  // count it does not accept with QELError, else answers the most bytes the
  // whole stream can hold given them. Optional.
  std::function<std::uint64_t(std::string_view head)> check_head;
  // Where the bytes that the decoder reads end. Optional: without it the
  // decoder reads the whole stream. The bytes past the end still count
  // against the ceiling (which covers the whole stream), but are not kept.
  ReachOf reach;
};

// A small stream whose decoder reads its first `count` bytes (a flag per
// line): those are kept, and at most a small stream's ceiling of surplus may
// follow them.
inline StreamLimit read_first_bytes(std::uint64_t count) {
  const std::uint64_t ceiling = count > UINT64_MAX - SMALL_STREAM_CEILING ? UINT64_MAX : count + SMALL_STREAM_CEILING;
  return StreamLimit{ceiling, nullptr, reach_bytes(count)};
}

// The decoded length of a stream stored without entropy coding (its payload
// length), nullopt for a stream that is absent or coded. Stored lengths are
// real bytes of the file, so counts can be checked against them before
// anything is expanded.
using StoredLength = std::function<std::optional<std::uint64_t>(std::string_view name)>;

// The ceiling of a stream, computed from the decoded bytes of the stream it
// depends on.
using CeilingFrom = std::function<std::uint64_t(std::string_view source, const StoredLength& stored_length)>;

// The limit of a stream, computed from the decoded bytes of the streams it
// depends on (as kept: without their surplus), in the order named; a null
// entry for a stream the table does not hold.
using LimitFrom =
    std::function<StreamLimit(const std::vector<const std::string*>& sources, const StoredLength& stored_length)>;

class StreamLimits {
 public:
  struct Derived {
    std::vector<std::string> sources;
    LimitFrom limit;
    // 1 for a limit that follows from capped streams (or from none), one
    // more than its deepest source's otherwise: the streams of one step
    // decode after those of the steps before.
    int step = 1;
  };

  // `name` decodes to at most `limit.ceiling` bytes (and passes its head check).
  StreamLimits& cap(std::string name, StreamLimit limit = {}) {
    fixed_.emplace_back(std::move(name), std::move(limit));
    return *this;
  }
  // `name`'s ceiling follows from `source`, which must be capped itself and
  // is decoded before it; when `source` is absent, `name` keeps the fixed
  // small ceiling.
  StreamLimits& cap_by(std::string name, std::string source, CeilingFrom ceiling) {
    return limit_by(
        std::move(name), {std::move(source)},
        [ceiling = std::move(ceiling)](const std::vector<const std::string*>& sources,
                                       const StoredLength& stored_length) {
          return sources[0] ? StreamLimit{ceiling(*sources[0], stored_length), nullptr, nullptr} : StreamLimit{};
        });
  }
  // `name`'s limit follows from `sources`, each capped or limited by an
  // earlier call, which are decoded before it. With no sources, `name` is
  // decoded after the capped streams with the limit that `limit` gives.
  StreamLimits& limit_by(std::string name, std::vector<std::string> sources, LimitFrom limit) {
    int step = 1;
    for (const std::string& source : sources)
      if (const Derived* d = derived(source)) step = std::max(step, d->step + 1);
    derived_.emplace_back(std::move(name), Derived{std::move(sources), std::move(limit), step});
    return *this;
  }

  const StreamLimit* fixed(std::string_view name) const {
    for (const auto& [n, limit] : fixed_)
      if (n == name) return &limit;
    return nullptr;
  }
  const Derived* derived(std::string_view name) const {
    for (const auto& [n, d] : derived_)
      if (n == name) return &d;
    return nullptr;
  }
  bool limits(std::string_view name) const { return fixed(name) || derived(name); }
  bool empty() const { return fixed_.empty() && derived_.empty(); }
  // The deepest step of the derived limits; 0 without any.
  int last_step() const {
    int last = 0;
    for (const auto& entry : derived_) last = std::max(last, entry.second.step);
    return last;
  }

 private:
  std::vector<std::pair<std::string, StreamLimit>> fixed_;
  std::vector<std::pair<std::string, Derived>> derived_;
};

}  // namespace qel
