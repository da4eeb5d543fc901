// The integrity trailer: the SHA-256 of the reconstructed input followed by
// INTEG_MAGIC, the last 36 bytes of every container that carries one.
#pragma once

#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace qel {

// `blob` + SHA-256(`original`) + INTEG_MAGIC.
std::string _append_integrity(std::string_view blob, std::string_view original);

struct IntegritySplit {
  std::string_view core;                // views into the blob handed in
  std::optional<std::string> expected;  // the 32-byte digest, absent without a trailer
};

// A blob of at least INTEG_LEN bytes that ends with INTEG_MAGIC carries a
// trailer; anything else is returned whole with no digest.
IntegritySplit _split_integrity(std::string_view blob);

// Checks `data` against `expected`. Without a digest prints
// "  (no integrity hash in file)"; on a match prints the verified line; on a
// mismatch removes `output_path` (errors ignored; an empty path removes
// nothing) and raises QELError.
void _verify_integrity(std::string_view data, const std::optional<std::string>& expected,
                       const std::string& output_path, std::ostream& out = std::cout);

// The same check and report for output hashed as it was written: `digest`
// is the SHA-256 of the decoded bytes (not looked at without `expected`).
void _verify_digest(const std::string& digest, const std::optional<std::string>& expected,
                    const std::string& output_path, std::ostream& out = std::cout);

}  // namespace qel
