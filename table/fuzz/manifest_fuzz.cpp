// Fuzz target for an append-only table: the input after its first byte is
// the table's manifest.json (empty: no manifest). The first byte says what
// is done with it:
//   bit 0   the manifest's events are first linked again ("prev" and "chain"
//           recomputed in order), so that changes to their other members
//           still pass the chain and reach the checks behind it;
//   bit 1   one row is appended, into a folder that holds a file of the
//           recorded size for every segment record and, when bits 2-4 are
//           not 0, one more unlisted segment of that id;
// and otherwise the table is only opened, its manifest read and its history
// checked. Everything must give an answer or a qel error, never a crash, and
// an append must never change or remove a file that was there before it
// (the manifest aside, which it replaces).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/json_read.h"
#include "common/json_text.h"
#include "table/appendable_table.h"
#include "table/event_chain.h"
#include "table/manifest_fit.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// The manifest text with every event object chained to the one before it.
std::string relinked(std::string_view text) {
  json manifest = qel::parse_json(text);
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

// A file of `bytes` bytes for every segment record that names its file by
// its id, as a table that holds those segments would have.
void place_listed_segments(const std::string& dir, const std::string& manifest_text) {
  json manifest;
  try {
    manifest = qel::parse_json(manifest_text);
  } catch (const qel::Error&) {
    return;
  }
  if (!manifest.is_object() || !manifest.contains("segments") || !manifest["segments"].is_array()) return;
  for (const json& record : manifest["segments"]) {
    if (!record.is_object() || !record.contains("id") || !record["id"].is_number_unsigned()) continue;
    const std::uint64_t id = record["id"].get<std::uint64_t>();
    const std::uint64_t bytes = record.contains("bytes") && record["bytes"].is_number_unsigned()
                                    ? record["bytes"].get<std::uint64_t>()
                                    : 0;
    if (id > 999999 || bytes > (1 << 16)) continue;
    qel::write_file_atomic(dir + "/" + qel::table::segment_name(static_cast<std::int64_t>(id)),
                           std::string(static_cast<std::size_t>(bytes), 's'));
  }
}

std::map<std::string, std::string> files_under(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) files[entry.path().string()] = qel::read_file(entry.path().string());
  return files;
}

void append_one_row(const std::string& dir, const std::string& manifest_path) {
  static const qel::TempFile batch(".csv");
  static const bool written = (qel::write_file_atomic(batch.path(), "7,new row\n"), true);
  (void)written;
  const auto before = files_under(dir);
  try {
    qel::table::AppendableTable(dir, std::nullopt, qel::table::OpenMode::create).append_csv(batch.path());
  } catch (const qel::Error&) {
  }
  const auto after = files_under(dir);
  for (const auto& [path, bytes] : before) {
    if (path == manifest_path) continue;
    const auto kept = after.find(path);
    if (kept == after.end() || kept->second != bytes) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const qel::TempDir scratch("qel-fuzz-");
  const std::string dir = scratch.path() + "/table";
  const std::string manifest_path = dir + "/" + qel::table::MANIFEST_NAME;
  fs::remove_all(dir);
  fs::create_directories(dir + "/" + qel::table::SEGMENTS_FOLDER);

  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string manifest_text(rest);
  if (data[0] & 1) {
    try {
      manifest_text = relinked(rest);
    } catch (const qel::Error&) {
      return 0;  // not JSON: the inputs taken as they stand cover that
    }
  }
  if (!manifest_text.empty()) qel::write_file_atomic(manifest_path, manifest_text);

  if (data[0] & 2) {
    place_listed_segments(dir, manifest_text);
    if (const int unlisted = data[0] >> 2 & 7)
      qel::write_file_atomic(dir + "/" + qel::table::segment_name(unlisted), "unlisted segment");
    append_one_row(dir, manifest_path);
    return 0;
  }
  try {
    const qel::table::AppendableTable t(dir);
    const json manifest = t.manifest();
    const bool intact = t.verify_chain();
    if (intact && manifest.contains("events") && !qel::table::chain_intact(manifest["events"])) std::abort();
  } catch (const qel::Error&) {
  }
  return 0;
}
