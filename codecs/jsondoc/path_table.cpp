// Interned JSON paths: (parent id, segment id) -> path id, in a flat
// linear-probing table kept at most half full.
#include "codecs/jsondoc/path_table.h"

namespace qel {
namespace {

// Mixes parent and segment into one hash. Callers keep only its low bits, using a power-of-two
// mask.
std::size_t mix(std::uint64_t parent, std::uint64_t segment) {
  std::uint64_t h = parent * 0x9E3779B97F4A7C15ULL ^ (segment + 0x632BE59BD9B4E019ULL);
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 29;
  return static_cast<std::size_t>(h);
}

}  // namespace

// "*" is interned first, so an array's element step and a member named "*" share one segment id.
// 64 is a power of two, which the & mask probing needs.
PathTable::PathTable() {
  star_segment_ = segment_id("*");
  slots_.assign(64, 0);
}

std::uint64_t PathTable::segment_id(std::string_view segment) {
  auto it = segments_.find(segment);
  if (it != segments_.end()) return it->second;
  const std::uint64_t id = segments_.size();
  segments_.emplace(std::string(segment), id);
  return id;
}

void PathTable::grow() {
  std::vector<Id> bigger(slots_.size() * 2, 0);
  const std::size_t mask = bigger.size() - 1;
  for (std::size_t k = 0; k < steps_.size(); ++k) {
    std::size_t h = mix(steps_[k].parent, steps_[k].segment) & mask;
    while (bigger[h] != 0) h = (h + 1) & mask;
    // A slot holds the step index + 1, which is the path id, because 0 marks an empty slot.
    bigger[h] = k + 1;
  }
  slots_.swap(bigger);
}

PathTable::Id PathTable::step(Id parent, std::uint64_t segment) {
  // Growing before the insert keeps the table at most half full, so probing always reaches an
  // empty slot. With 64 slots, 31 steps give (31 + 1) * 2 = 64 and no growth; 32 steps give 66,
  // and the table doubles to 128.
  if ((steps_.size() + 1) * 2 > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t h = mix(parent, segment) & mask;; h = (h + 1) & mask) {
    const Id id = slots_[h];
    if (id == 0) {
      steps_.push_back({parent, segment});
      slots_[h] = steps_.size();
      return steps_.size();
    }
    const Step& s = steps_[id - 1];
    if (s.parent == parent && s.segment == segment) return id;
  }
}

PathTable::Id PathTable::element(Id parent) { return step(parent, star_segment_); }

PathTable::Id PathTable::member(Id parent, std::string_view name) {
  Id path = parent;
  for (;;) {
    const std::size_t slash = name.find('/');
    // Each "/"-separated piece is one step: "a/b" steps "a" then "b". A trailing "/" adds an empty
    // segment, and an empty name is one empty segment.
    path = step(path, segment_id(name.substr(0, slash)));
    if (slash == std::string_view::npos) return path;
    name.remove_prefix(slash + 1);
  }
}

}  // namespace qel
