// Fuzz target for the template engine of the log and ssh codecs. An input
// whose first byte is even is a "lines" stream: it must decode or raise a
// qel error, never crash, and the output ceiling is kept small so hostile
// counts cannot allocate gigabytes. An input whose first byte is odd is text:
// cut into lines, encoded whole and in chunks of three lines, and every
// result must decode back to exactly those lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/errors.h"
#include "core/text_lines.h"
#include "codecs/log/template_lines.h"

namespace {

void expect_round_trip(const std::vector<std::string>& lines, bool trailing_nl) {
  qel::LinesResult encoded = qel::encode_template_lines(lines, trailing_nl);
  if (qel::decode_template_lines(encoded.streams) != qel::join_text_lines(lines, trailing_nl)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    qel::StreamMap streams;
    streams.set(qel::TEMPLATE_LINES_STREAM, std::move(rest));
    try {
      qel::decode_template_lines(streams, 1 << 24);
    } catch (const qel::Error&) {
    }
    return 0;
  }
  qel::TextLines text = qel::split_text_lines(rest);
  expect_round_trip(text.lines, text.trailing_nl);
  for (std::size_t at = 0; at < text.lines.size(); at += 3) {
    std::vector<std::string> chunk(text.lines.begin() + static_cast<std::ptrdiff_t>(at),
                                   text.lines.begin() + static_cast<std::ptrdiff_t>(std::min(at + 3, text.lines.size())));
    expect_round_trip(chunk, at + 3 < text.lines.size() || text.trailing_nl);
  }
  return 0;
}
