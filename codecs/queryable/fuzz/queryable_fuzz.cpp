// libFuzzer target for the queryable codecs' read side (built and run by
// scripts/fuzz, see codecs/queryable/CMakeLists.txt).
#include "codecs/queryable/fuzz/exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel::fuzzing::exercise(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
