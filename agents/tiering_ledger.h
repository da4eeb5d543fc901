// The tiering ledger shared by the S3 agent and the Delta tiering program: a
// JSON Lines text whose lines form a hash chain.
//
// A line is the record's members in their own order plus a last member
// "chain" (default JSON text: ", " and ": ", ASCII escapes). chain(n) is
// the lower-case hex SHA-256 of chain(n-1) immediately followed by the
// record's canonical form (the same text with every mapping's keys sorted);
// chain(0) is the empty text. Lines are read with parse_json_with_file_names:
// the Delta ledger's paths hold a file name's bytes that are not UTF-8 as
// \udc80..\udcff.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qel::tiering {

using Record = nlohmann::ordered_json;

// SHA-256 of a file's bytes as 64 lower-case hex digits, read in 1 MiB pieces.
std::string sha256_file(const std::string& path);

// The record's canonical (sorted-key) form.
std::string canonical_form(const Record& record);

// The lines (without line feeds) of `records` chained on from `previous`;
// `previous` ends as the last line's chain value. A record that is not a
// mapping is an InvalidValue, before any line is made.
std::vector<std::string> chained_lines(const std::vector<Record>& records, std::string& previous);

// The "chain" value of a ledger line: InvalidValue when the line is not a
// JSON object or its "chain" is missing or not a text.
std::string chain_of_line(const std::string& line);

// What the ledger says of one original that was tiered.
struct RecordedTiering {
  std::string digest;                  // the original's SHA-256 ("" when the record has none)
  std::optional<std::uint64_t> bytes;  // the original's size, when the record has it
  bool original_deleted = false;       // the record says the original goes (or went)
  // Which version of the original was tiered, as its store names versions
  // (an S3 ETag); absent when the record names none (a record of an earlier
  // build, or of a tool whose records have no such member).
  std::optional<std::string> version;
};

// The record members that name an original, its digest, its size and (where
// the records have one) its version: the S3 agent's "key", "sha256",
// "orig_bytes", "etag"; the Delta tool's "path", "sha256_parquet",
// "parquet_bytes" and no version.
struct RecordMembers {
  std::string original;
  std::string digest;
  std::string bytes;
  std::string version = {};  // empty: the records name no version
};

// What a "tiered" record says of its original, with the original's name;
// absent for any other record.
std::optional<std::pair<std::string, RecordedTiering>> recorded_tiering(const Record& record,
                                                                        const RecordMembers& members);

// The records of `records` that the ledger's lines do not record yet, in
// their order. A "tiered" record is recorded when a "tiered" line names the
// same original with the same digest and the same version (or, both, none)
// and says the original goes whenever the record does (a record that says
// more than the ledger stays); any other record is always new. What a second
// writer appends is thus left out when it only repeats what another writer
// stored first, while a version of the same bytes not recorded yet (an
// object written again unchanged) is recorded.
std::vector<Record> not_yet_recorded(const std::vector<std::string>& lines, const std::vector<Record>& records,
                                     const RecordMembers& members);

// The ledger's "tiered" records by their original, the last one where an
// original comes twice. A line that is not a JSON object is passed over:
// appending reads only the last line, and a damaged earlier line must not
// stop an agent.
std::map<std::string, RecordedTiering> tiered_records(const std::vector<std::string>& lines,
                                                      const RecordMembers& members);

}  // namespace qel::tiering
