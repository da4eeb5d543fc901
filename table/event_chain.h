// The table's history as a hash chain: every event records the chain value of
// the event before it ("prev", "genesis" for the first), and its own "chain"
// is the SHA-256 of its canonical JSON text (every member but "chain", keys
// sorted). Changing, dropping or reordering any event breaks every later link.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace qel::table {

inline constexpr const char* GENESIS = "genesis";

// The lower-case hexadecimal chain value of an event (its "chain" member, if
// present, takes no part).
std::string chain_of(const nlohmann::ordered_json& event);

// True when every event links to the one before it and carries its own chain
// value; an empty history is intact. Malformed events make it false.
bool chain_intact(const nlohmann::ordered_json& events);

// Whether the event records an append: its "kind" is the text "append". The
// history comes from a file, so an event whose kind is missing or not a text
// is simply not an append.
bool is_append_event(const nlohmann::ordered_json& event);

}  // namespace qel::table
