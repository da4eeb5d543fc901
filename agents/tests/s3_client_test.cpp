// Our S3 client against a local S3-compatible store.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "agents/qel_tier.h"
#include "agents/s3_client.h"
#include "agents/tests/s3_test_store.h"
#include "common/http_client.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace qel::s3 {
namespace {

using testing_support::S3TestStore;
using testing_support::ScratchDir;
using testing_support::slurp_file;

TEST(S3Client, SignaturesAreChecked) {
  S3TestStore store(/*check_signatures=*/true);
  Client good = store.client();
  good.create_bucket("signed");
  good.put_object("signed", "in/plain.csv", "a,b\n1,2\n");
  EXPECT_EQ(good.get_object("signed", "in/plain.csv"), "a,b\n1,2\n");
  EXPECT_EQ(good.head_object("signed", "in/plain.csv").size, 8u);
  // (That store's check also refuses boto3's own signature of a prefix holding "/".)
  EXPECT_EQ(good.list_objects_v2("signed", "in").contents.size(), 1u);

  Client wrong = store.client(store.key(), store.secret() + "x");
  try {
    wrong.get_object("signed", "in/plain.csv");
    FAIL() << "a wrong secret was accepted";
  } catch (const S3Error& e) {
    EXPECT_EQ(e.status(), 403);
    EXPECT_EQ(e.code(), "SignatureDoesNotMatch");
    EXPECT_EQ(std::string(e.what()).find(store.secret()), std::string::npos);
    EXPECT_EQ(std::string(e.what()).find("plain.csv"), std::string::npos);
  }

  // A role session: the token is sent and signed; without it the keys are refused.
  ::setenv("AWS_ACCESS_KEY_ID", store.session()["key"].get<std::string>().c_str(), 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", store.session()["secret"].get<std::string>().c_str(), 1);
  ::setenv("AWS_SESSION_TOKEN", store.session()["token"].get<std::string>().c_str(), 1);
  ClientSettings from_env;
  from_env.endpoint = store.endpoint();
  from_env.max_attempts = 1;
  EXPECT_EQ(Client(from_env).get_object("signed", "in/plain.csv"), "a,b\n1,2\n");
  ::unsetenv("AWS_SESSION_TOKEN");
  EXPECT_THROW(Client(from_env).get_object("signed", "in/plain.csv"), S3Error);
  ::unsetenv("AWS_ACCESS_KEY_ID");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
}

TEST(S3Client, SharedCredentialsFileAndProfile) {
  S3TestStore store(true);
  store.client().create_bucket("creds");
  ScratchDir dir;
  const std::string file = dir.write("credentials", "[default]\naws_access_key_id = nobody\naws_secret_access_key = x\n"
                                                    "[agent]\naws_access_key_id = " + store.key() +
                                                        "\naws_secret_access_key = " + store.secret() + "\n");
  ::unsetenv("AWS_ACCESS_KEY_ID");
  ::setenv("AWS_SHARED_CREDENTIALS_FILE", file.c_str(), 1);
  ::setenv("AWS_PROFILE", "agent", 1);
  ClientSettings settings;
  settings.endpoint = store.endpoint();
  settings.access_key = "only-one-of-two";  // ignored: the chain applies
  EXPECT_NO_THROW(Client(settings).list_objects_v2("creds", ""));
  ::setenv("AWS_PROFILE", "default", 1);
  EXPECT_THROW(Client(settings).list_objects_v2("creds", ""), S3Error);
  ::unsetenv("AWS_PROFILE");
  ::unsetenv("AWS_SHARED_CREDENTIALS_FILE");
}

TEST(S3Client, UnusualKeysAndPagedListings) {
  S3TestStore store;
  Client s3 = store.client();
  s3.create_bucket("keys");
  const std::vector<std::string> odd = {"a b+c.csv", "\xc3\xa9/x.log", "a/../b", "pct%20.csv"};
  for (const auto& key : odd) s3.put_object("keys", key, "body of " + key);
  // boto3 sees the very keys we wrote.
  const std::string seen = store.boto3(
      "print(json.dumps(sorted(o['Key'] for o in s3.list_objects_v2(Bucket='keys')['Contents'])))");
  std::vector<std::string> expected = odd;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(nlohmann::json::parse(seen).get<std::vector<std::string>>(), expected);
  for (const auto& key : odd) EXPECT_EQ(s3.get_object("keys", key), "body of " + key) << key;

  store.boto3("for i in range(1001):\n    s3.put_object(Bucket='keys', Key='many/%04d.csv' % i, Body=b'x')\n");
  tier::ObjectListing listing(s3, "keys", "many/");
  std::size_t count = 0;
  while (auto entry = listing.next()) {
    char expected_key[32];
    std::snprintf(expected_key, sizeof expected_key, "many/%04zu.csv", count++);
    EXPECT_EQ(entry->key, expected_key);
  }
  EXPECT_EQ(count, 1001u);
  const ListPage first = s3.list_objects_v2("keys", "many/");
  EXPECT_TRUE(first.is_truncated);
  EXPECT_EQ(first.contents.size(), 1000u);
}

TEST(S3Client, ErrorsTellMissingKeysFromMissingBuckets) {
  S3TestStore store;
  Client s3 = store.client();
  s3.create_bucket("errs");
  try {
    s3.get_object("errs", "absent");
    FAIL();
  } catch (const S3Error& e) {
    EXPECT_TRUE(e.no_such_key());
  }
  try {
    s3.get_object("no-such-bucket", "absent");
    FAIL();
  } catch (const S3Error& e) {
    EXPECT_FALSE(e.no_such_key());
    EXPECT_EQ(e.code(), "NoSuchBucket");
  }
  try {
    s3.head_object("errs", "absent");
    FAIL();
  } catch (const S3Error& e) {
    EXPECT_EQ(e.status(), 404);
  }
  s3.put_object("errs", "gone", "x");
  s3.delete_object("errs", "gone");
  EXPECT_THROW(s3.head_object("errs", "gone"), S3Error);
}

TEST(S3Client, StreamedTransfersSingleAndMultipart) {
  S3TestStore store;
  ScratchDir dir;
  const std::string body = testing_support::noise(3 * 1024 * 1024 + 17);
  const std::string path = dir.write("big", body);
  for (bool multipart : {false, true}) {
    SCOPED_TRACE(multipart);
    ClientSettings settings;
    settings.endpoint = store.endpoint();
    settings.access_key = settings.secret_key = "test";
    if (multipart) {
      settings.multipart_threshold = 1024 * 1024;
      settings.part_size = 1024 * 1024;
    }
    Client s3(settings);
    s3.create_bucket("big");
    s3.upload_file(path, "big", "obj");
    const ObjectInfo info = s3.download_file("big", "obj", dir.file("back"));
    EXPECT_EQ(info.size, body.size());
    EXPECT_EQ(slurp_file(dir.file("back")), body);
    const std::string etag = store.boto3("print(s3.head_object(Bucket='big', Key='obj')['ETag'])");
    EXPECT_EQ(info.etag + "\n", etag);
    EXPECT_EQ(etag.find("-4\"") != std::string::npos, multipart) << etag;
  }
}

TEST(S3Client, MissingUploadSourceAndUnreachableStore) {
  ClientSettings settings;
  settings.endpoint = "http://127.0.0.1:9";
  settings.access_key = settings.secret_key = "test";
  settings.max_attempts = 2;
  settings.retry_pause = std::chrono::milliseconds(1);
  Client s3(settings);
  EXPECT_THROW(s3.list_objects_v2("b", ""), HttpFailure);
  EXPECT_THROW(s3.upload_file("/nonexistent/file", "b", "k"), OSError);
}

// A store (or anything between) whose reply lies about its length: every
// call fails with the HTTP failure, never returns the bytes as the object.
TEST(S3Client, RepliesThatLieAboutTheirLengthFail) {
  ScratchDir root;
  std::filesystem::create_directories(root.file("b"));
  root.write("b/k", std::string(5000, 'k'));
  testing_support::LoopbackHttpServer server(root.path());
  ASSERT_TRUE(server.running());
  for (const std::string lie : {"cl=full|half", "cl=full&te=chunked", "cl=half&close=1&later=1", "cl=full&send=half"}) {
    SCOPED_TRACE(lie);
    ClientSettings settings;
    settings.endpoint = server.url("/framing/" + lie);
    settings.access_key = settings.secret_key = "test";
    settings.max_attempts = 1;
    Client s3(settings);
    EXPECT_THROW(s3.get_object("b", "k"), HttpFailure);
    EXPECT_THROW(s3.download_file("b", "k", root.file("got")), HttpFailure);
  }
  ClientSettings settings;
  settings.endpoint = server.url("/framing/cl=full|half");
  settings.access_key = settings.secret_key = "test";
  settings.max_attempts = 1;
  EXPECT_THROW(Client(settings).head_object("b", "k"), HttpFailure);
}

}  // namespace
}  // namespace qel::s3
