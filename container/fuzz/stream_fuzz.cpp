// Fuzz target for the reader of the stream container: the input is a whole
// stream container file (magic, codec byte, frames, closing digest). Every
// input must end in the decoded file or a qel error, never a crash; a
// decoded file must hash to the container's closing digest, and a refusal
// must leave no output behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/file_io.h"
#include "container/integrity.h"
#include "container/sha256.h"
#include "container/stream_decompress.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const qel::TempDir scratch("qel-fuzz-");
  const std::string output = scratch.path() + "/decoded";
  const qel::IntegritySplit split = qel::_split_integrity(std::string_view(reinterpret_cast<const char*>(data), size));
  std::ostringstream lines;
  try {
    qel::decompress_stream(split.core, output, split.expected, lines);
  } catch (const qel::Error&) {
    if (qel::path_exists(output)) std::abort();
    return 0;
  }
  if (!split.expected || qel::sha256(qel::read_file(output)) != *split.expected) std::abort();
  qel::remove_quietly(output);
  return 0;
}
