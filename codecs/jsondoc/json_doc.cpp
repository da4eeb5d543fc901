// JSONDoc: reads the file and hands its bytes to the stream writer; decoding
// is the decoder's alone.
#include "codecs/jsondoc/json_doc.h"

#include "codecs/jsondoc/doc_decoder.h"
#include "codecs/jsondoc/doc_streams.h"
#include "common/file_io.h"

namespace qel {

EncodeResult JSONDoc::encode(const std::string& input_path, std::optional<std::int64_t> /*max_lines*/) {
  EncodeResult result;
  result.original = read_file(input_path);
  DocEncoding enc = _encode_bytes(result.original);
  result.streams = std::move(enc.streams);
  result.stats = std::move(enc.stats);
  return result;
}

std::string JSONDoc::decode(const StreamMap& streams) { return decode_document(streams); }

}  // namespace qel
