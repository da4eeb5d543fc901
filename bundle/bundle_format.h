// The bundle container: many files in one file, each entry a complete
// container of its own (its own codec, its own SHA-256 trailer).
//
//   offset 0  MAGIC ("QEL" 0x02)
//   offset 4  BUNDLE_ID (12), which is how decompress recognises a bundle
//   offset 5  the stream table, N + 1 streams, written in this order:
//             "e0" .. "e<N-1>"  stored (B_STORED): entry i's inner container,
//                               byte for byte as compress wrote it
//             "manifest"        xz at preset 9: the manifest as JSON text
//
// The manifest is a JSON array with one object per entry, in entry order,
// each with exactly the members "name", "size", "sha256", "codec",
// "qel_bytes", written as default JSON text (", " and ": " separators, ASCII
// escapes, no line breaks). A name is the file's path read as text: a byte
// of it that is not UTF-8 is written as the lone surrogate \udc80..\udcff
// (\udcff for 0xff), from which readers get the byte back. Record i describes stream "e" + i; position is
// the only link, and readers find each stream by its name, not its place.
// There is no outer trailer: the file ends with the manifest's xz footer
// ("YZ"), so the pipeline's trailer test never finds one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/stream_limits.h"

namespace qel::bundle {

inline constexpr const char* MANIFEST_STREAM = "manifest";

// The longest manifest text a reader decodes (a small stream's ceiling, so a
// hostile bundle is refused in bounded memory); a bundle whose manifest would
// be longer is never written.
inline constexpr std::uint64_t MANIFEST_CEILING = SMALL_STREAM_CEILING;

// "e0", "e1", ... "e10": the stream of the entry at `position`.
inline std::string entry_stream_name(std::size_t position) { return "e" + std::to_string(position); }

}  // namespace qel::bundle
