#include "codecs/ndjson/shred_derive_json.h"

namespace qel {

// Placeholder until the shredder lands: refuses every call.
EncodeResult ShredDeriveJSON::encode(const std::string&, std::optional<std::int64_t>) {
  throw NotImplemented("the json codec is not built yet");
}
std::string ShredDeriveJSON::decode(const StreamMap&) { throw NotImplemented("the json codec is not built yet"); }
LinesResult ShredDeriveJSON::encode_lines(const std::vector<std::string>&, bool) {
  throw NotImplemented("the json codec is not built yet");
}

}  // namespace qel
