// Several named streams carried as one byte string, for codecs that keep
// their parts in one stream or buffer (the log and osm codecs): varint
// stream count, then per stream its name and its bytes, each as varint
// length + bytes, in the mapping's order.
#pragma once

#include <string>
#include <string_view>

#include "core/stream_map.h"

namespace qel {

std::string join_stream_blob(const StreamMap& streams);

// QELError (naming `what`) for a blob cut short, with trailing bytes or with
// a name twice.
StreamMap split_stream_blob(std::string_view blob, const std::string& what);

}  // namespace qel
