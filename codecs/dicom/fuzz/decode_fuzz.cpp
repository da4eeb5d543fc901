// Fuzz target for the dicom codec: hostile streams decode or are refused,
// and any file (DICOM or not) round-trips (core/fuzz/byte_plane_codec_fuzz.h).
#include "core/fuzz/byte_plane_codec_fuzz.h"
#include "codecs/dicom/dicom_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel::DICOMCodec codec;
  qel::fuzzing::exercise_byte_plane_codec(codec, data, size);
  return 0;
}
