// VCFCodec's entry points: the whole-file encode splits the file into lines and
// encodes them as one chunk; encode_lines and decode hand over to the chunk
// encoder and decoder.
#include "codecs/vcf/vcf_codec.h"

#include <string_view>

#include "codecs/vcf/vcf_decoder.h"
#include "codecs/vcf/vcf_encoder.h"
#include "codecs/vcf/vcf_layout.h"
#include "common/file_io.h"

namespace qel {

EncodeResult VCFCodec::encode(const std::string& input_path, std::optional<std::int64_t> max_lines) {
  std::string text = read_file(input_path);
  std::vector<std::string_view> lines = vcf::split_newlines(text);
  const bool trailing_nl = !text.empty() && text.back() == '\n';
  if (trailing_nl) lines.pop_back();  // the empty piece after the final newline

  const auto all = static_cast<std::int64_t>(lines.size());
  std::int64_t keep = all;
  if (max_lines) keep = *max_lines < 0 ? std::max<std::int64_t>(0, all + *max_lines) : std::min(*max_lines, all);
  lines.resize(static_cast<std::size_t>(keep));

  LinesResult encoded = vcf::encode_chunk(lines, trailing_nl);
  EncodeResult result;
  result.streams = std::move(encoded.streams);
  result.stats = std::move(encoded.stats);
  if (keep == all) {
    result.original = std::move(text);
    return result;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) result.original += '\n';
    result.original.append(lines[i]);
  }
  if (trailing_nl) result.original += '\n';
  return result;
}

LinesResult VCFCodec::encode_lines(const std::vector<std::string>& lines, bool trailing_nl) {
  std::vector<std::string_view> views(lines.begin(), lines.end());
  return vcf::encode_chunk(views, trailing_nl);
}

std::string VCFCodec::decode(const StreamMap& streams) { return vcf::decode_chunk(streams); }

StreamLimits VCFCodec::stream_limits() const { return vcf::vcf_stream_limits(); }

}  // namespace qel
