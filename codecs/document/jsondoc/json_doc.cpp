#include "codecs/document/jsondoc/json_doc.h"

namespace qel {

// Placeholder until the document codec lands: refuses every call.
EncodeResult JSONDoc::encode(const std::string&, std::optional<std::int64_t>) {
  throw NotImplemented("the jsondoc codec is not built yet");
}
std::string JSONDoc::decode(const StreamMap&) { throw NotImplemented("the jsondoc codec is not built yet"); }

}  // namespace qel
