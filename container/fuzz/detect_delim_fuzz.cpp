// Fuzz target: the delimiter test over any file head, read as a whole file
// and as the cut head of a longer one. It must end in one of the four
// candidates or none, never a crash or a read past the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/py_text.h"
#include "container/detect_family.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::u32string text =
      qel::py::decode_utf8_replace(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const bool cut_short : {false, true}) {
    const auto d = qel::_detect_delim(text, cut_short);
    if (d && *d != "," && *d != "\t" && *d != ";" && *d != "|") std::abort();
  }
  return 0;
}
