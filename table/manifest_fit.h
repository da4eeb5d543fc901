// Whether a table folder may take another append: its manifest must describe
// exactly what the folder holds, and a folder without a manifest must hold
// no segments. An append to a folder that fails these checks could write
// over a sealed segment or extend a history that no longer matches the data.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace qel::table {

// The folder-relative name of segment `id`: "segments/000042.qel".
std::string segment_name(std::int64_t id);

// True when a segment record and its append event agree on every member
// they share: id (the event's "segment"), file, sha256, rows, and sealed_at
// (the event's "at"). A member missing on either side is a disagreement.
bool segment_matches_event(const nlohmann::ordered_json& segment, const nlohmann::ordered_json& event);

// InvalidValue naming the first fault unless the manifest fits the folder:
// the table format; segment records with rising positive ids, each file
// named after its id, a lower-case hex digest, whole row and byte counts and
// a seal time; every listed file present with the recorded size; and an
// intact history whose append events match the segments one for one.
void check_manifest_fits(const nlohmann::ordered_json& manifest, const std::string& dir);

// InvalidValue when the folder has no manifest but its segments folder holds
// files (a lost or removed manifest): new segments would take their names.
void check_no_unlisted_segments(const std::string& dir);

}  // namespace qel::table
