// Fuzz target for reading an append-only table: the input after its first
// byte is the table's manifest.json. With an odd first byte the manifest's
// events are first linked again ("prev" and "chain" recomputed in order), so
// that changes to their other members still pass the chain and reach the
// checks behind it. Opening the table, reading its manifest and checking
// its history must give an answer or a qel error, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/json_read.h"
#include "common/json_text.h"
#include "modules/qel_table/appendable_table.h"
#include "modules/qel_table/event_chain.h"

namespace {

// The manifest text with every event object chained to the one before it.
std::string relinked(std::string_view text) {
  nlohmann::ordered_json manifest = qel::parse_json(text);
  if (!manifest.is_object() || !manifest.contains("events") || !manifest["events"].is_array()) return std::string(text);
  std::string head = qel::table::GENESIS;
  for (auto& event : manifest["events"]) {
    if (!event.is_object()) continue;
    event["prev"] = head;
    event["chain"] = qel::table::chain_of(event);
    head = event["chain"].get<std::string>();
  }
  return qel::json_text(manifest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const qel::TempDir table("qel-fuzz-");
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string manifest_text(rest);
  if (data[0] % 2 == 1) {
    try {
      manifest_text = relinked(rest);
    } catch (const qel::Error&) {
      return 0;  // not JSON: the even inputs cover that
    }
  }
  qel::write_file_atomic(table.path() + "/" + qel::table::MANIFEST_NAME, manifest_text);
  try {
    const qel::table::AppendableTable t(table.path());
    const nlohmann::ordered_json manifest = t.manifest();
    const bool intact = t.verify_chain();
    if (intact && manifest.contains("events") && !qel::table::chain_intact(manifest["events"])) std::abort();
  } catch (const qel::Error&) {
  }
  return 0;
}
