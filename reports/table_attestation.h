// Attestation of an append-only table folder, layer by layer: contents (every
// segment the manifest lists exists with its recorded size and hashes to its
// recorded SHA-256), history (the table's hash-chained event log recomputes,
// and every segment record agrees with its append event on id, file, digest,
// rows and seal time) and, on request, bytes (every segment decodes, matches
// its embedded SHA-256 trailer and holds the recorded number of rows);
// plus a root hash committing to the segment digests and the chain's head.
// The table is only read: nothing is written into its folder, and the deep
// check's decoded copies go to temporary files that never outlive the call.
#pragma once

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qel::reports {

struct CheckEntry {
  std::string layer;           // "contents", "history" or "bytes"
  std::optional<bool> status;  // verified, failed, or absent: not run
  std::string detail;          // what was checked, and what failed
};

struct AttestationReport {
  std::string dir;   // the folder, absolute and normalised (no link resolved)
  std::string at;    // UTC, "%Y-%m-%dT%H:%M:%SZ", when the report was assembled
  std::uint64_t segments = 0;
  std::uint64_t rows = 0;
  std::uint64_t events = 0;
  std::vector<CheckEntry> checks;  // contents, history, bytes
  std::string root_hash;           // 64 lower-case hex digits
  bool verdict = false;            // every layer that ran succeeded
};

// The detail of an unrun bytes layer.
inline constexpr const char* BYTES_NOT_CHECKED =
    "NOT CHECKED (run with --deep to decompress and re-verify every segment byte-for-byte)";

// Attests the table in `table_dir`; `deep` decodes every segment (the decoder
// prints its progress lines on `out`). A folder that is no table, a manifest
// lacking a member the layers need, and a segment that exists but cannot be
// read are errors; everything else is a finding of the report.
AttestationReport attest(const std::string& table_dir, bool deep = false, std::ostream& out = std::cout);

// The root hash of segment digests (as the manifest holds them) and a chain
// head: SHA-256 of {"chain_head": ..., "segments": [...]} in JSON text form,
// keys sorted.
std::string root_hash_of(const nlohmann::ordered_json& chain_head, const nlohmann::ordered_json& segment_digests);

}  // namespace qel::reports
