// The benchmark blob of the NDJSON benchmark programs: every stream of an
// encoding compressed on its own as a complete .xz stream, in one byte
// string (varint stream count, then per stream varint name length, name,
// varint payload length, payload). In-memory only; no magic or checksum.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/stream_map.h"

namespace qel::ndjson {

// How stream names are written: the json codec's program uses latin-1 (one
// byte per character up to U+00FF), the older shredder's program UTF-8.
enum class NameEncoding { Latin1, Utf8 };

struct StreamSize {
  std::string name;
  std::uint64_t raw;
  std::uint64_t compressed;
};

struct SerializedBlob {
  std::string blob;
  std::vector<StreamSize> sizes;  // in stream order
};

// XZError for a preset liblzma refuses; InvalidValue for a name that has no
// latin-1 form (names are held as UTF-8 text).
SerializedBlob serialize(const StreamMap& streams, int preset, NameEncoding names);

// A name seen twice keeps its first position and takes the later payload.
// IndexLookup when a varint runs out, XZError for a payload liblzma cannot
// decode (also one cut short), OutOfMemory ("not enough memory to decode an
// xz stream") when the xz decoder cannot have its memory, TextDecodingError
// for a UTF-8 name that is not UTF-8. Bytes after the last payload are
// ignored.
StreamMap deserialize(std::string_view blob, NameEncoding names);

// Python-style lzma.decompress: .xz or .lzma, consecutive streams joined,
// trailing bytes that start no stream ignored. No output limit.
std::string lzma_decompress_all(std::string_view data);

}  // namespace qel::ndjson
