// One object's step of a scan: tiering it, or settling a container an
// earlier run stored for it. Deleting originals is left to the scan, which
// does it only once the records are in the ledger.
#include <chrono>
#include <cmath>
#include <filesystem>

#include "agents/download_check.h"
#include "agents/qel_tier.h"
#include "common/ascii_text.h"
#include "common/errors.h"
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

// What a look-up of a container found.
struct Probe {
  enum State { stored, absent, unknown } state = absent;
  std::uint64_t size = 0;  // the container's, when stored
};

// Whether the object exists. A refusal (not found, access denied) counts as
// absent; a store or network failure tells nothing, and a container that
// may well be there must not be written over by a new upload. Nor does a
// failure of the machine, which passes out and ends the scan.
Probe probe(s3::Client& s3, const std::string& bucket, const std::string& key) {
  try {
    return {Probe::stored, s3.head_object(bucket, key).size};
  } catch (const s3::S3Error& error) {
    return {error.status() >= 500 ? Probe::unknown : Probe::absent};
  } catch (const HttpFailure&) {
    return {Probe::unknown};
  } catch (const std::exception& error) {
    if (is_machine_failure(error)) throw;
    return {Probe::absent};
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

// The record of a tiering. `etag` is the version tiered: the ETag it was
// read with, left out when the store named none (the version is then told by
// its size alone), "" when there was no object to read (no object listed
// later is that version).
tiering::Record tiered_record(const std::string& key, std::uint64_t orig_bytes, std::uint64_t compressed_bytes,
                              const std::string& sha, const std::string& codec,
                              const std::optional<std::string>& etag) {
  tiering::Record record{{"key", key},
                         {"qel_key", key + ".qel"},
                         {"action", "tiered"},
                         {"orig_bytes", orig_bytes},
                         {"compressed_bytes", compressed_bytes},
                         {"ratio", rounded_ratio(orig_bytes, compressed_bytes)},
                         {"sha256", sha}};
  if (etag) record["etag"] = *etag;
  record["codec"] = codec;
  record["ts"] = now_seconds();
  return record;
}

// The version of a download as a record names it: the bare ETag, absent
// when the reply had none.
std::optional<std::string> version_read(const s3::ObjectInfo& read) {
  const std::string etag = bare_etag(read.etag);
  if (etag.empty()) return std::nullopt;
  return etag;
}

// Whether the object listed is the version the record says was tiered. A
// record of an earlier build names no version: its size is all it says, so
// an object of another size is another version and one of its size is taken
// for it (its digest is still compared before it is deleted).
bool same_version(const tiering::RecordedTiering& recorded, const s3::ListEntry& listed) {
  if (recorded.bytes && *recorded.bytes != listed.size) return false;
  if (!recorded.version) return true;
  return !recorded.version->empty() && *recorded.version == bare_etag(listed.etag);
}

// The record of an earlier version's container kept aside under `kept_key`.
tiering::Record kept_record(const std::string& key, const std::string& kept_key,
                            const tiering::RecordedTiering& earlier) {
  tiering::Record record{{"key", key}, {"qel_key", kept_key}, {"action", "earlier_version_kept"}};
  if (earlier.bytes) record["orig_bytes"] = *earlier.bytes;
  record["sha256"] = earlier.digest;
  if (earlier.version) record["etag"] = *earlier.version;
  record["ts"] = now_seconds();
  return record;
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

// What every step of one object works with.
struct Step {
  s3::Client& s3;
  const std::string& bucket;
  const s3::ListEntry& listed;
  bool delete_original;
  const Log& log;

  const std::string& key() const { return listed.key; }
};

// A record new to the ledger, with the original's deletion arranged when it
// is asked for and the object is still the one read: the record then says
// so, and the scan deletes it once the record is stored.
ObjectOutcome new_record(const Step& step, tiering::Record record, const s3::ObjectInfo& read,
                         const std::string& line) {
  const std::string& key = step.key();
  ObjectOutcome outcome;
  outcome.key = key;
  outcome.unrecorded = true;
  if (step.delete_original) {
    // The object may have been replaced since it was read: then the
    // container holds the old bytes and the new ones must stay (a later
    // scan tiers them). One that is gone was deleted by someone else, who
    // records that.
    const std::optional<s3::ObjectInfo> now = head_if_present(step.s3, step.bucket, key);
    const std::string changed =
        "  original changed since download, not deleted: " + key + " (a later scan tiers its new version)";
    if (now && now->etag == read.etag && now->size == read.size) {
      record["original_deleted"] = true;
      outcome.delete_if_unchanged = read;
      outcome.freed_by_deletion =
          record["orig_bytes"].get<std::int64_t>() - record["compressed_bytes"].get<std::int64_t>();
      outcome.deleted_line = line + "  [original deleted]";
      outcome.kept_lines = {line, changed};
    } else if (now) {
      step.log(line);
      step.log(changed);
    } else {
      step.log(line);
      step.log("  original gone since download, deleted by someone else: " + key);
    }
  } else {
    step.log(line);
  }
  outcome.record = std::move(record);
  return outcome;
}

// The SHA-256 of what the container in `path` decodes to (into `decoded`),
// "" when it does not decode: such a container is no copy of anything. A
// failure of the machine while it is decoded (no memory, descriptors or
// room for what it decodes to) says nothing of the container: it passes
// out, and ends the scan.
std::string decoded_digest(const std::string& path, const std::string& decoded) {
  try {
    decompress(path, decoded);
    return tiering::sha256_file(decoded);
  } catch (const Error& error) {
    if (is_machine_failure(error)) throw;
    return "";
  }
}

// What the stored container `key` decodes to, by its SHA-256; absent when
// there is no such object, "" when it does not decode.
std::optional<std::string> stored_digest(s3::Client& s3, const std::string& bucket, const std::string& key) {
  WorkFiles work;
  try {
    s3.download_file(bucket, key, work.out);
  } catch (const s3::S3Error& error) {
    if (error.no_such_key()) return std::nullopt;
    throw;
  }
  return decoded_digest(work.out, work.chk);
}

// The object read into work.in (`read`, SHA-256 `sha`) encoded, checked and
// stored as KEY.qel, with its "tiered" record.
ObjectOutcome encode_and_store(const Step& step, const WorkFiles& work, const s3::ObjectInfo& read,
                               const std::string& sha) {
  const std::string& key = step.key();
  const std::uint64_t orig_bytes = size_of(work.in);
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
    step.log("  !! VERIFY FAILED, not tiering: " + key);
    return reported(key, "verify_failed");
  }
  step.s3.upload_file(work.out, step.bucket, key + ".qel");
  tiering::Record record = tiered_record(key, orig_bytes, compressed_bytes, sha, choice.codec, version_read(read));
  const std::string line = "  tiered " + key + ": " + sizes_text(record);
  return new_record(step, std::move(record), read, line);
}

// Keeps the earlier version's container, in `path` and decoding to
// `digest`, as `kept_key` before KEY.qel is written over: uploaded there,
// unless that version's container is stored there already (a run that
// ended halfway kept it). False, with a line said, when it cannot be kept:
// something else is stored under that name, or the store refuses the name
// or the upload.
bool keep_aside(const Step& step, const std::string& path, const std::string& kept_key, const std::string& digest) {
  const std::string& key = step.key();
  try {
    if (const std::optional<std::string> there = stored_digest(step.s3, step.bucket, kept_key)) {
      if (*there == digest) return true;
      step.log("  !! " + kept_key + " is stored already and holds no copy of the earlier version, not tiering: " + key);
      return false;
    }
    step.s3.upload_file(path, step.bucket, kept_key);
  } catch (const s3::S3Error& error) {
    if (error.status() >= 500) throw;
    step.log("  !! the earlier version's container cannot be kept as " + kept_key + " (" + error.what() +
             "), not tiering: " + key);
    return false;
  }
  step.log("  kept the container of an earlier version of " + key + " as " + kept_key);
  return true;
}

// The object, read into work.in (`read`, SHA-256 `sha`), is another version
// than the one its container KEY.qel was made from (`recorded`): it was
// written again since. The container is read first:
//  - it holds this very version (a run ended between storing it and its
//    record, or the object was written again unchanged): it is recorded as
//    it is, with the earlier version's container kept aside before, if any;
//  - it holds the recorded version: it may be the only copy of that version
//    (its original deleted, or written over), so it is kept aside under
//    earlier_version_key and recorded there before the new version's
//    container takes KEY.qel;
//  - it holds neither, or does not decode: it stays as it is, reported, and
//    the object is not tiered.
ObjectOutcome tier_new_version(const Step& step, const tiering::RecordedTiering& recorded, WorkFiles& work,
                               const s3::ObjectInfo& read, const std::string& sha) {
  const std::string& key = step.key();
  try {
    step.s3.download_file(step.bucket, key + ".qel", work.out);
  } catch (const s3::S3Error& error) {
    if (!error.no_such_key()) throw;
    // Gone since it was looked up: nothing is left to keep.
    return encode_and_store(step, work, read, sha);
  }
  const std::string held = decoded_digest(work.out, work.chk);
  const std::string kept_key = earlier_version_key(key, recorded.digest);
  if (!held.empty() && held == sha) {
    std::vector<tiering::Record> before;
    if (!recorded.digest.empty() && recorded.digest != sha &&
        stored_digest(step.s3, step.bucket, kept_key) == recorded.digest)
      before.push_back(kept_record(key, kept_key, recorded));
    tiering::Record record =
        tiered_record(key, read.size, size_of(work.out), sha, auto_select(work.in, "query").codec, version_read(read));
    const std::string line = "  recorded " + key + ": " + sizes_text(record) + " (its container was stored earlier)";
    ObjectOutcome outcome = new_record(step, std::move(record), read, line);
    outcome.recorded_before = std::move(before);
    return outcome;
  }
  if (held.empty() || recorded.digest.empty() || held != recorded.digest) {
    step.log("  !! stored container holds neither the version tiered nor the current one, not tiering: " + key);
    return reported(key, "verify_failed");
  }
  if (!keep_aside(step, work.out, kept_key, recorded.digest)) return reported(key, "verify_failed");
  ObjectOutcome outcome = encode_and_store(step, work, read, sha);
  // Recorded also when the new version's encoding failed its check: the
  // container is kept all the same.
  outcome.recorded_before.insert(outcome.recorded_before.begin(), kept_record(key, kept_key, recorded));
  return outcome;
}

// A stored container the ledger records for this very version: nothing to
// do, unless the record says the original goes and it is still there as it
// was tiered (a run ended between storing the record and deleting). An
// object downloaded for that whose bytes are not the recorded ones is
// another version after all (one of the recorded size, which a record of
// an earlier build does not tell apart), tiered as such.
ObjectOutcome settle_recorded(const Step& step, const tiering::RecordedTiering& recorded,
                              std::uint64_t container_bytes) {
  const std::string& key = step.key();
  const std::string skip = "  skip (already tiered): " + key;
  if (!step.delete_original || !recorded.original_deleted || recorded.digest.empty()) {
    step.log(skip);
    return {};
  }
  WorkFiles work;
  ObjectOutcome stopped;
  const std::optional<s3::ObjectInfo> read =
      download_listed(step.s3, step.bucket, step.listed, work.in, step.log, stopped);
  if (!read) return stopped;
  const std::string sha = tiering::sha256_file(work.in);
  if (sha != recorded.digest) return tier_new_version(step, recorded, work, *read, sha);
  ObjectOutcome outcome;
  outcome.key = key;
  outcome.delete_if_unchanged = *read;
  outcome.freed_by_deletion = static_cast<std::int64_t>(read->size) - static_cast<std::int64_t>(container_bytes);
  outcome.deleted_line = "  deleted original (recorded by an earlier run): " + key;
  outcome.kept_lines = {"  original changed since it was recorded, not deleted: " + key};
  return outcome;
}

// A stored container without a record: an earlier run uploaded it and ended
// before its record was stored. It is checked against the object, and
// recorded instead of tiering the object again.
ObjectOutcome record_unlisted_container(const Step& step) {
  const std::string& key = step.key();
  WorkFiles work;
  ObjectOutcome stopped;
  const std::optional<s3::ObjectInfo> read =
      download_listed(step.s3, step.bucket, step.listed, work.in, step.log, stopped);
  if (!read) return stopped;
  const std::string sha = tiering::sha256_file(work.in);
  step.s3.download_file(step.bucket, key + ".qel", work.out);
  if (decoded_digest(work.out, work.chk) != sha) {
    step.log("  !! stored container does not match the object, not recorded: " + key);
    return reported(key, "verify_failed");
  }
  tiering::Record record = tiered_record(key, size_of(work.in), size_of(work.out), sha,
                                         auto_select(work.in, "query").codec, version_read(*read));
  const std::string line = "  recorded " + key + ": " + sizes_text(record) + " (its container was stored earlier)";
  return new_record(step, std::move(record), *read, line);
}

}  // namespace

std::string earlier_version_key(const std::string& key, const std::string& digest) {
  return key + std::string(EARLIER_VERSION_MARK) + digest.substr(0, 16) + ".qel";
}

bool is_earlier_version_key(const std::string& key) {
  const std::size_t tail = EARLIER_VERSION_MARK.size() + 16 + 4;
  if (key.size() < tail || key.compare(key.size() - 4, 4, ".qel") != 0) return false;
  const std::size_t mark = key.size() - tail;
  if (key.compare(mark, EARLIER_VERSION_MARK.size(), EARLIER_VERSION_MARK) != 0) return false;
  for (std::size_t i = mark + EARLIER_VERSION_MARK.size(); i < key.size() - 4; ++i)
    if (!is_ascii_hex(key[i])) return false;
  return true;
}

ObjectOutcome tier_object(s3::Client& s3, const std::string& bucket, const s3::ListEntry& listed, bool delete_original,
                          bool dry_run, const Log& log, LedgerIndex& ledger, const AfterDownloadHook& after_download) {
  const Step step{s3, bucket, listed, delete_original, log};
  const std::string& key = listed.key;
  const Probe container = probe(s3, bucket, key + ".qel");
  if (container.state == Probe::unknown) {
    log("  skip (its container could not be looked up): " + key);
    return {};
  }
  std::optional<tiering::RecordedTiering> recorded;
  if (container.state == Probe::stored) {
    recorded = ledger.find(key);
    if (!recorded || same_version(*recorded, listed)) {
      if (dry_run) {
        log("  skip (already tiered): " + key);
        return {};
      }
      if (recorded) return settle_recorded(step, *recorded, container.size);
      return record_unlisted_container(step);
    }
    // The container was made from another version than the one listed.
  }
  if (dry_run) {
    log("  would tier: " + key + (recorded ? " (a new version)" : ""));
    return reported(key, "would_tier");
  }

  WorkFiles work;
  ObjectOutcome stopped;
  const std::optional<s3::ObjectInfo> downloaded = download_listed(s3, bucket, listed, work.in, log, stopped);
  if (!downloaded) return stopped;
  if (after_download) after_download();
  const std::string sha = tiering::sha256_file(work.in);
  if (recorded) return tier_new_version(step, *recorded, work, *downloaded, sha);
  return encode_and_store(step, work, *downloaded, sha);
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
  const std::string digest = decoded_digest(work.out, work.chk);
  if (digest.empty()) {
    log("  !! stored container does not decode, not recorded: " + key + ".qel");
    return {};
  }
  // The version tiered was gone when it was recorded: no object found at the
  // key later is that version ("etag" "").
  tiering::Record record = tiered_record(key, size_of(work.chk), size_of(work.out), digest,
                                         auto_select(work.chk, "query").codec, std::string());
  record["original_deleted"] = true;
  log("  recorded " + key + ": " + sizes_text(record) + " (its container was stored earlier; original already gone)");
  ObjectOutcome outcome;
  outcome.key = key;
  outcome.unrecorded = true;
  outcome.record = std::move(record);
  return outcome;
}

}  // namespace qel::tier
