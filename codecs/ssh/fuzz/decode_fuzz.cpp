// Fuzz target for the ssh codec. An input whose first byte is even is its
// "lines" stream: the ssh decoder must give text or a qel error, never
// crash, and the text must round-trip in turn. An input whose first byte is odd is a template file, a NUL byte and
// a log (no NUL: a log without templates): the log encoded with the file's
// wildcard templates, whole and in chunks of three lines, must decode back
// to exactly its lines through a codec made without the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "core/text_lines.h"
#include "codecs/ssh/ssh_codec.h"

namespace {

void expect_round_trip(const std::vector<std::string>& lines, bool trailing_nl,
                       const std::vector<qel::WildcardPattern>& patterns) {
  qel::LinesResult encoded = qel::encode_template_lines(lines, trailing_nl, patterns);
  if (qel::SSHCodec().decode(encoded.streams) != qel::join_text_lines(lines, trailing_nl)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    qel::StreamMap streams;
    streams.set(qel::TEMPLATE_LINES_STREAM, std::string(rest));
    std::string decoded;
    try {
      decoded = qel::SSHCodec().decode(streams);
    } catch (const qel::Error&) {
      return 0;
    }
    const qel::TextLines text = qel::split_text_lines(decoded);
    expect_round_trip(text.lines, text.trailing_nl, {});
    return 0;
  }
  const std::size_t nul = rest.find('\0');
  const std::vector<qel::WildcardPattern> patterns =
      nul == std::string_view::npos ? std::vector<qel::WildcardPattern>{} : qel::parse_template_csv(rest.substr(0, nul));
  const qel::TextLines text = qel::split_text_lines(nul == std::string_view::npos ? rest : rest.substr(nul + 1));
  expect_round_trip(text.lines, text.trailing_nl, patterns);
  for (std::size_t at = 0; at < text.lines.size(); at += 3) {
    const std::vector<std::string> chunk(text.lines.begin() + static_cast<std::ptrdiff_t>(at),
                                         text.lines.begin() + static_cast<std::ptrdiff_t>(std::min(at + 3, text.lines.size())));
    expect_round_trip(chunk, at + 3 < text.lines.size() || text.trailing_nl, patterns);
  }
  return 0;
}
