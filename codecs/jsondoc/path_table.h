// Interned JSON paths for the document parser: a path is an id naming its
// parent path and one step, so deep nesting costs one small node per level
// instead of one ever longer text per level.
//
// Paths keep text semantics: the path text is "/" + step for each step, and a
// member name is split at "/" into several steps, so two paths are the same id
// exactly when their texts are equal ("/a/b" reached through member "a/b" or
// through members "a" then "b"; an array element and a member named "*").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qel {

class PathTable {
 public:
  using Id = std::uint64_t;
  static constexpr Id kRoot = 0;

  PathTable();

  // Number of paths interned so far (ids are 0 .. count()-1).
  std::uint64_t count() const { return steps_.size() + 1; }

  // The path of an array's elements: parent + "/*".
  Id element(Id parent);

  // The path of a member: parent + "/" + name, where `name` is the member's
  // decoded name in UTF-8 (lone surrogates in their three-byte form).
  Id member(Id parent, std::string_view name);

 private:
  struct Step {
    Id parent;
    std::uint64_t segment;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  std::uint64_t segment_id(std::string_view segment);
  Id step(Id parent, std::uint64_t segment);
  void grow();

  std::unordered_map<std::string, std::uint64_t, TextHash, std::equal_to<>> segments_;
  std::uint64_t star_segment_;
  // Path id p > 0 is steps_[p - 1]. `slots_` is an open-addressing index over
  // steps_ (0 = empty), flat so that millions of paths cost two vectors, not
  // millions of allocations.
  std::vector<Step> steps_;
  std::vector<Id> slots_;
};

}  // namespace qel
