// The signer against AWS's published Signature Version 4 examples for S3
// (bucket "examplebucket", 24 May 2013, the documentation's example keys).
#include <gtest/gtest.h>

#include "agents/s3_signing.h"

namespace qel::s3 {
namespace {

const Credentials EXAMPLE_KEYS{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
const std::string EMPTY_HASH = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string DATE = "20130524T000000Z";

std::string signature_of(const std::string& authorization) {
  return authorization.substr(authorization.find("Signature=") + 10);
}

TEST(S3Signing, PublishedExamples) {
  struct Case {
    const char* name;
    SigningRequest request;
    const char* signed_headers;
    const char* signature;
  };
  const Case cases[] = {
      {"GET object with a range",
       {"GET", "/test.txt", {},
        {{"Host", "examplebucket.s3.amazonaws.com"}, {"Range", "bytes=0-9"},
         {"x-amz-content-sha256", EMPTY_HASH}, {"x-amz-date", DATE}},
        EMPTY_HASH},
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT object with a key needing escapes",
       {"PUT", "/" + uri_encode("test$file.text", true), {},
        {{"Host", "examplebucket.s3.amazonaws.com"}, {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
         {"x-amz-date", DATE}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
         {"x-amz-content-sha256", sha256_hex("Welcome to Amazon S3.")}},
        sha256_hex("Welcome to Amazon S3.")},
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET bucket lifecycle (a sub-resource without value)",
       {"GET", "/", {{"lifecycle", ""}},
        {{"Host", "examplebucket.s3.amazonaws.com"}, {"x-amz-date", DATE}, {"x-amz-content-sha256", EMPTY_HASH}},
        EMPTY_HASH},
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"GET bucket listing with parameters out of order",
       {"GET", "/", {{"prefix", "J"}, {"max-keys", "2"}},
        {{"Host", "examplebucket.s3.amazonaws.com"}, {"x-amz-date", DATE}, {"x-amz-content-sha256", EMPTY_HASH}},
        EMPTY_HASH},
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string auth = authorization_header(c.request, EXAMPLE_KEYS, DATE, "us-east-1");
    EXPECT_EQ(auth.substr(0, auth.find(",SignedHeaders")),
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request");
    EXPECT_NE(auth.find(std::string("SignedHeaders=") + c.signed_headers + ","), std::string::npos) << auth;
    EXPECT_EQ(signature_of(auth), c.signature);
  }
}

TEST(S3Signing, PathsAreEncodedOnceAndNeverNormalised) {
  EXPECT_EQ(uri_encode("a/../b", true), "a/../b");
  EXPECT_EQ(uri_encode("a b+c.csv", true), "a%20b%2Bc.csv");
  EXPECT_EQ(uri_encode("\xc3\xa9/x.log", true), "%C3%A9/x.log");
  EXPECT_EQ(uri_encode("already%20encoded", true), "already%2520encoded");
  EXPECT_EQ(uri_encode("a/b", false), "a%2Fb");
  SigningRequest r{"GET", "/bucket/a/../b", {}, {{"host", "h"}}, EMPTY_HASH};
  EXPECT_EQ(canonical_request(r).substr(0, 19), "GET\n/bucket/a/../b\n");
}

TEST(S3Signing, CanonicalQuerySortsEncodedNamesAndEncodesValues) {
  EXPECT_EQ(canonical_query({{"prefix", "a b/c"}, {"list-type", "2"}, {"continuation-token", "x+y="}}),
            "continuation-token=x%2By%3D&list-type=2&prefix=a%20b%2Fc");
}

}  // namespace
}  // namespace qel::s3
