// The dicom codec: header and pixel data found and byte-planed, anything
// else kept whole, always lossless; the module's entry point makes codecs.
#include <gtest/gtest.h>

#include "codecs/dicom/dicom_codec.h"
#include "core/codec_module.h"
#include "tests/support/codec_cases.h"

namespace qel {
namespace {

using testing::CodecFactory;

const CodecFactory make_dicom = [] { return CodecPtr(qel_module_make_codec(nullptr)); };

std::string le16(unsigned v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }
std::string le32(std::uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); }

// A small explicit-little-endian DICOM file: preamble, marker, Bits
// Allocated, then Pixel Data of `samples` 16-bit samples and `after` bytes.
std::string dicom_file(std::size_t samples, const std::string& after = "", unsigned bits = 16) {
  std::string f(128, '\0');
  f += "DICM";
  f += std::string("\x02\x00\x10\x00UI", 6) + le16(20) + "1.2.840.10008.1.2.1\0";
  f += std::string("\x28\x00\x00\x01US", 6) + le16(2) + le16(bits);
  std::string pixels;
  for (std::size_t i = 0; i < samples; ++i) pixels += le16(static_cast<unsigned>(1000 + (i * 7) % 300));
  f += std::string("\xE0\x7F\x10\x00OW\x00\x00", 8) + le32(static_cast<std::uint32_t>(pixels.size())) + pixels;
  return f + after;
}

TEST(DICOMCodec, RoundTripsDicomAndAnythingElse) {
  auto inputs = testing::tricky_inputs();
  inputs.push_back({"dicom", dicom_file(500)});
  inputs.push_back({"dicom with trailing elements", dicom_file(33, std::string("\xFC\xFF\xFC\xFFOB\0\0\x02\0\0\0xy", 14))});
  inputs.push_back({"dicom cut short", dicom_file(500).substr(0, 700)});
  inputs.push_back({"dicom 8-bit", dicom_file(3, "", 8)});
  inputs.push_back({"bare preamble", std::string(128, '\0') + "DICM"});
  for (const auto& [name, bytes] : inputs) testing::expect_file_roundtrip(make_dicom, name, bytes);
}

TEST(DICOMCodec, PixelDataIsSplitIntoBytePlanes) {
  std::string file = dicom_file(400, "tail!");
  EncodeResult r = DICOMCodec().encode_bytes(file);
  EXPECT_EQ(r.stats["sample_bytes"], 2);
  EXPECT_EQ(r.stats["pixel_bytes"], 800);
  EXPECT_EQ(r.streams.get_or_empty("plane0").size(), 400u);
  EXPECT_EQ(r.streams.get_or_empty("plane1").size(), 400u);
  EXPECT_EQ(r.streams.get_or_empty("tail"), "tail!");
  EXPECT_EQ(r.streams.get_or_empty("header"), file.substr(0, file.size() - 805));
  // The high bytes of samples 1000..1299 take only a few values.
  EXPECT_EQ(r.streams.get_or_empty("plane1").find_first_not_of("\x03\x04\x05"), std::string::npos);
}

TEST(DICOMCodec, HostileStreamsRaiseQELError) {
  EncodeResult r = DICOMCodec().encode_bytes(dicom_file(9, "t"));
  testing::expect_hostile_streams_refused(make_dicom, r.streams);
  StreamMap uneven = r.streams;
  uneven.set("plane1", "x");
  EXPECT_THROW(DICOMCodec().decode(uneven), QELError);
}

}  // namespace
}  // namespace qel
