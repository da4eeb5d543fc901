// An RFC 3161 time stamp of the attestation's root hash: the request written
// by hand as a fixed 59-byte DER TimeStampReq (so it can be audited byte by
// byte), sent by HTTP POST to a time-stamp authority, and a light sanity test
// of the reply (DER, embeds the digest, status granted). Verifying the
// token's signature is left to its recipient (`openssl ts -verify`).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace qel::reports {

// The authority's reply is awaited this long to connect and for each piece.
inline constexpr std::chrono::seconds TSA_TIMEOUT{30};

// TimeStampReq{version 1, messageImprint{SHA-256, digest}, certReq TRUE}: no
// policy, nonce or extensions. InvalidValue unless the digest has 32 bytes.
std::string _build_tsq(std::string_view digest32);

// The reply's sanity test, in this order: longer than 200 bytes, first byte
// 0x30, the digest present, and 02 01 00 (status granted) within the first
// 12 bytes.
bool timestamp_reply_sane(std::string_view reply, std::string_view digest32);

struct TimestampResult {
  bool ok = false;            // the sanity test passed
  std::uint64_t length = 0;   // bytes of the token written
};

// Stamps the root hash (64 hexadecimal digits) at the authority `tsa` and
// writes its reply, whole and unchanged, to `out_path`. Every failure (bad
// hexadecimal, the network, an error status, the time-out, writing the
// token) is an error, and no token file is written unless the whole reply
// arrived. A reply that fails the sanity test is still written.
TimestampResult rfc3161_timestamp(const std::string& root_hash_hex, const std::string& out_path,
                                  const std::string& tsa,
                                  std::chrono::milliseconds timeout = TSA_TIMEOUT);

}  // namespace qel::reports
