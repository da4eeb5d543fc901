/*
 * Computes the SigV4 Authorization value. The request becomes a canonical text: method, path,
 * sorted encoded query, lower-cased trimmed sorted headers, their names and the payload hash. That
 * text's hash goes into a string to sign, scoped to day, region and service, which is signed with
 * a key derived from the secret by chained HMACs. session_token is not read here, so a token
 * header is signed only when it is already among the request's headers.
 */
#include "agents/s3_signing.h"

#include <algorithm>

#include "common/ascii_text.h"
#include "common/crypto_library.h"
#include "common/errors.h"
#include "common/printed_forms.h"
#include "container/sha256.h"

namespace qel::s3 {
namespace {

// Returns the raw digest bytes, not hex, so each result can key the next HMAC; a failing library
// call throws.
std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const CryptoLibrary& crypto = crypto_library();
  if (!crypto.hmac(crypto.sha256(), key.data(), static_cast<int>(key.size()),
                   reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len))
    throw Error("HMAC-SHA256 failed");
  return std::string(reinterpret_cast<const char*>(out), len);
}

// Header values are signed with surrounding blanks removed and inner runs of
// blanks folded to one.
std::string trim_value(const std::string& value) {
  // The flag is set only once output exists, so leading blanks vanish, and a run of blanks emits
  // one space only when more text follows: "  a \t b  " gives "a b".
  std::string out;
  bool blank = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> sorted_headers(const SigningRequest& request) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : request.headers) headers.emplace_back(ascii_lower(name), trim_value(value));
  // Sorted stably by lower-cased name only, so repeated names keep their given order, each on its
  // own line.
  std::stable_sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return headers;
}

std::string signed_header_names(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string names;
  for (const auto& h : headers) names += (names.empty() ? "" : ";") + h.first;
  return names;
}

}  // namespace

std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }

std::string uri_encode(std::string_view text, bool keep_slash) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // Each byte is judged alone, so UTF-8 "é" becomes "%C3%A9" and a blank becomes "%20", never
    // "+"; "/" without keep_slash gives "%2F".
    const bool unreserved = is_ascii_alnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  for (const auto& [name, value] : query) encoded.emplace_back(uri_encode(name, false), uri_encode(value, false));
  // Sorting runs on the encoded pairs, name then value; a parameter with an empty value still
  // prints as "name=", for example "uploads=".
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) out += (out.empty() ? "" : "&") + name + "=" + value;
  return out;
}

std::string canonical_request(const SigningRequest& request) {
  const auto headers = sorted_headers(request);
  std::string text = request.method + "\n" + (request.encoded_path.empty() ? "/" : request.encoded_path) + "\n" +
                     canonical_query(request.query) + "\n";
  for (const auto& [name, value] : headers) text += name + ":" + value + "\n";
  // The leading newline leaves an empty line between the header lines and the signed names.
  text += "\n" + signed_header_names(headers) + "\n" + request.payload_hash;
  return text;
}

std::string string_to_sign(const std::string& canonical, const std::string& amz_date, const std::string& region,
                           const std::string& service) {
  // The scope takes the first eight characters of amz_date, the day, and must match the Credential
  // scope that authorization_header writes.
  return "AWS4-HMAC-SHA256\n" + amz_date + "\n" + amz_date.substr(0, 8) + "/" + region + "/" + service +
         "/aws4_request\n" + sha256_hex(canonical);
}

std::string authorization_header(const SigningRequest& request, const Credentials& credentials,
                                 const std::string& amz_date, const std::string& region, const std::string& service) {
  const std::string day = amz_date.substr(0, 8);
  // "AWS4" plus the secret keys an HMAC of the day, whose result keys region, then service, then
  // "aws4_request", in that order.
  std::string key = hmac_sha256("AWS4" + credentials.secret_key, day);
  key = hmac_sha256(key, region);
  key = hmac_sha256(key, service);
  key = hmac_sha256(key, "aws4_request");
  const std::string to_sign = string_to_sign(canonical_request(request), amz_date, region, service);
  const std::string signature = to_hex(hmac_sha256(key, to_sign));
  // SignedHeaders comes from the same sorted_headers step, so it lists exactly the names the
  // canonical request covered.
  return "AWS4-HMAC-SHA256 Credential=" + credentials.access_key + "/" + day + "/" + region + "/" + service +
         "/aws4_request,SignedHeaders=" + signed_header_names(sorted_headers(request)) + ",Signature=" + signature;
}

}  // namespace qel::s3
