// The older shredder's encode and decode, built from the json codec's parts.
#include "codecs/json/shred_json.h"

#include "codecs/json/shred_layout.h"
#include "codecs/json/tape_decoder.h"
#include "common/file_io.h"
#include "common/utf8.h"
#include "core/text_lines.h"

namespace qel {

ShredJSON::ShredJSON() : shredder_(/*derive=*/false) {}

EncodeResult ShredJSON::encode(const std::string& input_path, std::optional<std::int64_t> max_lines) {
  std::string data = read_file(input_path);
  // Checking before splitting means non-UTF-8 input fails before any shredding.
  check_utf8(data);
  TextLineViews split = split_text_line_views(data, max_lines);

  ndjson::ShredBatch batch;
  // There is no reset here, so keys, paths and columns carry on from earlier encode calls, and the
  // value streams include every column seen so far.
  ndjson::shred_lines(split.lines, shredder_, batch);

  EncodeResult r;
  // This shredder has no rule stream.
  ndjson::put_shred_output(batch, shredder_, split.trailing_nl, std::nullopt, r.streams, r.stats);
  r.original = max_lines ? join_text_lines(split.lines, split.trailing_nl) : std::move(data);
  return r;
}

std::string ShredJSON::decode(const StreamMap& streams) {
  return ndjson::decode_tape_streams(streams, ndjson::TapeDialect{/*derived_tokens=*/false, &check_utf8});
}

}  // namespace qel
