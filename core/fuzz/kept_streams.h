// What the fuzz targets of codecs with stream limits share: the streams as a
// container keeps them for the decoder, each cut at the end of what the
// decoder reads. The end is found as the container finds it, from prefixes of
// growing length (here a few bytes longer each time, so that every item the
// walk reads is also met cut short). A target checks that a decode of the
// kept streams gives what a decode of the whole streams gives.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/stream_limits.h"
#include "core/stream_map.h"

namespace qel::fuzzing {

// `bytes` cut at the end that `limit.reach` finds in it.
inline void cut_to_reach(std::string& bytes, const StreamLimit& limit) {
  if (!limit.reach) return;
  const std::unique_ptr<StreamReach> reach = limit.reach();
  const std::string_view all(bytes);
  std::optional<std::uint64_t> end;
  for (std::size_t shown = 0; !end && shown < all.size();) {
    shown = std::min(all.size(), shown + 1 + shown % 5);
    end = reach->end_in(all.substr(0, shown));
  }
  if (!end && all.empty()) end = reach->end_in(all);
  if (end && *end < bytes.size()) bytes.resize(static_cast<std::size_t>(*end));
}

// `streams` as kept for a decoder whose limits are `limits`: the capped
// streams first, then each step of derived limits from the kept streams of
// the steps before, as the container decodes them.
inline StreamMap kept_for_decoder(const StreamMap& streams, const StreamLimits& limits) {
  StreamMap kept = streams;
  for (auto& [name, bytes] : kept)
    if (const StreamLimit* limit = limits.fixed(name)) cut_to_reach(bytes, *limit);
  for (int step = 1; step <= limits.last_step(); ++step) {
    std::vector<std::pair<std::string, StreamLimit>> step_limits;
    for (const auto& [name, bytes] : kept) {
      const StreamLimits::Derived* rule = limits.derived(name);
      if (!rule || rule->step != step) continue;
      std::vector<const std::string*> sources;
      for (const std::string& source : rule->sources) sources.push_back(kept.find(source));
      step_limits.emplace_back(name, rule->limit(sources, [](std::string_view) { return std::nullopt; }));
    }
    for (auto& [name, limit] : step_limits) cut_to_reach(kept[name], limit);
  }
  return kept;
}

}  // namespace qel::fuzzing
