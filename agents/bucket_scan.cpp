#include <fnmatch.h>

#include <chrono>
#include <deque>
#include <cmath>
#include <ctime>
#include <iostream>

#include "agents/qel_tier.h"
#include "agents/s3_settings.h"
#include "common/ascii_text.h"
#include "common/cli_converters.h"
#include "common/errors.h"
#include "common/printed_forms.h"
#include "common/scratch_files.h"

namespace qel::tier {
namespace {

// A duration text's number and the seconds of its unit: the text lowered
// and trimmed, less its last letter when that is a unit (s, m, h, d, w).
std::pair<std::string, double> duration_parts(const std::string& text) {
  std::string t = ascii_lower(std::string(trim(text)));
  double unit = 0;
  if (!t.empty()) {
    switch (t.back()) {
      case 's': unit = 1; break;
      case 'm': unit = 60; break;
      case 'h': unit = 3600; break;
      case 'd': unit = 86400; break;
      case 'w': unit = 604800; break;
      default: break;
    }
  }
  if (unit == 0) return {t, 1};
  t.pop_back();
  return {t, unit};
}

std::vector<std::string> include_patterns(const std::string& include) {
  std::vector<std::string> patterns;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = include.find(',', start);
    const std::string piece = std::string(trim(include.substr(start, comma == std::string::npos ? std::string::npos
                                                                                            : comma - start)));
    if (!piece.empty()) patterns.push_back(piece);
    if (comma == std::string::npos) return patterns;
    start = comma + 1;
  }
}

}  // namespace

Log stdout_log() {
  return [](const std::string& line) { std::cout << line << '\n' << std::flush; };
}

std::unique_ptr<s3::Client> make_client(const Settings& settings) {
  s3::ClientSettings client;
  client.endpoint = settings.endpoint;
  client.region = settings.region;
  auto from_env = [](const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
  };
  const std::string access = !settings.access_key.empty() ? settings.access_key : from_env("QEL_TIER_ACCESS_KEY");
  const std::string secret = !settings.secret_key.empty() ? settings.secret_key : from_env("QEL_TIER_SECRET_KEY");
  if (!access.empty() && !secret.empty()) {
    client.access_key = access;
    client.secret_key = secret;
  }
  return std::make_unique<s3::Client>(client);
}

std::optional<double> duration_value(const std::string& text) {
  const auto [number, unit] = duration_parts(text);
  // The number read as every real number of a command line is.
  const std::optional<double> value = strict_real(std::string(trim(number)));
  if (!value) return std::nullopt;
  return std::trunc(*value * unit);
}

long long duration_seconds(const std::string& text) {
  const std::optional<double> seconds = duration_value(text);
  if (!seconds) throw InvalidValue("could not convert string to float: " + repr_text(duration_parts(text).first));
  if (!(std::fabs(*seconds) <= MAX_DURATION_SECONDS))
    throw InvalidValue("duration out of range: " + repr_text(text) + " (" + std::string(DURATION_RANGE) + ")");
  return static_cast<long long>(*seconds);
}

double epoch_seconds(const std::string& iso_time) {
  std::tm parts{};
  int consumed = 0;
  if (std::sscanf(iso_time.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                  &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &consumed) != 6 || consumed != 19)
    throw InvalidValue("not an ISO 8601 time: " + repr_text(iso_time));
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  double seconds = static_cast<double>(::timegm(&parts));
  std::size_t i = 19;
  if (i < iso_time.size() && iso_time[i] == '.') {
    std::size_t j = i + 1;
    while (j < iso_time.size() && is_ascii_digit(iso_time[j])) ++j;
    seconds += std::strtod(("0" + iso_time.substr(i, j - i)).c_str(), nullptr);
    i = j;
  }
  const std::string zone = iso_time.substr(i);
  if (zone == "Z" || zone == "z") return seconds;
  int hours = 0, minutes = 0;
  if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') &&
      std::sscanf(zone.c_str() + 1, "%2d:%2d", &hours, &minutes) == 2)
    return seconds - (zone[0] == '-' ? -1 : 1) * (hours * 3600.0 + minutes * 60.0);
  throw InvalidValue("not an ISO 8601 time with a zone: " + repr_text(iso_time));
}

bool should_tier(const std::string& key, const std::vector<std::string>& includes) {
  if (key == LEDGER_KEY) return false;
  for (const std::string& ending : ALREADY_COMPRESSED)
    if (key.size() >= ending.size() && key.compare(key.size() - ending.size(), ending.size(), ending) == 0)
      return false;
  if (includes.empty()) return true;
  const std::size_t slash = key.rfind('/');
  const std::string base = slash == std::string::npos ? key : key.substr(slash + 1);
  for (const std::string& pattern : includes)
    if (::fnmatch(pattern.c_str(), base.c_str(), FNM_NOESCAPE) == 0) return true;
  return false;
}

ObjectListing::ObjectListing(s3::Client& s3, std::string bucket, std::string prefix)
    : s3_(s3), bucket_(std::move(bucket)), prefix_(std::move(prefix)) {}

std::optional<s3::ListEntry> ObjectListing::next() {
  while (position_ >= page_.size()) {
    if (!more_) return std::nullopt;
    s3::ListPage page = s3_.list_objects_v2(bucket_, prefix_, token_);
    if (page.is_truncated && page.next_continuation_token.empty())
      throw Error("the listing says more pages follow but gives no continuation token");
    more_ = page.is_truncated;
    token_ = page.next_continuation_token;
    page_ = std::move(page.contents);
    position_ = 0;
  }
  return std::move(page_[position_++]);
}

namespace {

bool ends_with(const std::string& text, std::string_view tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// What a scan owes the bucket after its objects' steps: the records to write
// to the ledger, then the originals to delete. Nothing is deleted before the
// records are stored, so an original is never gone without its record, also
// when the process is killed at any moment; a later scan finds the
// containers whose records never arrived and the originals still to delete.
class ScanDebts {
 public:
  ScanDebts(s3::Client& s3, const std::string& bucket, const Log& log) : s3_(s3), bucket_(bucket), log_(log) {}

  void take(ObjectOutcome outcome, LedgerIndex& ledger) {
    for (const tiering::Record& record : outcome.recorded_before) unrecorded_.push_back(record);
    if (outcome.unrecorded && outcome.record) {
      ledger.note(*outcome.record);
      unrecorded_.push_back(*outcome.record);
    }
    if (outcome.delete_if_unchanged) deletions_.push_back(std::move(outcome));
  }

  // The ledger append, then the deletions, each dropped from the debts once
  // it is settled. An append is tried once: one that failed may still have
  // been stored, and a second would record the objects twice (a later scan
  // finds them either way).
  void settle() {
    if (append_failed_) return;
    append_failed_ = true;
    append_ledger(s3_, bucket_, unrecorded_);
    append_failed_ = false;
    unrecorded_.clear();
    while (!deletions_.empty()) {
      const ObjectOutcome& d = deletions_.front();
      bool unchanged = true;
      try {
        const s3::ObjectInfo now = s3_.head_object(bucket_, d.key);
        unchanged = now.etag == d.delete_if_unchanged->etag && now.size == d.delete_if_unchanged->size;
        if (unchanged) {
          s3_.delete_object(bucket_, d.key);
          reclaimed_ += d.freed_by_deletion;
        }
      } catch (const s3::S3Error& error) {
        if (error.status() != 404) throw;  // gone already: as good as deleted
      }
      for (const std::string& line : unchanged ? std::vector<std::string>{d.deleted_line} : d.kept_lines) log_(line);
      deletions_.pop_front();
    }
  }

  // What the originals this scan deleted freed, less their containers.
  long long reclaimed() const { return reclaimed_; }

 private:
  s3::Client& s3_;
  const std::string& bucket_;
  const Log& log_;
  std::vector<tiering::Record> unrecorded_;
  std::deque<ObjectOutcome> deletions_;
  bool append_failed_ = false;
  long long reclaimed_ = 0;  // what the deletions freed, less the containers of those originals
};

}  // namespace

std::vector<tiering::Record> run_once(s3::Client& s3, const Settings& settings, const Log& log,
                                      const AfterDownloadHook& after_download) {
  const long long older = duration_seconds(settings.older_than);
  const double now = settings.now ? *settings.now
                                  : std::chrono::duration<double>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count();
  const std::vector<std::string> includes = include_patterns(settings.include);
  // Each scan clears what a killed scan left in the temporary folder (its
  // downloads and containers), whether or not it tiers anything itself.
  sweep_stale_temporaries();
  std::vector<tiering::Record> records;
  LedgerIndex ledger(s3, settings.bucket);
  ScanDebts debts(s3, settings.bucket, log);
  try {
    ObjectListing listing(s3, settings.bucket, settings.prefix);
    while (std::optional<s3::ListEntry> entry = listing.next()) {
      if (!settings.dry_run && ends_with(entry->key, ".qel")) {
        // A container whose original is gone and that the ledger lacks.
        const std::string original = entry->key.substr(0, entry->key.size() - 4);
        // An earlier version's container kept aside is no such container.
        if (!is_earlier_version_key(entry->key) && should_tier(original, includes) && !ledger.find(original)) {
          ObjectOutcome outcome = record_stored_container(s3, settings.bucket, original, log);
          if (outcome.record) records.push_back(*outcome.record);
          debts.take(std::move(outcome), ledger);
        }
        continue;
      }
      if (!should_tier(entry->key, includes)) continue;
      if (entry->last_modified.empty()) throw Error("a listing entry without LastModified");
      const double age = now - epoch_seconds(entry->last_modified);
      if (age < static_cast<double>(older)) continue;
      ObjectOutcome outcome = tier_object(s3, settings.bucket, *entry, settings.delete_original, settings.dry_run, log,
                                          ledger, after_download);
      records.insert(records.end(), outcome.recorded_before.begin(), outcome.recorded_before.end());
      if (outcome.record && !outcome.record->empty()) records.push_back(*outcome.record);
      debts.take(std::move(outcome), ledger);
    }
    if (!settings.dry_run) debts.settle();
  } catch (...) {
    // What was recorded so far goes into the ledger, and only if that
    // worked are its originals deleted; then the failure goes on. A failure
    // of this settling must not hide the first one.
    if (!settings.dry_run) {
      try {
        debts.settle();
      } catch (...) {
      }
    }
    throw;
  }
  // Only what was done counts: an original that changed meanwhile and stays
  // reclaimed nothing.
  long long tiered = 0;
  for (const auto& r : records)
    if (r.value("action", "") == "tiered") ++tiered;
  log("== tiered " + std::to_string(tiered) + " object(s); reclaimed " + with_commas(debts.reclaimed()) + " bytes ==");
  return records;
}

}  // namespace qel::tier
