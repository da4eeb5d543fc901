// OpenSSL's libcrypto, bound on first use: SHA-256 of trailers and digests,
// SHA-1 of cache names, MD5 of downloads checked against S3 ETags, HMAC of
// S3 signatures, Base64 and constant-time comparison. A run that hashes nothing (--version, --help, a query) never
// loads it. Programs that link Arrow still load it at start, ahead of
// libparquet's private copy; the functions here come from libcrypto itself
// either way.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace qel {

// The functions of libcrypto that qel calls, as its headers declare them.
struct CryptoLibrary {
  decltype(&EVP_MD_CTX_new) MD_CTX_new;
  decltype(&EVP_MD_CTX_free) MD_CTX_free;
  decltype(&EVP_DigestInit_ex) DigestInit_ex;
  decltype(&EVP_DigestUpdate) DigestUpdate;
  decltype(&EVP_DigestFinal_ex) DigestFinal_ex;
  decltype(&EVP_Digest) Digest;
  decltype(&EVP_sha256) sha256;
  decltype(&EVP_sha1) sha1;
  decltype(&EVP_md5) md5;
  decltype(&HMAC) hmac;
  decltype(&EVP_EncodeBlock) EncodeBlock;
  decltype(&CRYPTO_memcmp) memcmp;
};

// libcrypto's functions, the library opened on the first call;
// ModuleLoadFailure when this installation lacks it.
const CryptoLibrary& crypto_library();

}  // namespace qel
