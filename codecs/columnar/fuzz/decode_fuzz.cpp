// Fuzz target for the columnar codec and the typed columns under it. An input
// whose first byte is even is a set of streams (core/stream_blob.h): it must
// decode or raise a qel error, never crash, with the output ceiling kept
// small so hostile counts cannot allocate gigabytes. An input whose first
// byte is odd is text: cut into lines and encoded whole and in chunks of
// three lines, comma-separated with quotes and tab-separated without, and
// every result must decode back to exactly those lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/errors.h"
#include "core/stream_blob.h"
#include "core/text_lines.h"
#include "codecs/columnar/columnar_delimited.h"

namespace {

void expect_round_trip(qel::ColumnarDelimited& codec, const std::vector<std::string>& lines, bool trailing_nl) {
  qel::LinesResult encoded = codec.encode_lines(lines, trailing_nl);
  if (codec.decode(encoded.streams) != qel::join_text_lines(lines, trailing_nl)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    try {
      qel::decode_columnar(qel::split_stream_blob(rest, "fuzz input"), 1 << 24);
    } catch (const qel::Error&) {
    }
    return 0;
  }
  qel::TextLines text = qel::split_text_lines(rest);
  qel::ColumnarDelimited quoted(",", true), tabs("\t", false);
  for (qel::ColumnarDelimited* codec : {&quoted, &tabs}) {
    expect_round_trip(*codec, text.lines, text.trailing_nl);
    for (std::size_t at = 0; at < text.lines.size(); at += 3) {
      std::vector<std::string> chunk(text.lines.begin() + static_cast<std::ptrdiff_t>(at),
                                     text.lines.begin() + static_cast<std::ptrdiff_t>(std::min(at + 3, text.lines.size())));
      expect_round_trip(*codec, chunk, at + 3 < text.lines.size() || text.trailing_nl);
    }
  }
  return 0;
}
