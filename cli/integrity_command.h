// `qel integrity`: decodes a container into a temporary file and proves that
// the result matches the SHA-256 its trailer records. The verdict lines are
// read back by tools, so their wording is fixed.
#pragma once

#include <iostream>
#include <string>

namespace qel::cli {

// Returns normally when the digests match; otherwise ExitRequest{1} (no
// trailer) or ExitRequest{2} (decoding failed or digests differ). A pipe or
// FIFO is read once (kept in a scratch file for the decoding) and named as
// given.
void _cli_integrity(const std::string& path, std::ostream& out = std::cout, std::ostream& err = std::cerr);

}  // namespace qel::cli
