#include "modules/qjson_codec/queryable_json.h"

namespace qel {

// Placeholder until the queryable codec lands: refuses every call.
QueryableJSON::QueryableJSON(std::optional<std::int64_t> row_group) : row_group_(row_group) {}
EncodeResult QueryableJSON::encode(const std::string&, std::optional<std::int64_t>) {
  throw NotImplemented("the qjson codec is not built yet");
}
std::string QueryableJSON::decode(const StreamMap&) { throw NotImplemented("the qjson codec is not built yet"); }

}  // namespace qel
