// Fuzz target for the embed codec: hostile streams decode or are refused,
// and any file (.npy or raw) round-trips (core/fuzz/byte_plane_codec_fuzz.h).
#include "core/fuzz/byte_plane_codec_fuzz.h"
#include "codecs/embed/embed_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel::EmbedCodec codec;
  qel::fuzzing::exercise_byte_plane_codec(codec, data, size);
  return 0;
}
