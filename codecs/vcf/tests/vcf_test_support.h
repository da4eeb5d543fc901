// Helpers shared by the vcf codec's tests: a fresh codec for the shared
// round-trip and damaged-stream checks, and the shared hex text for stream
// fixtures.
#pragma once

#include <memory>

#include "codecs/vcf/vcf_codec.h"
#include "core/text_lines.h"
#include "tests/support/codec_cases.h"
#include "tests/support/hex_text.h"

namespace qel::vcf_test {

using testing_support::unhex;

inline CodecPtr make_vcf() { return std::make_unique<VCFCodec>(); }

}  // namespace qel::vcf_test
