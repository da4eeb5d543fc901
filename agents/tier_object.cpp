#include <chrono>
#include <cmath>
#include <filesystem>

#include "agents/qel_tier.h"
#include "common/file_io.h"
#include "common/printed_forms.h"
#include "container/auto_select.h"
#include "container/compress.h"
#include "container/decompress.h"

namespace qel::tier {
namespace {

std::uint64_t size_of(const std::string& path) { return std::filesystem::file_size(path); }

// orig / max(compressed, 1), rounded half-even from the exact double to two
// places, as the double nearest that decimal.
double rounded_ratio(std::uint64_t orig, std::uint64_t compressed) {
  const double ratio = static_cast<double>(orig) / static_cast<double>(std::max<std::uint64_t>(compressed, 1));
  return std::stod(fixed(ratio, 2));
}

}  // namespace

std::optional<tiering::Record> tier_object(s3::Client& s3, const std::string& bucket, const std::string& key,
                                           bool delete_original, bool dry_run, const Log& log,
                                           const AfterDownloadHook& after_download) {
  const std::string qel_key = key + ".qel";
  try {
    s3.head_object(bucket, qel_key);
    log("  skip (already tiered): " + key);
    return std::nullopt;
  } catch (const std::exception&) {
    // Not found, access denied or unreachable alike: the object counts as not tiered.
  }
  if (dry_run) {
    log("  would tier: " + key);
    return tiering::Record{{"key", key}, {"action", "would_tier"}};
  }

  TempDir work("qeltier");
  const std::string in = work.path() + "/in", out = work.path() + "/out.qel", chk = work.path() + "/chk";
  const s3::ObjectInfo downloaded = s3.download_file(bucket, key, in);
  if (after_download) after_download();
  const std::uint64_t orig_bytes = size_of(in);
  const std::string sha = tiering::sha256_file(in);
  const CodecChoice choice = auto_select(in, "query");
  CompressOptions options;
  options.preset = 9;
  options.delimiter = choice.delimiter && !choice.delimiter->empty() ? *choice.delimiter : ",";
  options.quote_aware = false;
  options.backend = B_XZ;
  options.keep_queryable = true;
  options.quiet = true;
  compress(choice.codec, in, out, options);
  const std::uint64_t compressed_bytes = size_of(out);
  decompress(out, chk);
  if (tiering::sha256_file(chk) != sha) {
    log("  !! VERIFY FAILED, not tiering: " + key);
    return tiering::Record{{"key", key}, {"action", "verify_failed"}};
  }
  s3.upload_file(out, bucket, qel_key);
  const double ratio = rounded_ratio(orig_bytes, compressed_bytes);
  tiering::Record record{{"key", key},
                         {"qel_key", qel_key},
                         {"action", "tiered"},
                         {"orig_bytes", orig_bytes},
                         {"compressed_bytes", compressed_bytes},
                         {"ratio", ratio},
                         {"sha256", sha},
                         {"codec", choice.codec},
                         {"ts", static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count())}};
  bool deleted = false;
  if (delete_original) {
    // The object may have been replaced since it was downloaded: then the
    // container holds the old bytes and the new ones must stay.
    const s3::ObjectInfo now = s3.head_object(bucket, key);
    if (now.etag == downloaded.etag && now.size == downloaded.size) {
      s3.delete_object(bucket, key);
      record["original_deleted"] = true;
      deleted = true;
    } else {
      log("  original changed since download, not deleted: " + key +
          " (later scans skip it: its container exists)");
    }
  }
  log("  tiered " + key + ": " + with_commas_u(orig_bytes) + " -> " + with_commas_u(compressed_bytes) + " (" +
      repr_float(ratio) + "x)" + (deleted ? "  [original deleted]" : ""));
  return record;
}

}  // namespace qel::tier
