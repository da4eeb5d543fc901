// Whether a downloaded object is the object the store listed: checked before
// its container is trusted and the original deleted, since a store or a proxy
// may hand over other bytes (altered, cut short, a newer version) under
// headers that look right.
#pragma once

#include <optional>
#include <string>

#include "agents/s3_client.h"

namespace qel::tier {

// Why the download `got` (download_file's result) is not the object listed
// as `listed`, or absent when nothing tells them apart:
//  - the bytes written differ in number from the listing's size, or from the
//    reply's Content-Length when it has one;
//  - the listing names an ETag and the reply another one, or none (the
//    object was replaced after the listing); ETags compare without their
//    quotes;
//  - the reply's ETag is a plain MD5 (32 hex digits, no "-N" part count of a
//    multipart upload) and the reply names no KMS key ("aws:kms",
//    "aws:kms:dsse") and no customer key, under which an S3 ETag is no MD5,
//    and the MD5 of the bytes is another one.
std::optional<std::string> download_mismatch(const s3::ListEntry& listed, const s3::ObjectInfo& got);

// An ETag without the quotes S3 sends it in: the form compared above, and
// the one the ledger records a tiered version by.
std::string bare_etag(const std::string& etag);

}  // namespace qel::tier
