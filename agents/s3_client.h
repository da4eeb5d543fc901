// Our S3 client: the few S3 requests the tiering agents make, signed with
// SigV4 and sent through the shared HTTP client (common/http_client.h).
//
// Addressing: with an endpoint, path-style (ENDPOINT/BUCKET/KEY); without,
// https://BUCKET.s3.REGION.amazonaws.com/KEY (path-style there too for a
// bucket name with dots or upper-case letters). Keys are sent exactly as
// given: "a/../b" is the key "a/../b".
//
// Failures: an S3 error reply is an S3Error carrying the S3 code and HTTP
// status (never a key, a credential or a signed header); a transport
// failure is the HTTP client's HttpFailure. 5xx replies (SlowDown
// included) and transport failures are retried a bounded number of times
// with a growing pause; nothing else is.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agents/s3_signing.h"
#include "common/errors.h"

namespace qel::s3 {

class S3Error : public Error {
 public:
  S3Error(const std::string& operation, const std::string& code, long status, const std::string& detail);
  const char* kind() const noexcept override;
  const std::string& code() const { return code_; }
  long status() const { return status_; }
  // The object (not the bucket) does not exist.
  bool no_such_key() const { return status_ == 404 && code_ == "NoSuchKey"; }
  // A conditional write lost: the object is no longer (or now is) what the
  // condition named, or another conditional write to it was under way.
  bool condition_failed() const { return status_ == 412 || code_ == "ConditionalRequestConflict"; }

 private:
  std::string code_;
  long status_;
};

struct ClientSettings {
  std::string endpoint;    // empty: AWS
  std::string region;      // empty: resolve_region's chain
  std::string access_key;  // both non-empty: used; else the default chain
  std::string secret_key;
  // Objects larger than this go up by multipart upload in parts of
  // part_size bytes (a single PUT stops at 5 GiB).
  std::uint64_t multipart_threshold = 5ull << 30;
  std::uint64_t part_size = 64ull << 20;
  int max_attempts = 4;
  std::chrono::milliseconds retry_pause{200};
  std::chrono::milliseconds timeout{60000};  // connect, and any stall of the transfer
};

struct ListEntry {
  std::string key;
  std::string last_modified;  // ISO 8601 as the store wrote it
  std::uint64_t size = 0;
  std::string etag;
};

struct ListPage {
  std::vector<ListEntry> contents;
  bool is_truncated = false;
  std::string next_continuation_token;  // empty when absent
};

struct ObjectInfo {
  std::uint64_t size = 0;
  std::string etag;
  // What the reply said besides, for checking downloaded bytes against it:
  // its Content-Length (absent without one), and the server-side encryption
  // it names (x-amz-server-side-encryption, and the algorithm of a customer
  // key, x-amz-server-side-encryption-customer-algorithm; empty when none).
  std::optional<std::uint64_t> content_length;
  std::string server_side_encryption;
  std::string customer_key_algorithm;
  // download_file only: the lower-case hex MD5 of the bytes written.
  std::string md5;
};

// An object read whole, with the ETag of the version read.
struct ObjectBody {
  std::string bytes;
  std::string etag;
};

// A condition on a write (S3 conditional writes): replace only the version
// whose ETag is `if_match`, or write only where no object is yet. A write
// whose condition does not hold fails with an S3Error whose
// condition_failed() is true (or no_such_key(), for `if_match` on an object
// that is gone) and changes nothing.
struct WriteCondition {
  std::string if_match;    // non-empty: sent as If-Match
  bool if_absent = false;  // sent as "If-None-Match: *"
};

class Client {
 public:
  explicit Client(ClientSettings settings);

  const std::string& region() const { return region_; }

  ListPage list_objects_v2(const std::string& bucket, const std::string& prefix,
                           const std::string& continuation_token = "");
  ObjectInfo head_object(const std::string& bucket, const std::string& key);
  // The whole body in memory (for small objects such as the ledger);
  // read_object adds the ETag of the version read, for a write conditional
  // on it (WriteCondition::if_match).
  std::string get_object(const std::string& bucket, const std::string& key);
  ObjectBody read_object(const std::string& bucket, const std::string& key);
  void put_object(const std::string& bucket, const std::string& key, const std::string& body,
                  const WriteCondition& condition = {});
  void delete_object(const std::string& bucket, const std::string& key);
  // Streams the object into `path` (created or truncated); returns the
  // number of bytes written as its size, the reply's ETag, Content-Length and
  // encryption headers, and the MD5 of the bytes. It does not judge them
  // (see download_check.h).
  ObjectInfo download_file(const std::string& bucket, const std::string& key, const std::string& path);
  // Streams the file up: one PUT up to the multipart threshold, else a
  // multipart upload, aborted when any part fails.
  void upload_file(const std::string& path, const std::string& bucket, const std::string& key);

  // Bucket creation, for tests and tools that seed a store.
  void create_bucket(const std::string& bucket);

 private:
  struct Call;
  struct Reply;
  Reply perform(const Call& call);
  std::string object_url_path(const std::string& bucket, const std::string& key, std::string& host_url) const;
  void upload_multipart(const std::string& path, std::uint64_t size, const std::string& bucket,
                        const std::string& key);

  ClientSettings settings_;
  std::string region_;
  std::optional<Credentials> credentials_;
};

}  // namespace qel::s3
