#include <arrow/io/file.h>

#include <chrono>
#include <filesystem>
#include <iostream>

#include "agents/delta_qel.h"
#include "common/file_io.h"
#include "common/printed_forms.h"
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

std::vector<tiering::Record> tiered_of(const std::vector<tiering::Record>& records) {
  std::vector<tiering::Record> tiered;
  for (const auto& r : records)
    if (r.value("action", "") == "tiered") tiered.push_back(r);
  return tiered;
}

// Removes a container and its sidecar made in this run unless disarmed: a
// container whose verification never finished must not count as tiered.
class UnverifiedContainer {
 public:
  explicit UnverifiedContainer(std::string path) : path_(std::move(path)) {}
  ~UnverifiedContainer() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove(path_, ignored);
    fs::remove(path_ + ".schema.json", ignored);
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
  auto out = arrow_value(arrow::io::FileOutputStream::Open(path));
  write_parquet(table, out);
  check_arrow(out->Close());
}

std::vector<tiering::Record> tier_table(const std::string& table_path, const TierOptions& options) {
  const Log& log = options.log;
  const std::string table = absolute_path(table_path);
  std::vector<tiering::Record> records;
  bool ledger_failed = false;
  try {
    for (const std::string& src : active_data_files(table_path, options.reader)) {
      const std::string qp = src + std::string(QEL_SUFFIX);
      if (!inside(table, src)) {
        log("  skip (outside table folder): " + src);
        continue;
      }
      if (!regular_file(src)) {
        log(regular_file(qp) ? "  skip (already tiered): " + src
                             : "  !! active file missing entirely: " + src);
        continue;
      }
      if (regular_file(qp)) {
        log("  skip (already tiered): " + src);
        continue;
      }
      if (options.dry_run) {
        log("  would tier: " + src);
        records.push_back(tiering::Record{{"path", src}, {"action", "would_tier"}});
        continue;
      }
      const std::uint64_t parquet_bytes = fs::file_size(src);
      UnverifiedContainer pending(qp);
      to_qel(src, qp, options.row_group);
      const std::shared_ptr<arrow::Table> got = from_qel_table(qp);
      const std::shared_ptr<arrow::Table> want = read_table(src);
      if (got->num_rows() != want->num_rows() || !same_table_values(*got, *want)) {
        std::error_code ignored;
        fs::remove(qp, ignored);
        pending.disarm();  // the sidecar stays; the next conversion rewrites it
        log("  !! VERIFY FAILED, not tiering: " + src);
        records.push_back(tiering::Record{{"path", src}, {"action", "verify_failed"}});
        continue;
      }
      pending.disarm();
      const std::uint64_t qel_bytes = fs::file_size(qp);
      const double ratio = std::stod(
          fixed(static_cast<double>(parquet_bytes) / static_cast<double>(std::max<std::uint64_t>(qel_bytes, 1)), 3));
      tiering::Record record{{"path", src},
                             {"qel_path", qp},
                             {"action", "tiered"},
                             {"parquet_bytes", parquet_bytes},
                             {"qel_bytes", qel_bytes},
                             {"ratio", ratio}};
      record["sha256_parquet"] = tiering::sha256_file(src);
      record["ts"] = static_cast<std::int64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
              .count());
      if (options.delete_original) {
        fs::remove(src);
        record["original_deleted"] = true;
      }
      log("  tiered " + src + ": " + with_commas_u(parquet_bytes) + " -> " + with_commas_u(qel_bytes) +
          " (" + repr_float(ratio) + "x)" + (options.delete_original ? "  [original removed]" : ""));
      records.push_back(std::move(record));
    }
    if (!options.dry_run) {
      ledger_failed = true;
      append_ledger(table_path, tiered_of(records));
      ledger_failed = false;
    }
  } catch (...) {
    // Files tiered before the failure keep their containers (and may have
    // lost their Parquet files): record them before the failure goes on,
    // unless the append itself failed. The append's own failure never hides
    // the original one.
    if (!options.dry_run && !ledger_failed) {
      try {
        append_ledger(table_path, tiered_of(records));
      } catch (...) {
      }
    }
    throw;
  }
  long long reclaimed = 0;
  const auto tiered = tiered_of(records);
  for (const auto& r : tiered)
    reclaimed += r["parquet_bytes"].get<long long>() - r["qel_bytes"].get<long long>();
  log("== tiered " + std::to_string(tiered.size()) + " data file(s); reclaimed " + with_commas(reclaimed) +
      " bytes ==");
  return records;
}

int rehydrate(const std::string& table_path, const Log& log, const TableReader& reader, const ParquetWriter& writer) {
  const std::string table = absolute_path(table_path);
  int count = 0;
  for (const std::string& src : active_data_files(table_path, reader)) {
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
    log("  rehydrated " + src);
  }
  log("== rehydrated " + std::to_string(count) + " data file(s) ==");
  return count;
}

}  // namespace qel::delta
