#include "reports/table_attestation.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/json_text.h"
#include "common/printed_forms.h"
#include "common/working_file.h"
#include "container/decompress.h"
#include "container/sha256.h"
#include "reports/report_paths.h"
#include "table/appendable_table.h"
#include "table/event_chain.h"

namespace qel::reports {
namespace {

using json = nlohmann::ordered_json;

// A member the attestation needs; its absence is an error, as a missing key.
const json& member(const json& record, const char* key) {
  if (!record.is_object()) throw WrongType("a manifest record is not an object: " + json_text(record));
  auto it = record.find(key);
  if (it == record.end()) throw KeyLookup(repr_text(key));
  return *it;
}

std::string text_member(const json& record, const char* key) {
  const json& value = member(record, key);
  if (!value.is_string()) throw WrongType(std::string("manifest member ") + repr_text(key) + " is not a text");
  return value.get<std::string>();
}

// The failure list as a Python list of texts: ['a.seg', "b'c.seg"].
std::string failure_list(const std::vector<std::string>& names) {
  json list = json::array();
  for (const auto& n : names) list.push_back(n);
  return repr_value(list);
}

// True when the segment exists, has the recorded size and hashes to the
// recorded digest. A path that cannot be looked at for another reason than
// its absence, or exists but is no readable file, is an error, not a
// mismatch; so is one that is no regular file (a device or a pipe that a
// damaged record names could be read for ever).
bool segment_matches(const std::string& path, const json& record) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    throw_os_error(errno, path);
  }
  if (S_ISDIR(st.st_mode)) raise_os_error(EISDIR, path);
  if (!S_ISREG(st.st_mode)) throw OSError("a segment is not a regular file: " + path);
  const json bytes = record.value("bytes", json());
  if (!bytes.is_number_unsigned() || bytes.get<std::uint64_t>() != static_cast<std::uint64_t>(st.st_size))
    return false;
  const std::string digest = to_hex(sha256_of_file(path));
  const json& recorded = record["sha256"];
  return recorded.is_string() && recorded.get<std::string>() == digest;
}

// Decodes one segment into a temporary file that is gone again afterwards,
// and counts its rows against the record; a missing segment, or the
// decoder's refusal of its bytes (an exit request included), is a finding.
// A decoding that could not be made (the temporary file refused by a full
// or limited disk, memory the machine cannot give, the segment unreadable
// now) says nothing of the segment: its error ends the run.
bool segment_decodes(const std::string& path, std::uint64_t rows, std::ostream& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    throw_os_error(errno, path);
  }
  WorkingFile decoded;
  try {
    decompress(path, decoded.path(), out);
  } catch (const ExitRequest&) {
    return false;
  } catch (const Error& e) {
    if (is_invalid_container_error(e)) return false;
    throw;
  }
  return table::count_rows(decoded.path()) == rows;
}

}  // namespace

std::string root_hash_of(const json& chain_head, const json& segment_digests) {
  JsonStyle sorted;
  sorted.sort_keys = true;
  const json root{{"chain_head", chain_head}, {"segments", segment_digests}};
  return to_hex(sha256(json_text(root, sorted)));
}

AttestationReport attest(const std::string& table_dir, bool deep, std::ostream& out) {
  const table::AppendableTable t(table_dir);
  // One reading of the manifest serves every layer, so they all judge the
  // same state even while the table is appended to.
  const json manifest = t.manifest();
  const json& segments = member(manifest, "segments");
  if (!segments.is_array()) throw WrongType("manifest member 'segments' is not a list");
  const json events = manifest.contains("events") ? manifest["events"] : json::array();
  if (!events.is_array()) throw WrongType("manifest member 'events' is not a list");

  AttestationReport r;
  r.segments = segments.size();
  r.events = events.size();
  std::vector<std::string> files;
  std::vector<std::uint64_t> row_counts;
  json digests = json::array();
  for (const auto& record : segments) {
    files.push_back(text_member(record, "file"));
    digests.push_back(member(record, "sha256"));
    const json& rows = member(record, "rows");
    if (!rows.is_number_integer()) throw WrongType("manifest member 'rows' is not an integer");
    row_counts.push_back(rows.get<std::uint64_t>());
    r.rows += rows.get<std::uint64_t>();
  }
  const json chain_head = events.empty() ? json(table::GENESIS) : member(events.back(), "chain");
  r.verdict = true;

  auto path_of = [&](const std::string& file) { return (std::filesystem::path(table_dir) / file).string(); };

  std::vector<std::string> mismatched;
  for (std::size_t i = 0; i < files.size(); ++i)
    if (!segment_matches(path_of(files[i]), segments[i])) mismatched.push_back(files[i]);
  std::string detail = std::to_string(r.segments) + " segment(s) re-hashed against the manifest";
  if (!mismatched.empty()) detail += "; MISMATCH: " + failure_list(mismatched);
  r.checks.push_back({"contents", mismatched.empty(), detail});
  r.verdict = r.verdict && mismatched.empty();

  const bool chain_ok = t.verify_chain();
  detail = "hash chain recomputed across " + std::to_string(r.events) + " event(s) (appends/compactions)";
  if (!chain_ok) detail += " -- CHAIN BROKEN";
  r.checks.push_back({"history", chain_ok, detail});
  r.verdict = r.verdict && chain_ok;

  if (deep) {
    std::vector<std::string> failed;
    for (std::size_t i = 0; i < files.size(); ++i)
      if (!segment_decodes(path_of(files[i]), row_counts[i], out)) failed.push_back(files[i]);
    detail = std::to_string(r.segments) +
             " segment(s) decompressed; embedded SHA-256 trailer verified decode == original";
    if (!failed.empty()) detail += "; FAILED: " + failure_list(failed);
    r.checks.push_back({"bytes", failed.empty(), detail});
    r.verdict = r.verdict && failed.empty();
  } else {
    r.checks.push_back({"bytes", std::nullopt, BYTES_NOT_CHECKED});
  }

  r.root_hash = root_hash_of(chain_head, digests);
  r.dir = absolute_normalised(table_dir);
  r.at = utc_time_text(std::time(nullptr));
  return r;
}

}  // namespace qel::reports
