/*
 * Compares a download's reply and bytes with its listing entry in a fixed order. It checks the
 * size against the listing, then against Content-Length, then the ETag against the listing's, then
 * the bytes' MD5 against the ETag when that ETag can be an MD5. The first difference found is
 * returned as the reason.
 */
#include "agents/download_check.h"

#include "common/ascii_text.h"

namespace qel::tier {
namespace {

// Whether the ETag is the MD5 of the object's bytes: what S3 gives for an
// object stored in one piece, unencrypted or under S3's own keys.
bool etag_is_md5(const std::string& etag, const s3::ObjectInfo& got) {
  // A multipart ETag holds a '-', which is not a hex digit, so it never passes as an MD5.
  if (etag.size() != 32) return false;
  for (char c : etag)
    if (!is_ascii_hex(c)) return false;
  const std::string sse = ascii_lower(got.server_side_encryption);
  return sse != "aws:kms" && sse != "aws:kms:dsse" && got.customer_key_algorithm.empty();
}

}  // namespace

std::string bare_etag(const std::string& etag) {
  // For example, "\"abc\"" becomes abc, while a lone quote of size 1 is returned unchanged.
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') return etag.substr(1, etag.size() - 2);
  return etag;
}

std::optional<std::string> download_mismatch(const s3::ListEntry& listed, const s3::ObjectInfo& got) {
  if (got.size != listed.size)
    return "downloaded " + std::to_string(got.size) + " bytes, the listing says " + std::to_string(listed.size);
  if (got.content_length && *got.content_length != got.size)
    return "downloaded " + std::to_string(got.size) + " bytes, the reply announced " +
           std::to_string(*got.content_length);
  const std::string etag = bare_etag(got.etag);
  // A listing without an ETag skips this check, but a reply without one against a listed ETag is a
  // mismatch.
  if (!listed.etag.empty() && etag != bare_etag(listed.etag))
    return "the reply's ETag " + (etag.empty() ? std::string("is missing") : etag) + ", the listing's is " +
           bare_etag(listed.etag) + " (replaced since the listing?)";
  if (etag_is_md5(etag, got) && ascii_lower(etag) != ascii_lower(got.md5))
    return "the MD5 of the bytes is " + got.md5 + ", their ETag says " + etag;
  return std::nullopt;
}

}  // namespace qel::tier
