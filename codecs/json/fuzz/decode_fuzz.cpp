// Fuzz target for the json codec. The input is cut into the eight streams
// (each but the last prefixed by a one-byte length) and decoded: any input
// must end in text or one of the decoder's error kinds, and streams that
// decode must decode to the same text as a container keeps them (without the
// bytes past the decoder's reads). The input's lines are also encoded and
// must decode back to themselves.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "codecs/json/shred_derive_json.h"
#include "common/errors.h"
#include "core/fuzz/kept_streams.h"
#include "core/text_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static const char* names[] = {"meta", "flags", "tape", "keyvocab", "rules", "value_index", "values", "verbatim"};
  qel::StreamMap streams;
  std::size_t p = 0;
  for (int i = 0; i < 8; ++i) {
    std::size_t len = in.size() - p;
    if (i < 7) {
      len = p < in.size() ? static_cast<unsigned char>(in[p++]) : 0;
      len = std::min(len, in.size() - p);
    }
    streams.set(names[i], std::string(in.substr(p, len)));
    p += len;
  }
  std::optional<std::string> decoded;
  try {
    decoded = qel::ShredDeriveJSON().decode(streams);
  } catch (const qel::IndexLookup&) {
  } catch (const qel::KeyLookup&) {
  } catch (const qel::InvalidValue&) {
  }
  if (decoded) {
    const qel::StreamMap kept = qel::fuzzing::kept_for_decoder(streams, qel::ShredDeriveJSON().stream_limits());
    if (qel::ShredDeriveJSON().decode(kept) != *decoded) std::abort();
  }

  qel::TextLineViews split = qel::split_text_line_views(in);
  try {
    qel::ShredDeriveJSON codec;
    auto r = codec.encode_line_views(split.lines, split.trailing_nl);
    if (qel::ShredDeriveJSON().decode(r.streams) != in) std::abort();
  } catch (const qel::QELError&) {  // nesting too deep
  }
  return 0;
}
