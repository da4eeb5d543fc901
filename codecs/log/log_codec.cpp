// The log codec over the shared template engine.
#include "codecs/log/log_codec.h"

#include "common/file_io.h"
#include "core/text_lines.h"
#include "codecs/log/template_lines.h"

namespace qel {

EncodeResult LogCodec::encode(const std::string& input_path, std::optional<std::int64_t> max_lines) {
  // max_lines cuts the text before encoding, so only those lines are coded.
  TextLines text = split_text_lines(read_file(input_path), max_lines);
  LinesResult encoded = encode_lines(text.lines, text.trailing_nl);
  // The third field is the text these lines join back to, which decoding the streams must
  // reproduce exactly, as the fuzz target checks.
  return {std::move(encoded.streams), std::move(encoded.stats), join_text_lines(text.lines, text.trailing_nl)};
}

LinesResult LogCodec::encode_lines(const std::vector<std::string>& lines, bool trailing_nl) {
  return encode_template_lines(lines, trailing_nl);
}

// Called without the ceiling argument the fuzz target passes.
std::string LogCodec::decode(const StreamMap& streams) { return decode_template_lines(streams); }

}  // namespace qel
