// Fuzz target for what the tiering agent reads of a bucket listing: the
// input is a ListObjectsV2 reply body. It must give a page or an S3Error,
// never a crash; each entry's time must give seconds or an InvalidValue,
// and the tiering policy must take each key as it stands.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agents/qel_tier.h"
#include "agents/s3_listing.h"
#include "common/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::string> includes = {"*.csv", "*.log", "*.json"};
  qel::s3::ListPage page;
  try {
    page = qel::s3::parse_list_objects_v2(std::string(reinterpret_cast<const char*>(data), size), 200);
  } catch (const qel::s3::S3Error&) {
    return 0;
  }
  for (const qel::s3::ListEntry& entry : page.contents) {
    qel::tier::should_tier(entry.key, includes);
    try {
      qel::tier::epoch_seconds(entry.last_modified);
    } catch (const qel::InvalidValue&) {
    }
  }
  return 0;
}
