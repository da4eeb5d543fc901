// delta_qel's tiering and rehydration: each data file held from before its
// first read, so that what is recorded, counted and removed is the very file
// that was verified, and a file put at a data file's name is never replaced.
#include <sys/stat.h>

#include <arrow/io/file.h>

#include <chrono>
#include <deque>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>

#include "agents/delta_qel.h"
#include "agents/delta_table_lock.h"
#include "common/errors.h"
#include "common/file_io.h"
#include "common/held_source.h"
#include "common/json_read.h"
#include "common/path_text.h"
#include "common/printed_forms.h"
#include "container/sha256.h"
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

// The record of the held data file `src`, tiered into `qp`: its size as held
// and the digest of the file held, read through its descriptor.
tiering::Record tiered_record(const HeldSource& src, const std::string& qp) {
  const std::uint64_t parquet_bytes = src.size();
  const std::uint64_t qel_bytes = fs::file_size(qp);
  const double ratio = std::stod(
      fixed(static_cast<double>(parquet_bytes) / static_cast<double>(std::max<std::uint64_t>(qel_bytes, 1)), 3));
  tiering::Record record{{"path", src.path()},    {"qel_path", qp},       {"action", "tiered"},
                         {"parquet_bytes", parquet_bytes}, {"qel_bytes", qel_bytes}, {"ratio", ratio}};
  record["sha256_parquet"] = to_hex(sha256_of_open_file(src.fd(), src.path()));
  record["ts"] = now_seconds();
  return record;
}

// What the run says of a data file it does not tier because the file
// changed since it was held.
tiering::Record changed_record(const std::string& src, const std::string& change) {
  return tiering::Record{{"path", src}, {"action", "changed"}, {"change", change}};
}

std::string changed_line(const std::string& src, const std::string& change) {
  return "  !! changed while it was tiered, not tiering: " + src + " (it " + change + ")";
}

std::string sizes_text(const tiering::Record& record) {
  return with_commas_u(record["parquet_bytes"].get<std::uint64_t>()) + " -> " +
         with_commas_u(record["qel_bytes"].get<std::uint64_t>()) + " (" + repr_float(record["ratio"].get<double>()) +
         "x)";
}

// A data file whose record says it goes, held from before its first read:
// only that very file goes, never one put at its name since. The descriptor
// is let go of (the state kept): a table may have more data files than a
// process may hold open.
// It goes on the strength of its container, which must still be the one
// checked: one this run made (`made`, which goes when the file stays) or
// one found there (`found`, held since it was checked, never removed).
struct Removal {
  std::unique_ptr<HeldSource> held;
  std::string line;                   // logged once it is removed
  std::string container;              // its container
  std::optional<MadeFiles> made;      // the container and sidecar this run made
  std::unique_ptr<HeldSource> found;  // or the container found there
  std::optional<std::size_t> record;  // its record among the run's, when this run makes one
};

// Why a data file due to go stays: what became of it, or of its container.
std::optional<std::string> why_it_stays(const Removal& removal) {
  if (removal.made && !removal.made->intact()) return "lost its container, which was changed or removed";
  if (removal.found) {
    if (std::optional<std::string> change = removal.found->change()) return "lost its container, which " + *change;
  }
  return removal.held->change();
}

// What a run owes the table after its files' steps: the records to append
// to the ledger, then the data files to remove. Nothing is removed before
// its record is stored, so a data file is never gone without its record,
// also when the process is killed at any moment; a later run finds the
// containers whose records never arrived and the data files still to remove.
// A data file that changed since it was held stays, and the ledger is told:
// its record, when not yet stored, does not say it goes (none is stored at
// all when the container this run made for it goes with it); when stored
// already (a change in the moment between the append and the removal, or a
// record of an earlier run), an "original_kept" line follows it.
class RunDebts {
 public:
  RunDebts(const std::string& table_path, const Log& log, std::vector<tiering::Record>& records)
      : table_path_(table_path), log_(log), records_(records) {}

  // records[index] goes into the ledger.
  void record(std::size_t index) { unrecorded_.push_back(index); }
  void remove(Removal removal) {
    removal.held->let_go_of_descriptor();
    if (removal.found) removal.found->let_go_of_descriptor();
    removals_.push_back(std::move(removal));
  }

  // The ledger append (tried once: one that failed may have been written in
  // part), then the removals, each dropped from the debts once done.
  void settle() {
    if (append_failed_) return;
    for (auto it = removals_.begin(); it != removals_.end();) {
      if (const std::optional<std::string> why = why_it_stays(*it)) {
        keep(*it, *why, false);
        it = removals_.erase(it);
      } else {
        ++it;
      }
    }
    store();
    while (!removals_.empty()) {
      Removal& removal = removals_.front();
      std::optional<std::string> why = why_it_stays(removal);
      if (!why) why = removal.held->remove_if_unchanged();
      if (why) {
        keep(removal, *why, true);
      } else {
        log_(removal.line);
      }
      removals_.pop_front();
    }
    store();
  }

 private:
  void store() {
    std::vector<tiering::Record> lines;
    for (const std::size_t index : unrecorded_)
      if (records_[index].value("action", "") == "tiered") lines.push_back(records_[index]);
    lines.insert(lines.end(), corrections_.begin(), corrections_.end());
    append_failed_ = true;
    append_ledger(table_path_, lines);
    append_failed_ = false;
    unrecorded_.clear();
    corrections_.clear();
  }

  // A data file that changed before it could go: it stays, the container
  // this run made for it goes, and the records say so (`stored`: its record
  // is in the ledger already).
  void keep(Removal& removal, const std::string& change, bool stored) {
    const std::string& src = removal.held->path();
    log_("  !! changed before it could be removed, kept: " + src + " (it " + change + ")");
    if (removal.made) removal.made->discard();
    if (removal.record) {
      tiering::Record& record = records_[*removal.record];
      if (removal.made) {
        record = changed_record(src, change);
      } else {
        record["original_deleted"] = false;
      }
    }
    if (stored || !removal.record) {
      corrections_.push_back(tiering::Record{{"path", src},
                                             {"qel_path", removal.container},
                                             {"action", "original_kept"},
                                             {"change", change},
                                             {"container_removed", removal.made.has_value()},
                                             {"ts", now_seconds()}});
    }
  }

  const std::string& table_path_;
  const Log& log_;
  std::vector<tiering::Record>& records_;
  std::vector<std::size_t> unrecorded_;
  std::vector<tiering::Record> corrections_;
  std::deque<Removal> removals_;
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
  RunDebts debts(table_path, log, records);
  RecordedFiles ledger(table_path);
  // A record new to the ledger, of the held data file; with
  // --delete-original that very file goes after the record is stored.
  auto new_record = [&](tiering::Record record, const std::string& line, std::unique_ptr<HeldSource> held,
                        std::optional<MadeFiles> made, std::unique_ptr<HeldSource> found) {
    const std::size_t index = records.size();
    const std::string qp = record["qel_path"];
    if (options.delete_original) {
      record["original_deleted"] = true;
      debts.remove(
          Removal{std::move(held), line + "  [original removed]", qp, std::move(made), std::move(found), index});
    } else {
      log(line);
    }
    records.push_back(std::move(record));
    debts.record(index);
  };
  // The data file at `src`, held from before anything reads it (also when
  // a failure ends its step, to tell whether it changed meanwhile).
  std::unique_ptr<HeldSource> held;
  // One active data file's step; the data file is regular, inside the table.
  auto tier_data_file = [&](const std::string& src) {
    const std::string qp = src + std::string(QEL_SUFFIX);
    if (regular_file(qp)) {
      if (options.dry_run) {
        log("  skip (already tiered): " + base_name(src));
        return;
      }
      if (const auto recorded = ledger.find(src)) {
        // The ledger says the data file goes and it is still the one
        // tiered: a run ended before removing it. It goes once this run's
        // records are stored, and only while it is the file checked.
        if (options.delete_original && recorded->original_deleted && !recorded->digest.empty()) {
          auto found = std::make_unique<HeldSource>(qp);
          held = std::make_unique<HeldSource>(src);
          if (to_hex(sha256_of_open_file(held->fd(), src)) == recorded->digest && !held->change()) {
            debts.remove(Removal{std::move(held), "  removed original (recorded by an earlier run): " + src, qp,
                                 std::nullopt, std::move(found), std::nullopt});
            return;
          }
        }
        log("  skip (already tiered): " + base_name(src));
        return;
      }
      // A container without a record: stored by a run that ended before
      // recording it. Checked and recorded instead of converting again.
      // One that does not read back as the data file's table is replaced
      // only when it encodes exactly that table's CSV (its sidecar never
      // written, say), so nothing is lost; any other is kept, since it may
      // be the only copy of other data, and the data file is not tiered.
      held = std::make_unique<HeldSource>(src);
      // What is there is held before it is judged too: the data file goes,
      // or the container is written again, only while it is still the
      // container judged.
      auto found = std::make_unique<HeldSource>(qp);
      const ContainerBeside stored = check_container_beside(*held, qp);
      if (stored == ContainerBeside::holds_source_table) {
        tiering::Record record = tiered_record(*held, qp);
        // The container is an earlier run's: it stays whatever became of the file.
        if (const std::optional<std::string> change = held->change()) {
          log(changed_line(src, *change));
          records.push_back(changed_record(src, *change));
          return;
        }
        const std::string line =
            "  recorded " + src + ": " + sizes_text(record) + " (its container was stored earlier)";
        new_record(std::move(record), line, std::move(held), std::nullopt, std::move(found));
        return;
      }
      if (stored == ContainerBeside::other_data) {
        log("  !! stored container does not hold this data file's table, not tiering: " + src);
        return;
      }
      if (const std::optional<std::string> change = discard_found_container(*found)) {
        log("  !! stored container changed while it was checked, not tiering: " + src + " (it " + *change + ")");
        return;
      }
      log("  stored container does not match, converting again: " + src);
    }
    if (options.dry_run) {
      log("  would tier: " + base_name(src));
      records.push_back(tiering::Record{{"path", src}, {"action", "would_tier"}});
      return;
    }
    if (!held) held = std::make_unique<HeldSource>(src);
    // Never over a container that took the name meanwhile; a failed step
    // leaves nothing of its own behind.
    ContainerMadeHere made(*held, qp, options.row_group);
    if (!made.holds_source_table()) {
      made.discard();
      // A file that changed says more than a table that did not come back.
      if (const std::optional<std::string> change = held->change()) {
        log(changed_line(src, *change));
        records.push_back(changed_record(src, *change));
        return;
      }
      log("  !! VERIFY FAILED, not tiering: " + base_name(src));
      records.push_back(tiering::Record{{"path", src}, {"action", "verify_failed"}});
      return;
    }
    tiering::Record record = tiered_record(*held, qp);
    // What was counted and digested is the file held; a file changed since
    // is tiered by a later run, with nothing of this one's in its way.
    if (const std::optional<std::string> change = held->change()) {
      log(changed_line(src, *change));
      records.push_back(changed_record(src, *change));
      return;
    }
    const std::string line = "  tiered " + base_name(src) + ": " + sizes_text(record);
    new_record(std::move(record), line, std::move(held), made.keep(), nullptr);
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
          // if it reads back, kept either way. A failure of the machine
          // while it is read says nothing of it: it ends the run.
          try {
            from_qel_table(qp);
          } catch (const Error& error) {
            if (is_machine_failure(error)) throw;
            log("  !! stored container does not read back, not recorded: " + src);
            continue;
          }
          tiering::Record record{{"path", src},         {"qel_path", qp},       {"action", "tiered"},
                                 {"parquet_bytes", nullptr}, {"qel_bytes", fs::file_size(qp)},
                                 {"ratio", nullptr},     {"sha256_parquet", nullptr}, {"ts", now_seconds()},
                                 {"original_deleted", true}};
          log("  recorded " + src + " (its container was stored earlier; data file already gone)");
          records.push_back(std::move(record));
          debts.record(records.size() - 1);
        }
        continue;
      }
      held.reset();
      try {
        tier_data_file(src);
      } catch (const std::exception&) {
        // A data file that changed as it was read is no failure of the run:
        // it is left as it is for a later run.
        const std::optional<std::string> change = held ? held->change() : std::nullopt;
        if (!change) throw;
        log(changed_line(src, *change));
        records.push_back(changed_record(src, *change));
      }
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
    // leaves a damaged file under the name the commit log uses. Put in
    // place only where the name is still free: a file another program put
    // there meanwhile is never replaced.
    AtomicOutput out(src);
    writer(*rebuilt, out.temp_path());
    try {
      out.commit_new();
    } catch (const FileExists&) {
      log("  !! a file took its name meanwhile, not rehydrated: " + src);
      continue;
    }
    ++count;
    log("  rehydrated " + base_name(src));
  }
  log("== rehydrated " + std::to_string(count) + " data file(s) ==");
  return count;
}

}  // namespace qel::delta
