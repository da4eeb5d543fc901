// What the fuzz targets of the byte-plane codecs (dicom, embed) share. An
// input whose first byte is even is a set of streams (core/stream_blob.h):
// decoding must give bytes or a qel error, never a crash, and never more
// bytes than the streams hold, since these codecs only rearrange bytes; the
// bytes it gives must round-trip in turn. An input whose first byte is odd
// is a file: its streams must decode back to exactly its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "core/codec.h"
#include "core/stream_blob.h"

namespace qel::fuzzing {

template <typename ByteCodec>
void expect_round_trip(ByteCodec& codec, std::string_view file) {
  const EncodeResult encoded = codec.encode_bytes(std::string(file));
  if (encoded.original != file || codec.decode(encoded.streams) != file) std::abort();
}

template <typename ByteCodec>
void exercise_byte_plane_codec(ByteCodec& codec, const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 1) {
    expect_round_trip(codec, rest);
    return;
  }
  std::string out;
  std::size_t held = 0;
  try {
    const StreamMap streams = split_stream_blob(rest, "fuzz input");
    out = codec.decode(streams);
    for (const auto& [name, bytes] : streams) held += bytes.size();
  } catch (const Error&) {
    return;
  }
  if (out.size() > held) std::abort();
  expect_round_trip(codec, out);
}

}  // namespace qel::fuzzing
