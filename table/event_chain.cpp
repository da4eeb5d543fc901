/*
 * Computes and checks the table's hash-chained history. chain_of hashes an event's sorted-key JSON
 * text without its own chain value. chain_intact walks the events from the genesis value,
 * requiring each prev to equal the running head and each chain to equal its recomputed hash.
 */
#include "table/event_chain.h"

#include "common/json_text.h"
#include "common/printed_forms.h"
#include "container/sha256.h"

namespace qel::table {

std::string chain_of(const nlohmann::ordered_json& event) {
  // Works on a copy, so the caller's event keeps its chain member.
  nlohmann::ordered_json body = event;
  body.erase("chain");
  JsonStyle canonical;
  canonical.sort_keys = true;
  return to_hex(sha256(json_text(body, canonical)));
}

bool chain_intact(const nlohmann::ordered_json& events) {
  if (!events.is_array()) return false;
  std::string head = GENESIS;
  for (const auto& event : events) {
    if (!event.is_object()) return false;
    auto prev = event.find("prev");
    auto chain = event.find("chain");
    if (prev == event.end() || chain == event.end() || !prev->is_string() || !chain->is_string()) return false;
    if (prev->get<std::string>() != head || chain->get<std::string>() != chain_of(event)) return false;
    head = chain->get<std::string>();
  }
  return true;
}

bool is_append_event(const nlohmann::ordered_json& event) {
  if (!event.is_object()) return false;
  const auto kind = event.find("kind");
  return kind != event.end() && *kind == "append";
}

}  // namespace qel::table
