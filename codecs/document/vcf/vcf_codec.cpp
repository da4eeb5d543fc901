#include "codecs/document/vcf/vcf_codec.h"

namespace qel {

// Placeholder until the genotype codec lands: refuses every call.
EncodeResult VCFCodec::encode(const std::string&, std::optional<std::int64_t>) {
  throw NotImplemented("the vcf codec is not built yet");
}
std::string VCFCodec::decode(const StreamMap&) { throw NotImplemented("the vcf codec is not built yet"); }
LinesResult VCFCodec::encode_lines(const std::vector<std::string>&, bool) {
  throw NotImplemented("the vcf codec is not built yet");
}

}  // namespace qel
