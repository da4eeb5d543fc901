// Our S3 client against a local S3-compatible store.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "agents/qel_tier.h"
#include "agents/s3_client.h"
#include "agents/tests/s3_test_store.h"
#include "common/http_client.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/loopback_proxy.h"
#include "tests/support/run_program.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_certificates.h"

namespace qel::s3 {
namespace {

using testing_support::S3TestStore;
using testing_support::ScratchDir;
using testing_support::slurp_file;

// The store here verifies signatures, so every call through good only succeeds if the client signs
// requests the way the store expects; the eight-byte body "a,b\n1,2\n" gives the size of 8 checked
// by head_object.
TEST(S3Client, SignaturesAreChecked) {
  S3TestStore store(/*check_signatures=*/true);
  Client good = store.client();
  good.create_bucket("signed");
  good.put_object("signed", "in/plain.csv", "a,b\n1,2\n");
  EXPECT_EQ(good.get_object("signed", "in/plain.csv"), "a,b\n1,2\n");
  EXPECT_EQ(good.head_object("signed", "in/plain.csv").size, 8u);
  // (That store's check also refuses boto3's own signature of a prefix holding "/".)
  EXPECT_EQ(good.list_objects_v2("signed", "in").contents.size(), 1u);

  // Only the secret is altered, by appending "x", so the key id still matches and the store can
  // reject the request purely as a bad signature.
  Client wrong = store.client(store.key(), store.secret() + "x");
  try {
    wrong.get_object("signed", "in/plain.csv");
    FAIL() << "a wrong secret was accepted";
  } catch (const S3Error& e) {
    EXPECT_EQ(e.status(), 403);
    EXPECT_EQ(e.code(), "SignatureDoesNotMatch");
    // The error text must carry neither the secret nor the object key; both checks look for
    // substrings in what().
    EXPECT_EQ(std::string(e.what()).find(store.secret()), std::string::npos);
    EXPECT_EQ(std::string(e.what()).find("plain.csv"), std::string::npos);
  }

  // A role session: the token is sent and signed; without it the keys are refused.
  ::setenv("AWS_ACCESS_KEY_ID", store.session()["key"].get<std::string>().c_str(), 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", store.session()["secret"].get<std::string>().c_str(), 1);
  ::setenv("AWS_SESSION_TOKEN", store.session()["token"].get<std::string>().c_str(), 1);
  // No keys are set on these settings, so the client has to take the session's key, secret and
  // token from the environment variables set just above; max_attempts of 1 makes the refused call
  // below fail on its first try.
  ClientSettings from_env;
  from_env.endpoint = store.endpoint();
  from_env.max_attempts = 1;
  EXPECT_EQ(Client(from_env).get_object("signed", "in/plain.csv"), "a,b\n1,2\n");
  ::unsetenv("AWS_SESSION_TOKEN");
  // Without AWS_SESSION_TOKEN the session's key and secret alone are refused by the store, which
  // shows the token is part of what gets signed and sent.
  EXPECT_THROW(Client(from_env).get_object("signed", "in/plain.csv"), S3Error);
  ::unsetenv("AWS_ACCESS_KEY_ID");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
}

// The default profile holds a key the store does not know, so success with AWS_PROFILE=agent
// proves that profile was read, and switching to default must then fail.
TEST(S3Client, SharedCredentialsFileAndProfile) {
  S3TestStore store(true);
  store.client().create_bucket("creds");
  ScratchDir dir;
  // AWS_ACCESS_KEY_ID is unset after this so environment keys cannot take precedence over the
  // credentials file.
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
  // Each key needs careful encoding in both the request path and the signature: a space and a plus
  // sign, non-ASCII bytes, a dot-dot segment and a literal percent sequence; a wrong escape would
  // store the object under a different name.
  const std::vector<std::string> odd = {"a b+c.csv", "\xc3\xa9/x.log", "a/../b", "pct%20.csv"};
  for (const auto& key : odd) s3.put_object("keys", key, "body of " + key);
  // boto3 sees the very keys we wrote.
  const std::string seen = store.boto3(
      "print(json.dumps(sorted(o['Key'] for o in s3.list_objects_v2(Bucket='keys')['Contents'])))");
  // boto3 prints its keys sorted, so the expected list is sorted to match.
  std::vector<std::string> expected = odd;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(nlohmann::json::parse(seen).get<std::vector<std::string>>(), expected);
  for (const auto& key : odd) EXPECT_EQ(s3.get_object("keys", key), "body of " + key) << key;

  // 1001 objects is one more than the 1000 a single page returns, as checked at the end of the
  // test, so reading them all needs a second page.
  store.boto3("for i in range(1001):\n    s3.put_object(Bucket='keys', Key='many/%04d.csv' % i, Body=b'x')\n");
  tier::ObjectListing listing(s3, "keys", "many/");
  std::size_t count = 0;
  // The listing walks across pages and yields keys in order, so the nth entry must be many/
  // followed by n zero-padded to four digits, running from 0000 up to 1000.
  while (auto entry = listing.next()) {
    char expected_key[32];
    std::snprintf(expected_key, sizeof expected_key, "many/%04zu.csv", count++);
    EXPECT_EQ(entry->key, expected_key);
  }
  // A count of 1001 shows the listing went past the first truncated page and stopped at the end.
  EXPECT_EQ(count, 1001u);
  // A single list call returns only the first page, with is_truncated set.
  const ListPage first = s3.list_objects_v2("keys", "many/");
  EXPECT_TRUE(first.is_truncated);
  EXPECT_EQ(first.contents.size(), 1000u);
}

TEST(S3Client, ErrorsTellMissingKeysFromMissingBuckets) {
  S3TestStore store;
  Client s3 = store.client();
  s3.create_bucket("errs");
  try {
    // A missing key in an existing bucket must be reported as no_such_key.
    s3.get_object("errs", "absent");
    FAIL();
  } catch (const S3Error& e) {
    EXPECT_TRUE(e.no_such_key());
  }
  try {
    // A missing bucket also fails, but with the code NoSuchBucket rather than no_such_key.
    s3.get_object("no-such-bucket", "absent");
    FAIL();
  } catch (const S3Error& e) {
    EXPECT_FALSE(e.no_such_key());
    EXPECT_EQ(e.code(), "NoSuchBucket");
  }
  try {
    // A HEAD reply has no body to carry an error code, so only the 404 status is checked.
    s3.head_object("errs", "absent");
    FAIL();
  } catch (const S3Error& e) {
    EXPECT_EQ(e.status(), 404);
  }
  // After a delete, head_object must fail, so the object is truly gone.
  s3.put_object("errs", "gone", "x");
  s3.delete_object("errs", "gone");
  EXPECT_THROW(s3.head_object("errs", "gone"), S3Error);
}

TEST(S3Client, StreamedTransfersSingleAndMultipart) {
  S3TestStore store;
  ScratchDir dir;
  // The body is 3 MiB plus 17 bytes; with 1 MiB parts that is three full parts and one 17-byte
  // part, so the multipart ETag ends in "-4", while a single put has no part suffix.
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
    // The download must report the store's size and ETag and write the exact bytes back.
    const ObjectInfo info = s3.download_file("big", "obj", dir.file("back"));
    EXPECT_EQ(info.size, body.size());
    EXPECT_EQ(slurp_file(dir.file("back")), body);
    const std::string etag = store.boto3("print(s3.head_object(Bucket='big', Key='obj')['ETag'])");
    // boto3's print adds a newline, so one is appended before comparing.
    EXPECT_EQ(info.etag + "\n", etag);
    EXPECT_EQ(etag.find("-4\"") != std::string::npos, multipart) << etag;
  }
}

TEST(S3Client, MissingUploadSourceAndUnreachableStore) {
  // The endpoint is a loopback port with no listener. Two attempts with a 1 ms pause keep the
  // retries short, and the failure must surface as HttpFailure, not as S3Error.
  const testing_support::ClosedLoopbackPort nobody;
  ClientSettings settings;
  settings.endpoint = nobody.url("");
  settings.access_key = settings.secret_key = "test";
  settings.max_attempts = 2;
  settings.retry_pause = std::chrono::milliseconds(1);
  Client s3(settings);
  EXPECT_THROW(s3.list_objects_v2("b", ""), HttpFailure);
  // A missing local source file fails with OSError rather than as a transfer error.
  EXPECT_THROW(s3.upload_file("/nonexistent/file", "b", "k"), OSError);
}

// A store (or anything between) whose reply lies about its length: every
// call fails with the HTTP failure, never returns the bytes as the object;
// an honest reply of any framing gives the object. So it is at a store
// reached over https through a proxy that tunnels (CONNECT): the reply
// judged is the store's own.
TEST(S3Client, RepliesThatLieAboutTheirLengthFail) {
  ScratchDir root;
  // The test server serves files under root, so the object is written as the file b/k.
  std::filesystem::create_directories(root.file("b"));
  const std::string object(5000, 'k');
  root.write("b/k", object);
  const auto certificates = testing_support::make_test_certificates(root.path());
  // One attempt per client, so each reply is judged once instead of being retried.
  const auto client_at = [](const std::string& endpoint) {
    ClientSettings settings;
    settings.endpoint = endpoint;
    settings.access_key = settings.secret_key = "test";
    settings.max_attempts = 1;
    return Client(settings);
  };
  for (const bool through_proxy : {false, true}) {
    SCOPED_TRACE(through_proxy ? "https through a proxy" : "http");
    testing_support::LoopbackHttpServer server(root.path(), through_proxy ? certificates.certificate : "",
                                               through_proxy ? certificates.key : "");
    ASSERT_TRUE(server.running());
    testing_support::LoopbackProxy proxy;
    ASSERT_TRUE(proxy.running());
    testing_support::ScopedEnvironment environment(through_proxy ? proxy.environment(certificates.authority)
                                                                 : std::vector<testing_support::EnvironmentSetting>{});
    const auto framed = [&](const std::string& framing) { return server.url("/framing/" + framing, through_proxy); };
    // Each string names a framing the test server gives its reply; these four are the ones this
    // test expects to fail, and the three honest ones below are expected to succeed.
    for (const std::string lie :
         {"cl=full|half", "cl=full&te=chunked", "cl=half&close=1&later=1", "cl=full&send=half"}) {
      SCOPED_TRACE(lie);
      Client s3 = client_at(framed(lie));
      EXPECT_THROW(s3.get_object("b", "k"), HttpFailure);
      EXPECT_THROW(s3.download_file("b", "k", root.file("got")), HttpFailure);
    }
    // head_object must also reject this framing.
    EXPECT_THROW(client_at(framed("cl=full|half")).head_object("b", "k"), HttpFailure);
    for (const std::string honest : {"cl=full", "te=chunked", "close=1"}) {
      SCOPED_TRACE(honest);
      Client s3 = client_at(framed(honest));
      EXPECT_EQ(s3.get_object("b", "k"), object);
      // The same path is reused for each framing, so each download must overwrite what an earlier
      // one left there.
      s3.download_file("b", "k", root.file("got"));
      EXPECT_EQ(slurp_file(root.file("got")), object);
    }
    // The proxy should see requests only in the https run: none over plain http, and some when
    // tunnelling.
    EXPECT_EQ(proxy.requests().empty(), !through_proxy);
  }
}

// An https store reached through a proxy that tunnels (CONNECT), as behind a
// company's proxy: every reply judged is the store's own (status, ETag,
// length), so objects go up and come back whole, and a missing key is the
// store's 404.
TEST(S3Client, HttpsStoreThroughAProxy) {
  ScratchDir dir;
  const auto certificates = testing_support::make_test_certificates(dir.path());
  // The store serves https with the test certificates; the proxy environment, which includes the
  // certificate authority, applies only inside the block below.
  S3TestStore store(false, certificates);
  testing_support::LoopbackProxy proxy;
  ASSERT_TRUE(proxy.running());
  const std::string body = testing_support::noise(300000);
  std::string etag;
  {
    testing_support::ScopedEnvironment through(proxy.environment(certificates.authority));
    Client s3 = store.client();
    s3.create_bucket("tls");
    s3.put_object("tls", "in/a.csv", "a,b\n1,2\n");
    // At 300000 bytes, far below the 1 MiB threshold used earlier, this upload is likely a single
    // put.
    s3.upload_file(dir.write("big", body), "tls", "in/big");
    const ObjectInfo info = s3.head_object("tls", "in/big");
    EXPECT_EQ(info.size, body.size());
    etag = info.etag;
    EXPECT_EQ(s3.get_object("tls", "in/a.csv"), "a,b\n1,2\n");
    EXPECT_EQ(s3.download_file("tls", "in/big", dir.file("back")).etag, etag);
    EXPECT_EQ(slurp_file(dir.file("back")), body);
    EXPECT_EQ(s3.list_objects_v2("tls", "in/").contents.size(), 2u);
    try {
      s3.get_object("tls", "absent");
      FAIL() << "a missing key was read";
    } catch (const S3Error& e) {
      EXPECT_TRUE(e.no_such_key());
      EXPECT_EQ(e.status(), 404);
    }
  }
  // Every request the proxy saw must be a CONNECT to the store's port, so no S3 request passed
  // through it unencrypted.
  const auto requests = proxy.requests();
  EXPECT_FALSE(requests.empty());
  for (const std::string& line : requests)
    EXPECT_EQ(line, "CONNECT 127.0.0.1:" + std::to_string(store.port()) + " HTTP/1.1");
  // The store's own ETag, as another client reads it straight from the store.
  EXPECT_EQ(etag + "\n", store.boto3("print(s3.head_object(Bucket='tls', Key='in/big')['ETag'])"));
}

}  // namespace
}  // namespace qel::s3
