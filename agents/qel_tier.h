// qel_tier: the S3 cold-tiering agent. Scan after scan it lists a bucket,
// stores a verified container beside every object older than a threshold
// whose name the policy selects (KEY + ".qel"), optionally deletes the
// object, and records each tiering in the hash-chained ledger object
// LEDGER_KEY at the bucket root.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/s3_client.h"
#include "agents/tiering_ledger.h"

namespace qel::tier {

inline constexpr std::string_view LEDGER_KEY = ".qel_tier_ledger.jsonl";
// Key endings never tiered (compared case-sensitively).
inline const std::vector<std::string> ALREADY_COMPRESSED = {".qel", ".gz", ".bz2", ".xz", ".zst",
                                                           ".zip", ".7z",  ".br",  ".lz4"};
inline const std::string DEFAULT_INCLUDE = "*.csv,*.tsv,*.log,*.json,*.ndjson,*.jsonl";

using Log = std::function<void(const std::string&)>;
// Each line to standard output followed by a line feed.
Log stdout_log();

// The agent's settings (its command line).
struct Settings {
  std::string bucket;
  std::string endpoint;
  std::string region;
  std::string access_key;
  std::string secret_key;
  std::string prefix;
  std::string older_than = "7d";
  std::string include = DEFAULT_INCLUDE;
  bool delete_original = false;
  long long interval = 300;
  bool once = false;
  bool dry_run = false;
  std::optional<double> now;
};

// The client for the settings: explicit keys (option, else
// QEL_TIER_ACCESS_KEY / QEL_TIER_SECRET_KEY, each resolved by itself) only
// when both are non-empty, else the default credential chain.
std::unique_ptr<s3::Client> make_client(const Settings& settings);

// The most seconds a duration may count either way: a threshold is whole
// seconds in a signed 64-bit count, whose very ends a double does not hold
// exactly. DURATION_RANGE says it in messages.
inline constexpr double MAX_DURATION_SECONDS = 9.2e18;
inline constexpr std::string_view DURATION_RANGE = "-9.2e18 to 9.2e18 seconds";

// The seconds of a duration text, a number with an optional unit s, m, h, d
// or w (any case, blanks allowed), cut toward zero but not bounded; absent
// for any other text. The number is read by strict_real's rule
// (common/cli_converters.h), as every real number of a command line: inf,
// 1e400 and 1e400s are an infinity, nan is NaN, 1e-400 is 0 once cut.
std::optional<double> duration_value(const std::string& text);

// duration_value as whole seconds. InvalidValue naming the text when it is no
// duration, or one past MAX_DURATION_SECONDS either way (an infinity, NaN).
long long duration_seconds(const std::string& text);

// Seconds since the epoch, fraction kept, of an ISO 8601 time with a zone
// ("2026-12-14T10:00:00.250Z", "...+01:00"). InvalidValue otherwise.
double epoch_seconds(const std::string& iso_time);

// Whether the scan hands the key on: never the ledger key nor an
// already-compressed ending; otherwise any key when `includes` is empty,
// else when the part after the last "/" matches one of the shell patterns.
bool should_tier(const std::string& key, const std::vector<std::string>& includes);

// The listing of a bucket under a prefix, one page held at a time, the next
// requested only when the previous is used up. A page that says more follow
// but gives no continuation token fails (it would restart the listing for
// ever).
class ObjectListing {
 public:
  ObjectListing(s3::Client& s3, std::string bucket, std::string prefix);
  // The next entry, or absent at the end.
  std::optional<s3::ListEntry> next();

 private:
  s3::Client& s3_;
  std::string bucket_, prefix_, token_;
  std::vector<s3::ListEntry> page_;
  std::size_t position_ = 0;
  bool more_ = true;
};

// Test hook: called by tier_object after the download, before anything is
// compressed (a test may change the object in the store here).
using AfterDownloadHook = std::function<void()>;

// The bucket's ledger as far as a scan needs it: which originals are
// recorded as tiered. The ledger object is read when first asked (a scan
// that meets no stored container reads nothing); its read failures pass out.
class LedgerIndex {
 public:
  LedgerIndex(s3::Client& s3, std::string bucket) : s3_(s3), bucket_(std::move(bucket)) {}
  std::optional<tiering::RecordedTiering> find(const std::string& key);
  // A record this scan is about to write.
  void note(const tiering::Record& record);

 private:
  s3::Client& s3_;
  std::string bucket_;
  std::optional<std::map<std::string, tiering::RecordedTiering>> stored_;  // the ledger object's, once read
  std::map<std::string, tiering::RecordedTiering> noted_;                  // this scan's
};

// What one object's step leaves to its scan. An original is never deleted
// by the step itself: its scan first writes the record to the ledger, then
// deletes the original if it is still the object that was tiered.
struct ObjectOutcome {
  std::optional<tiering::Record> record;  // for the scan's result; absent: nothing to report
  std::string key;                        // the object's key
  bool unrecorded = false;                // the record still has to go into the ledger
  // Records new to the ledger that go before `record`, whatever became of
  // it: an earlier version's container kept aside ("earlier_version_kept").
  std::vector<tiering::Record> recorded_before;
  // Set when the original goes once the record is stored: the object as it
  // was read (deleted only while its size and ETag are still these).
  std::optional<s3::ObjectInfo> delete_if_unchanged;
  // What the deletion reclaims: the original's bytes less its container's.
  std::int64_t freed_by_deletion = 0;
  std::string deleted_line;             // logged once the original is deleted
  std::vector<std::string> kept_lines;  // logged instead when it changed meanwhile and stays
};

// Where the container of an earlier version of the object KEY is kept once
// KEY holds a new version whose container takes KEY.qel: KEY +
// EARLIER_VERSION_MARK + the first 16 hex digits of that version's SHA-256 +
// ".qel" ("logs/a.csv.earlier-3f2a9c0d1e5b7a88.qel"). It decodes to that
// version's bytes.
inline constexpr std::string_view EARLIER_VERSION_MARK = ".earlier-";
std::string earlier_version_key(const std::string& key, const std::string& digest);
// Whether `key` has that form: such a container is no container of an
// object named by what comes before its ".qel".
bool is_earlier_version_key(const std::string& key);

// One object of the listing. Its container KEY.qel cannot be looked up (a
// server or network failure of the probe): skipped for this scan, so a
// container that may be there is never written over.
//
// Already stored, the ledger recording the version listed (its ETag and
// size; a record of an earlier build, which names no ETag, by its size
// alone): skipped ("skip (already tiered)"), its deletion completed when the
// ledger says the original goes and the object still hashes to the recorded
// digest (bytes that do not are another version after all, tiered as below).
// Stored without a record: the container is verified against the object
// (decoded and compared by SHA-256) and a record made for it instead of
// tiering the object again.
//
// Stored, the ledger recording another version (the object written again
// since it was tiered, its original deleted or not): the version listed is
// tiered again (a dry run says "  would tier: KEY (a new version)"), and the container of the earlier one, which may be its only
// copy, is neither lost nor left to stand for the new one: it is first kept
// as earlier_version_key(KEY, its digest) (once it decodes to the recorded
// digest; "  kept the container of an earlier version of KEY as KEPT") and
// recorded there ("earlier_version_kept"), then the new container replaces
// KEY.qel. A KEY.qel that already holds the version listed (a run ended
// halfway) is recorded as it is; one holding neither version, or a name for
// the earlier one that holds something else or is refused, leaves
// everything as it is, reported ("  !! ...") with a "verify_failed" result.
//
// No container: dry run ("would_tier"), else download, digest, encode with
// the automatic codec choice kept queryable, decode and compare digests
// ("verify_failed" when they differ), upload the container and make the
// "tiered" record (with the "etag" of the version read), marked
// "original_deleted" when `delete_original` is set and the object is still
// the one downloaded. Every download of the object is first checked against
// its listing entry `listed` (download_check.h): bytes that are not the
// object listed give "verify_failed" and the line "  !! download does not
// match the listing, not tiering: KEY (why)", nothing uploaded, recorded or
// deleted. An object gone since the listing is skipped
// ("  skip (gone since the listing): KEY"). Working files live in a private
// temporary folder removed on every path.
//
// A failure of the machine while a container is looked up or decoded (no
// memory, descriptors, or room in the temporary folder for what it decodes
// to: is_machine_failure) is no verdict on it: it passes out and ends the
// scan, the container left as it is.
ObjectOutcome tier_object(s3::Client& s3, const std::string& bucket, const s3::ListEntry& listed, bool delete_original,
                          bool dry_run, const Log& log, LedgerIndex& ledger,
                          const AfterDownloadHook& after_download = {});

// A stored container KEY.qel whose original is gone and that the ledger does
// not record (what a run killed between deleting and recording left): decoded
// (its integrity trailer checked) and recorded with "original_deleted" and
// an "etag" of "" (no object found at KEY later is that version); nothing
// when the original is still there or its presence cannot be told. One that
// does not decode is reported ("  !! stored container does not decode, not
// recorded: KEY.qel"); a failure of the machine while it is decoded passes
// out, as for tier_object.
ObjectOutcome record_stored_container(s3::Client& s3, const std::string& bucket, const std::string& key,
                                      const Log& log);

// Appends the records to the ledger object (read whole, chained on from its
// last line, written whole). Nothing at all for no records. Only a missing
// object (NoSuchKey) starts a new chain; any other read failure raises
// before anything is written. The write is conditional (If-Match with the
// ETag read, "If-None-Match: *" where there was no ledger), so lines another
// agent stored meanwhile are never written over: on a lost write the ledger
// is read again and the records chained on from its new last line, leaving
// out those it already holds for the same key and digest
// (tiering::not_yet_recorded, also on the first read); after 10 lost writes
// in a row it raises, nothing appended. No write at all when every record is
// there already.
void append_ledger(s3::Client& s3, const std::string& bucket, const std::vector<tiering::Record>& records);

// The ledger object's lines: cut at line feeds, white-space-only pieces
// dropped, the others kept exactly; none when it does not exist (NoSuchKey);
// any other read failure raises.
std::vector<std::string> ledger_lines(s3::Client& s3, const std::string& bucket);

// One scan; returns every record the objects' steps returned, in listing
// order. The records new to the ledger are written in one append after the
// listing, and only then are originals deleted; a scan that fails writes
// what it recorded so far (and, when that worked, deletes those originals)
// before the failure goes on. A scan that ends logs its summary,
// "== tiered N object(s); reclaimed B bytes ==": N its "tiered" records, B
// the bytes of the originals it deleted less those of their containers.
std::vector<tiering::Record> run_once(s3::Client& s3, const Settings& settings, const Log& log = stdout_log(),
                                      const AfterDownloadHook& after_download = {});


}  // namespace qel::tier
