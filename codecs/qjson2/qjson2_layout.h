// The qjson2 codec's streams: those of qjson (codecs/qjson/qjson_layout.h)
// under its own codec id. Containers written before row layouts hold instead
// a first column of template numbers and
//   templates  which columns a compact row has, in its key order: varint
//              count, then per template a varint count and its column
//              numbers as varints (1-based, column 0 being the template
//              number)
// and still decode.
#pragma once

namespace qel::qjson2 {

inline constexpr const char* TEMPLATES_STREAM = "templates";

}  // namespace qel::qjson2
