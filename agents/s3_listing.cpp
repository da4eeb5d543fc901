// Reading ListObjectsV2 replies (see s3_listing.h).
#include "agents/s3_listing.h"

#include <pugixml.hpp>

namespace qel::s3 {
namespace {

// Decodes a form-encoded text ("+" is a blank, %XX a byte).
std::string form_decode(const std::string& text) {
  // One pass from left to right: "a%2Fb+c" becomes "a/b c".
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A hex digit's value in either case, else -1, so a "%" not followed by two hex digits ("%zz",
    // or a trailing "%4") stays literal.
    auto hex = [](char h) -> int {
      if (h >= '0' && h <= '9') return h - '0';
      if (h >= 'a' && h <= 'f') return h - 'a' + 10;
      if (h >= 'A' && h <= 'F') return h - 'A' + 10;
      return -1;
    };
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      // Both digits exist because i + 2 < size; i then steps past them.
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Unparsable text, no ListBucketResult root, or a Contents entry without Key throws MalformedReply
// carrying `status`; a missing LastModified, Size or ETag gives empty text or 0.
ListPage parse_list_objects_v2(const std::string& body, long status) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size()))
    throw S3Error("ListObjectsV2", "MalformedReply", status, "the listing is not XML");
  const pugi::xml_node result = doc.child("ListBucketResult");
  if (!result) throw S3Error("ListObjectsV2", "MalformedReply", status, "no ListBucketResult");
  // Only the exact text "url" turns decoding on, and only keys are decoded.
  const bool url_encoded = std::string(result.child("EncodingType").text().get()) == "url";
  ListPage page;
  for (pugi::xml_node node : result.children("Contents")) {
    if (!node.child("Key")) throw S3Error("ListObjectsV2", "MalformedReply", status, "an entry without Key");
    ListEntry entry;
    entry.key = node.child("Key").text().get();
    if (url_encoded) entry.key = form_decode(entry.key);
    entry.last_modified = node.child("LastModified").text().get();
    entry.size = node.child("Size").text().as_ullong();
    entry.etag = node.child("ETag").text().get();
    page.contents.push_back(std::move(entry));
  }
  // Only the exact text "true" marks more pages; anything else ends the listing.
  page.is_truncated = std::string(result.child("IsTruncated").text().get()) == "true";
  page.next_continuation_token = result.child("NextContinuationToken").text().get();
  return page;
}

}  // namespace qel::s3
