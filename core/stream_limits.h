// How far a decoder lets its small streams expand before it has looked at
// them. A container's header streams (a version and counts, an index, a flag
// per line, a manifest) are small by construction, so their decoding is
// bounded far below the back-end's 16 GiB: a few hostile bytes that would
// expand to gigabytes are refused after their ceiling, in bounded memory,
// instead of being held whole and refused afterwards.
//
// A limit is fixed (SMALL_STREAM_CEILING, or tighter once the stream's own
// first bytes, its version and counts, have been read), or follows from
// another stream decoded first (an index from the counts in "meta"). Streams
// a codec does not name keep the back-end's ceiling: they hold the data, and
// real large data must keep decoding.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel {

// The ceiling of a small stream whose format gives no tighter one.
inline constexpr std::uint64_t SMALL_STREAM_CEILING = 64ULL << 20;  // 64 MiB

// Bytes a stream needs at most to show its version and counts.
inline constexpr std::size_t STREAM_HEAD_BYTES = 64;

struct StreamLimit {
  std::uint64_t ceiling = SMALL_STREAM_CEILING;
  // Reads the stream's first STREAM_HEAD_BYTES bytes (or the whole stream
  // when it is shorter) before the rest is decoded: refuses a version or a
  // count it does not accept with QELError, else answers the most bytes the
  // whole stream can hold given them. Optional.
  std::function<std::uint64_t(std::string_view head)> check_head;
};

// The decoded length of a stream stored without entropy coding (its payload
// length), nullopt for a stream that is absent or coded. Stored lengths are
// real bytes of the file, so counts can be checked against them before
// anything is expanded.
using StoredLength = std::function<std::optional<std::uint64_t>(std::string_view name)>;

// The ceiling of a stream, computed from the decoded bytes of the stream it
// depends on.
using CeilingFrom = std::function<std::uint64_t(std::string_view source, const StoredLength& stored_length)>;

class StreamLimits {
 public:
  struct Derived {
    std::string source;
    CeilingFrom ceiling;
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
    derived_.emplace_back(std::move(name), Derived{std::move(source), std::move(ceiling)});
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

 private:
  std::vector<std::pair<std::string, StreamLimit>> fixed_;
  std::vector<std::pair<std::string, Derived>> derived_;
};

}  // namespace qel
