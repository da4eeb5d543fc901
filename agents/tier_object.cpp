// One object's step of a scan: tiering it, or settling a container an
// earlier run stored for it. Deleting originals is left to the scan, which
// does it only once the records are in the ledger.
#include <chrono>
#include <cmath>
#include <filesystem>

#include "agents/download_check.h"
#include "agents/qel_tier.h"
#include "common/file_io.h"
#include "common/http_client.h"
#include "common/printed_forms.h"
#include "common/working_file.h"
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

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

enum class Probe { stored, absent, unknown };

// Whether the object exists. A refusal (not found, access denied) counts as
// absent; a store or network failure tells nothing, and a container that
// may well be there must not be written over by a new upload.
Probe probe(s3::Client& s3, const std::string& bucket, const std::string& key) {
  try {
    s3.head_object(bucket, key);
    return Probe::stored;
  } catch (const s3::S3Error& error) {
    return error.status() >= 500 ? Probe::unknown : Probe::absent;
  } catch (const HttpFailure&) {
    return Probe::unknown;
  } catch (const std::exception&) {
    return Probe::absent;
  }
}

// The object's size and ETag now; absent when it is gone (deleted meanwhile,
// by another agent that tiered it, say).
std::optional<s3::ObjectInfo> head_if_present(s3::Client& s3, const std::string& bucket, const std::string& key) {
  try {
    return s3.head_object(bucket, key);
  } catch (const s3::S3Error& error) {
    if (error.status() == 404) return std::nullopt;
    throw;
  }
}

// Downloads the object into `path`; absent when it is gone since the listing.
std::optional<s3::ObjectInfo> download_if_present(s3::Client& s3, const std::string& bucket, const std::string& key,
                                                  const std::string& path) {
  try {
    return s3.download_file(bucket, key, path);
  } catch (const s3::S3Error& error) {
    if (error.no_such_key()) return std::nullopt;
    throw;
  }
}

// The working files of one step: without a name, so nothing of them stays
// however the run ends.
struct WorkFiles {
  WorkingFile in_file, out_file, chk_file;
  std::string in = in_file.path(), out = out_file.path(), chk = chk_file.path();
};

tiering::Record tiered_record(const std::string& key, std::uint64_t orig_bytes, std::uint64_t compressed_bytes,
                              const std::string& sha, const std::string& codec) {
  return tiering::Record{{"key", key},
                         {"qel_key", key + ".qel"},
                         {"action", "tiered"},
                         {"orig_bytes", orig_bytes},
                         {"compressed_bytes", compressed_bytes},
                         {"ratio", rounded_ratio(orig_bytes, compressed_bytes)},
                         {"sha256", sha},
                         {"codec", codec},
                         {"ts", now_seconds()}};
}

// An outcome that only reports: nothing to record, nothing to delete.
ObjectOutcome reported(const std::string& key, const char* action) {
  ObjectOutcome outcome;
  outcome.key = key;
  outcome.record = tiering::Record{{"key", key}, {"action", action}};
  return outcome;
}

std::string sizes_text(const tiering::Record& record) {
  return with_commas_u(record["orig_bytes"].get<std::uint64_t>()) + " -> " +
         with_commas_u(record["compressed_bytes"].get<std::uint64_t>()) + " (" +
         repr_float(record["ratio"].get<double>()) + "x)";
}

// Downloads the listed object into `path` when it is still the object
// listed. Otherwise nothing is made of the bytes, and `stopped` is the step's
// outcome: an object gone since the listing is skipped, bytes that are not
// the object listed are a failed verification.
std::optional<s3::ObjectInfo> download_listed(s3::Client& s3, const std::string& bucket, const s3::ListEntry& listed,
                                              const std::string& path, const Log& log, ObjectOutcome& stopped) {
  const std::optional<s3::ObjectInfo> read = download_if_present(s3, bucket, listed.key, path);
  if (!read) {
    log("  skip (gone since the listing): " + listed.key);
    stopped = {};
    return std::nullopt;
  }
  if (const auto mismatch = download_mismatch(listed, *read)) {
    log("  !! download does not match the listing, not tiering: " + listed.key + " (" + *mismatch + ")");
    stopped = reported(listed.key, "verify_failed");
    return std::nullopt;
  }
  return read;
}

// A record new to the ledger, with the original's deletion arranged when it
// is asked for and the object is still the one read: the record then says
// so, and the scan deletes it once the record is stored.
ObjectOutcome new_record(s3::Client& s3, const std::string& bucket, const std::string& key, tiering::Record record,
                         const s3::ObjectInfo& read, bool delete_original, const std::string& line,
                         const Log& log) {
  ObjectOutcome outcome;
  outcome.key = key;
  outcome.unrecorded = true;
  if (delete_original) {
    // The object may have been replaced since it was read: then the
    // container holds the old bytes and the new ones must stay. One that is
    // gone was deleted by someone else, who records that.
    const std::optional<s3::ObjectInfo> now = head_if_present(s3, bucket, key);
    if (now && now->etag == read.etag && now->size == read.size) {
      record["original_deleted"] = true;
      outcome.delete_if_unchanged = read;
      outcome.deleted_line = line + "  [original deleted]";
      outcome.kept_lines = {line, "  original changed since download, not deleted: " + key +
                                      " (later scans skip it: its container exists)"};
    } else if (now) {
      log(line);
      log("  original changed since download, not deleted: " + key + " (later scans skip it: its container exists)");
    } else {
      log(line);
      log("  original gone since download, deleted by someone else: " + key);
    }
  } else {
    log(line);
  }
  outcome.record = std::move(record);
  return outcome;
}

// A stored container the ledger records: nothing to do, unless the record
// says the original goes and it is still there as it was tiered (a run
// ended between storing the record and deleting).
ObjectOutcome settle_recorded(s3::Client& s3, const std::string& bucket, const std::string& key,
                              const tiering::RecordedTiering& recorded, bool delete_original, const Log& log) {
  const std::string skip = "  skip (already tiered): " + key;
  if (!delete_original || !recorded.original_deleted || recorded.digest.empty()) {
    log(skip);
    return {};
  }
  const std::optional<s3::ObjectInfo> now = head_if_present(s3, bucket, key);
  if (!now || (recorded.bytes && now->size != *recorded.bytes)) {
    log(skip);
    return {};
  }
  WorkFiles work;
  const std::optional<s3::ObjectInfo> read = download_if_present(s3, bucket, key, work.in);
  if (!read || tiering::sha256_file(work.in) != recorded.digest) {
    log(skip);
    return {};
  }
  ObjectOutcome outcome;
  outcome.key = key;
  outcome.delete_if_unchanged = *read;
  outcome.deleted_line = "  deleted original (recorded by an earlier run): " + key;
  outcome.kept_lines = {"  original changed since it was recorded, not deleted: " + key};
  return outcome;
}

// A stored container without a record: an earlier run uploaded it and ended
// before its record was stored. It is checked against the object, and
// recorded instead of tiering the object again.
ObjectOutcome record_unlisted_container(s3::Client& s3, const std::string& bucket, const s3::ListEntry& listed,
                                        bool delete_original, const Log& log) {
  const std::string& key = listed.key;
  WorkFiles work;
  ObjectOutcome stopped;
  const std::optional<s3::ObjectInfo> read = download_listed(s3, bucket, listed, work.in, log, stopped);
  if (!read) return stopped;
  const std::string sha = tiering::sha256_file(work.in);
  s3.download_file(bucket, key + ".qel", work.out);
  bool matches = false;
  try {
    decompress(work.out, work.chk);
    matches = tiering::sha256_file(work.chk) == sha;
  } catch (const Error&) {
    // A container that does not decode is no copy of the object.
  }
  if (!matches) {
    log("  !! stored container does not match the object, not recorded: " + key);
    return reported(key, "verify_failed");
  }
  tiering::Record record =
      tiered_record(key, size_of(work.in), size_of(work.out), sha, auto_select(work.in, "query").codec);
  const std::string line = "  recorded " + key + ": " + sizes_text(record) + " (its container was stored earlier)";
  return new_record(s3, bucket, key, std::move(record), *read, delete_original, line, log);
}

}  // namespace

ObjectOutcome tier_object(s3::Client& s3, const std::string& bucket, const s3::ListEntry& listed, bool delete_original,
                          bool dry_run, const Log& log, LedgerIndex& ledger, const AfterDownloadHook& after_download) {
  const std::string& key = listed.key;
  const std::string qel_key = key + ".qel";
  const Probe container = probe(s3, bucket, qel_key);
  if (container == Probe::unknown) {
    log("  skip (its container could not be looked up): " + key);
    return {};
  }
  if (container == Probe::stored) {
    if (dry_run) {
      log("  skip (already tiered): " + key);
      return {};
    }
    if (const auto recorded = ledger.find(key)) return settle_recorded(s3, bucket, key, *recorded, delete_original, log);
    return record_unlisted_container(s3, bucket, listed, delete_original, log);
  }
  if (dry_run) {
    log("  would tier: " + key);
    return reported(key, "would_tier");
  }

  WorkFiles work;
  ObjectOutcome stopped;
  const std::optional<s3::ObjectInfo> downloaded = download_listed(s3, bucket, listed, work.in, log, stopped);
  if (!downloaded) return stopped;
  if (after_download) after_download();
  const std::uint64_t orig_bytes = size_of(work.in);
  const std::string sha = tiering::sha256_file(work.in);
  const CodecChoice choice = auto_select(work.in, "query");
  CompressOptions options;
  options.preset = 9;
  options.delimiter = choice.delimiter && !choice.delimiter->empty() ? *choice.delimiter : ",";
  options.backend = B_XZ;
  options.keep_queryable = true;
  options.quiet = true;
  compress(choice.codec, work.in, work.out, options);
  const std::uint64_t compressed_bytes = size_of(work.out);
  decompress(work.out, work.chk);
  if (tiering::sha256_file(work.chk) != sha) {
    log("  !! VERIFY FAILED, not tiering: " + key);
    return reported(key, "verify_failed");
  }
  s3.upload_file(work.out, bucket, qel_key);
  tiering::Record record = tiered_record(key, orig_bytes, compressed_bytes, sha, choice.codec);
  const std::string line = "  tiered " + key + ": " + sizes_text(record);
  return new_record(s3, bucket, key, std::move(record), *downloaded, delete_original, line, log);
}

ObjectOutcome record_stored_container(s3::Client& s3, const std::string& bucket, const std::string& key,
                                      const Log& log) {
  try {
    s3.head_object(bucket, key);
    return {};  // the original is there: its own turn settles the container
  } catch (const s3::S3Error& error) {
    if (error.status() != 404) return {};  // cannot tell: left for a later scan
  }
  WorkFiles work;
  s3.download_file(bucket, key + ".qel", work.out);
  try {
    decompress(work.out, work.chk);
  } catch (const Error&) {
    log("  !! stored container does not decode, not recorded: " + key + ".qel");
    return {};
  }
  tiering::Record record = tiered_record(key, size_of(work.chk), size_of(work.out), tiering::sha256_file(work.chk),
                                         auto_select(work.chk, "query").codec);
  record["original_deleted"] = true;
  log("  recorded " + key + ": " + sizes_text(record) + " (its container was stored earlier; original already gone)");
  ObjectOutcome outcome;
  outcome.key = key;
  outcome.unrecorded = true;
  outcome.record = std::move(record);
  return outcome;
}

}  // namespace qel::tier
