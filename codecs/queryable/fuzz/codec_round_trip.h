// The shape the table codecs' fuzz targets share. An input whose first byte
// is even is a set of streams (core/stream_blob.h): it must decode or raise a
// qel error, never crash, and what it decodes to must round-trip in turn. An
// input whose first byte is odd is text: encoded by the codec the first byte
// chooses (small row groups, so rows and the tail span several groups), it
// must decode back to exactly its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/file_io.h"
#include "core/codec.h"
#include "core/stream_blob.h"

namespace qel::fuzzing {

// `make_encoder(first_byte)` gives the codec that encodes the text,
// `make_decoder()` a fresh one that decodes; `file_name` is the scratch
// file's name (its ending is what the codec sees).
template <class MakeEncoder, class MakeDecoder>
void fuzz_codec_round_trip(const std::uint8_t* data, std::size_t size, const char* file_name,
                           const MakeEncoder& make_encoder, const MakeDecoder& make_decoder) {
  if (size == 0) return;
  const std::uint8_t mode = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  auto expect_round_trip = [&](std::string_view text) {
    static const TempDir scratch("qel-fuzz-");
    const std::string path = scratch.path() + "/" + file_name;
    write_file_atomic(path, text);
    const EncodeResult encoded = make_encoder(mode).encode(path);
    if (encoded.original != text || make_decoder().decode(encoded.streams) != text) std::abort();
  };
  if (mode % 2 == 1) {
    expect_round_trip(rest);
    return;
  }
  std::string decoded;
  try {
    decoded = make_decoder().decode(split_stream_blob(rest, "fuzz input"));
  } catch (const Error&) {
    return;
  }
  expect_round_trip(decoded);
}

}  // namespace qel::fuzzing
