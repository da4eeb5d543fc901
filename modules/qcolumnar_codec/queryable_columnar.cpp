/*
 * Defines the qcolumnar codec's constructor, which keeps the delimiter, row-group size, bloom flag
 * and quote-aware flag in members, and its encode and decode, which throw NotImplemented without
 * reading their arguments.
 */
#include "modules/qcolumnar_codec/queryable_columnar.h"

namespace qel {

// Placeholder until the queryable codec lands: refuses every call.
QueryableColumnar::QueryableColumnar(std::string delimiter, std::optional<std::int64_t> row_group, bool bloom,
                                     bool quote_aware)
    : delimiter_(std::move(delimiter)), row_group_(row_group), bloom_(bloom), quote_aware_(quote_aware) {}
EncodeResult QueryableColumnar::encode(const std::string&, std::optional<std::int64_t>) {
  throw NotImplemented("the qcolumnar codec is not built yet");
}
std::string QueryableColumnar::decode(const StreamMap&) { throw NotImplemented("the qcolumnar codec is not built yet"); }

}  // namespace qel
