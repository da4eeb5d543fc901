// The json codec's entry points: whole-file encode, per-chunk encode_lines
// (stateless from call to call) and decode from the eight streams alone.
#include "codecs/json/shred_derive_json.h"

#include "codecs/json/derivation_rules.h"
#include "codecs/json/shred_layout.h"
#include "codecs/json/tape_decoder.h"
#include "common/file_io.h"
#include "core/text_lines.h"

namespace qel {

// Derivation is on, so leaves at rule targets are tried against their rule first.
ShredDeriveJSON::ShredDeriveJSON() : shredder_(/*derive=*/true) {}

EncodeResult ShredDeriveJSON::encode(const std::string& input_path, std::optional<std::int64_t> max_lines) {
  std::string data = read_file(input_path);
  TextLineViews split = split_text_line_views(data, max_lines);
  std::string covered;
  // With a line limit, the covered text is rebuilt from the kept lines.
  if (max_lines) covered = join_text_lines(split.lines, split.trailing_nl);
  LinesResult r = encode_line_views(split.lines, split.trailing_nl);
  // The whole input is moved only after encoding, because the line views point into data.
  if (!max_lines) covered = std::move(data);
  return EncodeResult{std::move(r.streams), std::move(r.stats), std::move(covered)};
}

LinesResult ShredDeriveJSON::encode_lines(const std::vector<std::string>& lines, bool trailing_nl) {
  std::vector<std::string_view> views(lines.begin(), lines.end());
  return encode_line_views(views, trailing_nl);
}

LinesResult ShredDeriveJSON::encode_line_views(const std::vector<std::string_view>& lines, bool trailing_nl) {
  // Resetting numbers keys, paths and columns afresh, which makes each call independent of earlier
  // ones.
  shredder_.reset();
  ndjson::ShredBatch batch;
  ndjson::shred_lines(lines, shredder_, batch);

  LinesResult r;
  // A rule path that has no column is written as column 0.
  std::string rules = ndjson::rules_stream([this](const std::string& path) {
    std::int64_t c = shredder_.column_of(path);
    return static_cast<std::uint64_t>(c < 0 ? 0 : c);
  });
  ndjson::put_shred_output(batch, shredder_, trailing_nl, std::move(rules), r.streams, r.stats);
  r.stats["derived"] = shredder_.derived_count();
  return r;
}

std::string ShredDeriveJSON::decode(const StreamMap& streams) {
  // No text check is passed, so decoded text is not tested as UTF-8.
  return ndjson::decode_tape_streams(streams, ndjson::TapeDialect{/*derived_tokens=*/true, nullptr});
}

}  // namespace qel
