// `qel integrity`: decodes a container into a temporary file and proves that
// the result matches the SHA-256 its trailer records. The verdict lines are
// read back by tools, so their wording is fixed.
#pragma once

#include <iostream>
#include <string>

namespace qel::cli {

// Returns normally when the digests match; otherwise ExitRequest{1} (no
// trailer) or ExitRequest{2} (the bytes do not decode, is_invalid_container_
// error, or the digests differ). A check that cannot be made (the input or
// the temporary reconstruction cannot be read or written, memory runs out)
// is no verdict: its error passes out (status 1). A pipe or FIFO is read
// once (kept in a scratch file for the decoding) and named as given.
void _cli_integrity(const std::string& path, std::ostream& out = std::cout, std::ostream& err = std::cerr);

}  // namespace qel::cli
