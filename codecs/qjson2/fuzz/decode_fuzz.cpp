// Fuzz target for the qjson2 codec. An input whose first byte is even is a
// set of streams (core/stream_blob.h): it must decode or raise a qel error,
// never crash, and what it decodes to must round-trip in turn. An input
// whose first byte is odd is NDJSON text: encoded with small row groups (so
// rows span several groups and templates), it must decode back to exactly
// its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/file_io.h"
#include "core/stream_blob.h"
#include "codecs/qjson2/multi_template_json.h"

namespace {

void expect_round_trip(std::string_view text) {
  static const qel::TempDir scratch("qel-fuzz-");
  const std::string path = scratch.path() + "/lines.ndjson";
  qel::write_file_atomic(path, text);
  const qel::EncodeResult encoded = qel::MultiTemplateJSON(3).encode(path);
  if (encoded.original != text || qel::MultiTemplateJSON().decode(encoded.streams) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 1) {
    expect_round_trip(rest);
    return 0;
  }
  std::string decoded;
  try {
    decoded = qel::MultiTemplateJSON().decode(qel::split_stream_blob(rest, "fuzz input"));
  } catch (const qel::Error&) {
    return 0;
  }
  expect_round_trip(decoded);
  return 0;
}
