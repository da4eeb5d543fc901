// The tiering ledger shared by the S3 agent and the Delta tiering program: a
// JSON Lines text whose lines form a hash chain.
//
// A line is the record's members in their own order plus a last member
// "chain" (default JSON text: ", " and ": ", ASCII escapes). chain(n) is
// the lower-case hex SHA-256 of chain(n-1) immediately followed by the
// record's canonical form (the same text with every mapping's keys sorted);
// chain(0) is the empty text.
#pragma once

#include <string>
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

}  // namespace qel::tiering
