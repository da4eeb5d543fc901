// The dicom codec: DICOM files split into the header elements and the pixel
// data, the pixel samples cut into byte planes (low bytes apart from the
// nearly constant high bytes). Anything that is not recognisably DICOM is
// kept whole in the header stream (streams in dicom_layout.h). Loaded on
// first use: the module exports qel_module_make_codec.
#pragma once

#include "core/codec.h"

namespace qel {

class DICOMCodec : public Codec {
 public:
  DICOMCodec() = default;
  EncodeResult encode(const std::string& input_path, std::optional<std::int64_t> max_lines = std::nullopt) override;
  std::string decode(const StreamMap& streams) override;
  std::string class_name() const override { return "DICOMCodec"; }
  StreamLimits stream_limits() const override;

  // The streams of one file's bytes.
  EncodeResult encode_bytes(std::string data) const;
};

}  // namespace qel
