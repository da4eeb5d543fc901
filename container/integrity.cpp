// Appending, recognising and checking the SHA-256 integrity trailer.
#include "container/integrity.h"

#include "common/errors.h"
#include "common/file_io.h"
#include "container/constants.h"
#include "container/sha256.h"

namespace qel {

// The trailer is the 32-byte digest followed by INTEG_MAGIC, INTEG_LEN bytes in all, so the
// reserve makes room for the whole result at once.
std::string _append_integrity(std::string_view blob, std::string_view original) {
  std::string out;
  out.reserve(blob.size() + INTEG_LEN);
  out.append(blob);
  out += sha256(original);
  out += INTEG_MAGIC;
  return out;
}

// Only the magic at the very end is checked. For a 100-byte blob with a trailer, core is bytes
// 0..63 and the digest is bytes 64..95. Core views the caller's blob, which must outlive it.
IntegritySplit _split_integrity(std::string_view blob) {
  if (blob.size() >= INTEG_LEN && blob.substr(blob.size() - INTEG_MAGIC.size()) == INTEG_MAGIC)
    return {blob.substr(0, blob.size() - INTEG_LEN), std::string(blob.substr(blob.size() - INTEG_LEN, 32))};
  return {blob, std::nullopt};
}

void _verify_integrity(std::string_view data, const std::optional<std::string>& expected,
                       const std::string& output_path, std::ostream& out) {
  // Without a digest to check, the data is not hashed, and an empty digest is passed that
  // _verify_digest never reads.
  _verify_digest(expected ? sha256(data) : std::string(), expected, output_path, out);
}

void _verify_digest(const std::string& digest, const std::optional<std::string>& expected,
                    const std::string& output_path, std::ostream& out) {
  if (!expected) {
    out << "  (no integrity hash in file)\n";
    return;
  }
  if (digest != *expected) {
    // The output is removed before raising, so a mismatched decode leaves nothing behind.
    if (!output_path.empty()) remove_quietly(output_path);
    throw QELError(
        "INTEGRITY CHECK FAILED -- decoded bytes do not match the embedded SHA-256 "
        "(corrupt file or tampered output); output discarded");
  }
  out << "  integrity: SHA-256 verified (decode == original)\n";
}

}  // namespace qel
