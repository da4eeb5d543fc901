// AWS Signature Version 4 for S3 requests, on OpenSSL's HMAC and SHA-256.
//
// S3 signs the path as it is sent: each segment percent-encoded once, "/"
// kept, and no dot-segment folding ("a/../b" stays "a/../b"), so the HTTP
// client must send the target exactly as given.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::s3 {

struct Credentials {
  std::string access_key;
  std::string secret_key;
  std::string session_token;  // empty: none (else sent and signed as x-amz-security-token)
};

// Percent-encodes every byte except A-Z a-z 0-9 - . _ ~ (and "/" when
// `keep_slash`), with upper-case hexadecimal digits.
std::string uri_encode(std::string_view text, bool keep_slash);

// What a signature covers. Query parameters and header values are given
// unencoded; header names in any case.
struct SigningRequest {
  std::string method;
  std::string encoded_path;  // "/bucket/key" already encoded with uri_encode(..., true)
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;  // every header to sign, host included
  std::string payload_hash;                                  // lower-case hex SHA-256 of the body
};

// The canonical query string: names and values encoded, sorted by name then value.
std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query);
std::string canonical_request(const SigningRequest& request);
// amz_date: "YYYYMMDDTHHMMSSZ".
std::string string_to_sign(const std::string& canonical, const std::string& amz_date, const std::string& region,
                           const std::string& service);
// The value of the Authorization header.
std::string authorization_header(const SigningRequest& request, const Credentials& credentials,
                                 const std::string& amz_date, const std::string& region,
                                 const std::string& service = "s3");

// Lower-case hex SHA-256 of bytes.
std::string sha256_hex(std::string_view data);

}  // namespace qel::s3
