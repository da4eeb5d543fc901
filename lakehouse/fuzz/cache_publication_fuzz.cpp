// Fuzz target for the record a gateway cache file is published with, read
// back from the cache folder (where anyone who can write there may have put
// anything). The input is the record's text. Reading it must give a record
// or nothing, never a crash; a record read back is written the same way
// again, and reads back as itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "lakehouse/cache_publication.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<qel::CachePublication> record = qel::publication_from_text(text);
  if (!record) return 0;
  if (record->digest.size() != 32 || !record->source.cacheable()) std::abort();
  const std::optional<qel::CachePublication> again = qel::publication_from_text(qel::publication_text(*record));
  if (!again || !(*again == *record)) std::abort();
  return 0;
}
