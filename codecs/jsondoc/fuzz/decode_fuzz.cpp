// Fuzz entry for the jsondoc decoder: the input is cut into the five doc-mode
// streams (each a varint length, then its bytes; a short input gives empty or
// missing streams). Decoding must return or raise QELError, nothing else, and
// streams that decode must decode to the same bytes as a container keeps them
// (without the bytes past the decoder's reads).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "codecs/jsondoc/doc_decoder.h"
#include "common/errors.h"
#include "core/fuzz/kept_streams.h"
#include "core/varint.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const char* const names[] = {"meta", "skeleton", "colids", "value_index", "values", "raw"};
  qel::StreamMap streams;
  std::size_t pos = 0;
  for (const char* name : names) {
    if (pos >= input.size()) break;
    std::uint64_t length;
    try {
      std::tie(length, pos) = qel::decode_varint(input, pos);
    } catch (const qel::Error&) {
      break;
    }
    const std::size_t take = length < input.size() - pos ? static_cast<std::size_t>(length) : input.size() - pos;
    streams.set(name, std::string(input.substr(pos, take)));
    pos += take;
  }
  try {
    const std::string out = qel::decode_document(streams);
    const std::size_t bound = streams.get_or_empty("skeleton").size() + streams.get_or_empty("values").size() +
                              streams.get_or_empty("raw").size();
    if (out.size() > bound) __builtin_trap();
    if (qel::decode_document(qel::fuzzing::kept_for_decoder(streams, qel::doc_stream_limits())) != out)
      __builtin_trap();
  } catch (const qel::QELError&) {
  }
  return 0;
}
