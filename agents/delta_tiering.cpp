#include <sys/stat.h>

#include <arrow/io/file.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>

#include "agents/delta_qel.h"
#include "agents/delta_table_lock.h"
#include "common/file_io.h"
#include "common/json_read.h"
#include "common/path_text.h"
#include "common/printed_forms.h"
#include "lakehouse/container_beside_source.h"
#include "lakehouse/parquet_bridge.h"
#include "readers/arrow_status.h"

namespace qel::delta {
namespace fs = std::filesystem;
namespace {

bool regular_file(const std::string& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

// Whether a path lies below the table folder (both absolute and normalised).
bool inside(const std::string& table, const std::string& path) {
  return path.size() > table.size() + 1 && path.compare(0, table.size(), table) == 0 &&
         (table == "/" || path[table.size()] == '/');
}

// Removes a container and its sidecar made in this run unless disarmed: a
// container whose verification never finished must not count as tiered.
// Armed only once the conversion has made them.
class UnverifiedContainer {
 public:
  explicit UnverifiedContainer(std::string path) : path_(std::move(path)) {}
  ~UnverifiedContainer() {
    if (!path_.empty()) discard_container(path_);
  }
  void disarm() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

Log stdout_log() {
  return [](const std::string& line) { std::cout << line << '\n' << std::flush; };
}

void write_parquet_file(const arrow::Table& table, const std::string& path) {
  auto out = arrow_value(arrow::io::FileOutputStream::Open(path), path);
  write_parquet(table, out, arrow::default_memory_pool(), path);
  check_arrow(out->Close(), path);
}

namespace {

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

tiering::Record tiered_record(const std::string& src, const std::string& qp) {
  const std::uint64_t parquet_bytes = fs::file_size(src);
  const std::uint64_t qel_bytes = fs::file_size(qp);
  const double ratio = std::stod(
      fixed(static_cast<double>(parquet_bytes) / static_cast<double>(std::max<std::uint64_t>(qel_bytes, 1)), 3));
  tiering::Record record{{"path", src},           {"qel_path", qp},       {"action", "tiered"},
                         {"parquet_bytes", parquet_bytes}, {"qel_bytes", qel_bytes}, {"ratio", ratio}};
  record["sha256_parquet"] = tiering::sha256_file(src);
  record["ts"] = now_seconds();
  return record;
}

std::string sizes_text(const tiering::Record& record) {
  return with_commas_u(record["parquet_bytes"].get<std::uint64_t>()) + " -> " +
         with_commas_u(record["qel_bytes"].get<std::uint64_t>()) + " (" + repr_float(record["ratio"].get<double>()) +
         "x)";
}

// What a run owes the table after its files' steps: the records to append
// to the ledger, then the data files to remove. Nothing is removed before
// its record is stored, so a data file is never gone without its record,
// also when the process is killed at any moment; a later run finds the
// containers whose records never arrived and the data files still to remove.
class RunDebts {
 public:
  RunDebts(const std::string& table_path, const Log& log) : table_path_(table_path), log_(log) {}

  void record(tiering::Record record) { unrecorded_.push_back(std::move(record)); }
  // `src` goes once the records are stored; `line` is logged then.
  void remove(std::string src, std::string line) { removals_.emplace_back(std::move(src), std::move(line)); }

  // The ledger append (tried once: one that failed may have been written in
  // part), then the removals, each dropped from the debts once done.
  void settle() {
    if (append_failed_) return;
    append_failed_ = true;
    append_ledger(table_path_, unrecorded_);
    append_failed_ = false;
    unrecorded_.clear();
    while (!removals_.empty()) {
      std::error_code ec;
      fs::remove(removals_.front().first, ec);
      if (ec && ec != std::errc::no_such_file_or_directory) raise_os_error(ec.value(), removals_.front().first);
      log_(removals_.front().second);
      removals_.pop_front();
    }
  }

 private:
  const std::string& table_path_;
  const Log& log_;
  std::vector<tiering::Record> unrecorded_;
  std::deque<std::pair<std::string, std::string>> removals_;
  bool append_failed_ = false;
};

// The ledger's records by data file, read when first needed. A data file's
// record is the one naming its path as written now or, for a path that is
// not UTF-8, as an earlier release wrote it: a file whose record is missed
// is recorded a second time.
class RecordedFiles {
 public:
  explicit RecordedFiles(const std::string& table_path) : table_path_(table_path) {}
  std::optional<tiering::RecordedTiering> find(const std::string& src) {
    if (!recorded_) recorded_ = recorded_tierings(table_path_);
    for (const std::string& name : stored_names_of_file(src))
      if (auto found = recorded_->find(name); found != recorded_->end()) return found->second;
    return std::nullopt;
  }

 private:
  const std::string& table_path_;
  std::optional<std::map<std::string, tiering::RecordedTiering>> recorded_;
};

}  // namespace

std::vector<tiering::Record> tier_table(const std::string& table_path, const TierOptions& options) {
  const Log& log = options.log;
  const std::string table = absolute_path(table_path);
  std::vector<tiering::Record> records;
  RunDebts debts(table_path, log);
  RecordedFiles ledger(table_path);
  // A record new to the ledger; the data file goes after it is stored.
  auto new_record = [&](tiering::Record record, const std::string& line) {
    const std::string src = record["path"];
    if (options.delete_original) {
      record["original_deleted"] = true;
      debts.remove(src, line + "  [original removed]");
    } else {
      log(line);
    }
    debts.record(record);
    records.push_back(std::move(record));
  };
  const std::vector<std::string> active = active_data_files(table_path, options.reader);
  refuse_printing_into_table(table_path, active);
  // A dry run writes nothing, so it needs no lock and may run beside a tier.
  std::optional<TableLock> lock;
  if (!options.dry_run) lock.emplace(table_path);
  try {
    for (const std::string& src : active) {
      const std::string qp = src + std::string(QEL_SUFFIX);
      if (!inside(table, src)) {
        log("  skip (outside table folder): " + src);
        continue;
      }
      if (!regular_file(src)) {
        struct stat there {};
        if (!regular_file(qp) && ::stat(src.c_str(), &there) == 0) {
          // A FIFO or a device is never opened: reading it would wait.
          log("  !! not a regular file, not tiering: " + src);
        } else if (!regular_file(qp)) {
          log("  !! active file missing entirely: " + src);
        } else if (options.dry_run || ledger.find(src)) {
          log("  skip (already tiered): " + base_name(src));
        } else {
          // A container whose data file went before its record was stored
          // (what a run killed in between left): the only copy, recorded
          // if it reads back, kept either way.
          try {
            from_qel_table(qp);
          } catch (const Error&) {
            log("  !! stored container does not read back, not recorded: " + src);
            continue;
          }
          tiering::Record record{{"path", src},         {"qel_path", qp},       {"action", "tiered"},
                                 {"parquet_bytes", nullptr}, {"qel_bytes", fs::file_size(qp)},
                                 {"ratio", nullptr},     {"sha256_parquet", nullptr}, {"ts", now_seconds()},
                                 {"original_deleted", true}};
          log("  recorded " + src + " (its container was stored earlier; data file already gone)");
          debts.record(record);
          records.push_back(std::move(record));
        }
        continue;
      }
      if (regular_file(qp)) {
        if (options.dry_run) {
          log("  skip (already tiered): " + base_name(src));
          continue;
        }
        if (const auto recorded = ledger.find(src)) {
          // The ledger says the data file goes and it is still the one
          // tiered: a run ended before removing it.
          if (options.delete_original && recorded->original_deleted && !recorded->digest.empty() &&
              tiering::sha256_file(src) == recorded->digest)
            debts.remove(src, "  removed original (recorded by an earlier run): " + src);
          else
            log("  skip (already tiered): " + base_name(src));
          continue;
        }
        // A container without a record: stored by a run that ended before
        // recording it. Checked and recorded instead of converting again.
        // One that does not read back as the data file's table is replaced
        // only when it encodes exactly that table's CSV (its sidecar never
        // written, say), so nothing is lost; any other is kept, since it may
        // be the only copy of other data, and the data file is not tiered.
        const ContainerBeside stored = check_container_beside(src, qp);
        if (stored == ContainerBeside::holds_source_table) {
          tiering::Record record = tiered_record(src, qp);
          const std::string line =
              "  recorded " + src + ": " + sizes_text(record) + " (its container was stored earlier)";
          new_record(std::move(record), line);
          continue;
        }
        if (stored == ContainerBeside::other_data) {
          log("  !! stored container does not hold this data file's table, not tiering: " + src);
          continue;
        }
        log("  stored container does not match, converting again: " + src);
        discard_container(qp);
      }
      if (options.dry_run) {
        log("  would tier: " + base_name(src));
        records.push_back(tiering::Record{{"path", src}, {"action", "would_tier"}});
        continue;
      }
      // Never over a container that took the name meanwhile; a failed
      // conversion leaves nothing of its own behind.
      to_qel(src, qp, options.row_group, {}, ExistingContainer::Refuse);
      UnverifiedContainer pending(qp);
      if (!container_holds_source_table(src, qp)) {
        std::error_code ignored;
        fs::remove(qp, ignored);
        pending.disarm();  // the sidecar stays; the next conversion rewrites it
        log("  !! VERIFY FAILED, not tiering: " + base_name(src));
        records.push_back(tiering::Record{{"path", src}, {"action", "verify_failed"}});
        continue;
      }
      pending.disarm();
      tiering::Record record = tiered_record(src, qp);
      const std::string line = "  tiered " + base_name(src) + ": " + sizes_text(record);
      new_record(std::move(record), line);
    }
    if (!options.dry_run) debts.settle();
  } catch (...) {
    // What was recorded so far goes into the ledger, and only if that
    // worked are its data files removed; then the failure goes on. A failure
    // of this settling never hides the first one.
    if (!options.dry_run) {
      try {
        debts.settle();
      } catch (...) {
      }
    }
    throw;
  }
  long long reclaimed = 0, tiered = 0;
  for (const auto& r : records) {
    if (r.value("action", "") != "tiered") continue;
    ++tiered;
    if (r["parquet_bytes"].is_number()) reclaimed += r["parquet_bytes"].get<long long>() - r["qel_bytes"].get<long long>();
  }
  log("== tiered " + std::to_string(tiered) + " data file(s); reclaimed " + with_commas(reclaimed) + " bytes ==");
  return records;
}

int rehydrate(const std::string& table_path, const Log& log, const TableReader& reader, const ParquetWriter& writer) {
  const std::string table = absolute_path(table_path);
  const std::vector<std::string> active = active_data_files(table_path, reader);
  refuse_printing_into_table(table_path, active);
  const TableLock lock(table_path);
  int count = 0;
  for (const std::string& src : active) {
    const std::string qp = src + std::string(QEL_SUFFIX);
    if (regular_file(src) || !regular_file(qp)) continue;
    if (!inside(table, src)) {
      log("  skip (outside table folder): " + src);
      continue;
    }
    const std::shared_ptr<arrow::Table> rebuilt = from_qel_table(qp);
    // Written under a temporary name and renamed: a failed write never
    // leaves a damaged file under the name the commit log uses.
    AtomicOutput out(src);
    writer(*rebuilt, out.temp_path());
    out.commit();
    ++count;
    log("  rehydrated " + base_name(src));
  }
  log("== rehydrated " + std::to_string(count) + " data file(s) ==");
  return count;
}

}  // namespace qel::delta
