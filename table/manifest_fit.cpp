/*
 * Decides whether a table folder may take another append. check_manifest_fits checks each segment
 * record against its own rules and against the file it names on disk. It then checks the event
 * chain and pairs append events with segment records in order. check_no_unlisted_segments covers a
 * folder with no manifest. Every refusal throws InvalidValue whose message ends in "nothing was
 * appended".
 */
#include "table/manifest_fit.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "common/errors.h"
#include "common/json_text.h"
#include "common/printed_forms.h"
#include "table/appendable_table.h"
#include "table/event_chain.h"

namespace qel::table {
namespace {

using json = nlohmann::ordered_json;

// A member missing on either side makes the pair differ, so two records that both lack a key never
// match.
bool same_member(const json& a, const char* a_key, const json& b, const char* b_key) {
  auto x = a.find(a_key);
  auto y = b.find(b_key);
  return x != a.end() && y != b.end() && *x == *y;
}

bool is_hex_digest(const json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  // Exactly 64 lower-case hex characters are accepted; an upper-case digest is refused.
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

[[noreturn]] void refuse(const std::string& dir, const std::string& fault) {
  throw InvalidValue("the table manifest does not fit its folder (" + fault + "): " +
                     (std::filesystem::path(dir) / MANIFEST_NAME).string() + "; nothing was appended");
}

}  // namespace

std::string segment_name(std::int64_t id) {
  char name[32];
  // Six digits, zero-padded: id 42 gives 000042.qel, while a larger id simply widens the name, as
  // 1234567 gives 1234567.qel.
  std::snprintf(name, sizeof name, "%06lld.qel", static_cast<long long>(id));
  return std::string(SEGMENTS_FOLDER) + "/" + name;
}

bool segment_matches_event(const json& segment, const json& event) {
  if (!segment.is_object() || !event.is_object()) return false;
  return same_member(segment, "id", event, "segment") && same_member(segment, "file", event, "file") &&
         same_member(segment, "sha256", event, "sha256") && same_member(segment, "rows", event, "rows") &&
         same_member(segment, "sealed_at", event, "at");
}

void check_manifest_fits(const json& manifest, const std::string& dir) {
  if (!manifest.is_object()) refuse(dir, "not a JSON object");
  if (manifest.value("format", json()) != TABLE_FORMAT) refuse(dir, "format is not " + repr_text(TABLE_FORMAT));
  const json segments = manifest.value("segments", json());
  const json events = manifest.value("events", json());
  if (!segments.is_array() || !events.is_array()) refuse(dir, "no segment or event list");

  // Starting at 0 makes the first id at least 1, and each id must exceed the one before, so 1, 3
  // passes while 1, 2, 1 is refused.
  std::int64_t previous = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const json& s = segments[i];
    const std::string which = "segment record " + std::to_string(i + 1);
    if (!s.is_object()) refuse(dir, which + " is not an object");
    const json id = s.value("id", json());
    if (!id.is_number_integer() || id.get<std::int64_t>() <= previous)
      refuse(dir, which + ": id " + json_text(id) + " does not follow " + std::to_string(previous));
    previous = id.get<std::int64_t>();
    // Requiring the exact name for the id keeps every listed file inside the segments folder:
    // "../elsewhere.qel" or another segment's name is refused.
    if (s.value("file", json()) != segment_name(previous))
      refuse(dir, which + ": file is not " + repr_text(segment_name(previous)));
    if (!is_hex_digest(s.value("sha256", json()))) refuse(dir, which + ": sha256 is not a digest");
    for (const char* count : {"rows", "bytes"})
      if (!s.value(count, json()).is_number_unsigned()) refuse(dir, which + ": " + count + " is not a count");
    if (!s.value("sealed_at", json()).is_string()) refuse(dir, which + ": no seal time");
    const std::string path = (std::filesystem::path(dir) / segment_name(previous)).string();
    struct stat st {};
    // stat follows links, so a listed name must lead to a regular file, and its size on disk must
    // equal the recorded bytes.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      refuse(dir, which + ": " + segment_name(previous) + " is missing");
    if (static_cast<std::uint64_t>(st.st_size) != s["bytes"].get<std::uint64_t>())
      refuse(dir, which + ": " + segment_name(previous) + " is not the recorded size");
  }

  if (!chain_intact(events)) refuse(dir, "the history's hash chain is broken");
  std::size_t next = 0;
  for (const json& event : events) {
    // Events of other kinds are skipped; append events pair with segment records by position.
    if (!is_append_event(event)) continue;
    if (next >= segments.size() || !segment_matches_event(segments[next], event))
      refuse(dir, "append event " + std::to_string(next + 1) + " does not match segment record " +
                      std::to_string(next + 1));
    ++next;
  }
  if (next != segments.size()) refuse(dir, "segment records without an append event");
}

void check_no_unlisted_segments(const std::string& dir) {
  const std::filesystem::path segments = std::filesystem::path(dir) / SEGMENTS_FOLDER;
  std::error_code ec;
  // The error_code form ends the loop quietly when the segments folder is missing or unreadable,
  // which counts as holding no segments.
  for (std::filesystem::directory_iterator it(segments, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Names starting with a dot, such as a partial file, are skipped; any other entry, file or
    // folder, counts as a segment.
    if (!name.empty() && name[0] != '.')
      throw InvalidValue("the table folder holds segments but no manifest (" + std::string(MANIFEST_NAME) +
                         "): " + dir + "; restore the manifest or move the segments away, nothing was appended");
  }
}

}  // namespace qel::table
