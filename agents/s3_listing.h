// The reply of a ListObjectsV2 request read into a page of the listing. The
// reply comes from the store, so it is taken as untrusted: anything that is
// not a listing is an S3Error "MalformedReply", never a crash.
#pragma once

#include <string>

#include "agents/s3_client.h"

namespace qel::s3 {

// The page in `body` (`status` is the reply's, carried by the error): the
// entries in reply order with their keys decoded when the reply says it
// URL-encoded them ("EncodingType" "url": "+" a blank, %XX a byte), whether
// more pages follow and the next page's token (empty when absent).
ListPage parse_list_objects_v2(const std::string& body, long status);

}  // namespace qel::s3
