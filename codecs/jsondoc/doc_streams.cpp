// Doc mode keeps structure and values in separate streams, and the values of
// one path side by side, so the back-end sees long runs of similar data.
#include "codecs/jsondoc/doc_streams.h"

#include "codecs/jsondoc/doc_parser.h"
#include "common/utf8.h"
#include "core/varint.h"

namespace qel {
namespace {

DocEncoding raw_mode(std::string_view raw) {
  DocEncoding enc;
  enc.streams.set("meta", std::string(1, kRawMode));
  enc.streams.set("raw", std::string(raw));
  enc.stats["mode"] = "raw";
  enc.stats["cols"] = 0;
  enc.stats["values"] = 0;
  return enc;
}

}  // namespace

DocEncoding _encode_bytes(std::string_view raw) {
  // 0x00 is the skeleton's value marker, so a document may not hold one.
  if (raw.find('\0') != std::string_view::npos) return raw_mode(raw);
  if (!is_valid_utf8(raw)) return raw_mode(raw);
  std::optional<ParsedDocument> doc = _parse(raw);
  if (!doc) return raw_mode(raw);

  std::string value_index;
  append_varint(value_index, doc->columns.size());
  std::size_t values_size = 0;
  std::uint64_t total = 0;
  for (const DocColumn& column : doc->columns) {
    append_varint(value_index, column.chunk.size());
    values_size += column.chunk.size();
    total += column.count;
  }
  std::string values;
  values.reserve(values_size);
  for (DocColumn& column : doc->columns) {
    values += column.chunk;
    std::string().swap(column.chunk);  // release as we go
  }

  DocEncoding enc;
  enc.streams.set("meta", std::string(1, kDocMode));
  enc.streams.set("skeleton", std::move(doc->skeleton));
  enc.streams.set("colids", std::move(doc->colids));
  enc.streams.set("value_index", std::move(value_index));
  enc.streams.set("values", std::move(values));
  enc.stats["mode"] = "doc";
  enc.stats["cols"] = doc->columns.size();
  enc.stats["values"] = total;
  return enc;
}

}  // namespace qel
