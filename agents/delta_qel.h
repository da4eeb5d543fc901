// delta_qel: tiering of a Delta Lake table's active Parquet data files into
// verified queryable containers beside them (FILE.parquet.qel plus its
// schema sidecar), a hash-chained ledger file in the table folder, the way
// back (rehydration), and a listing of the active files with their state.
// The table's commit log is never changed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/table.h>

#include "agents/tiering_ledger.h"
#include "common/errors.h"

namespace qel::delta {

inline constexpr std::string_view QEL_SUFFIX = ".qel";
inline constexpr std::string_view LEDGER_NAME = ".qel_delta_ledger.jsonl";

using Log = std::function<void(const std::string&)>;
// Each line to standard output followed by a line feed.
Log stdout_log();

// A Delta table reader that knows the table's current file locations
// (checkpoints, protocol features). None is built in; the commit log is
// replayed instead. A reader that cannot run throws ReaderUnavailable, which
// (and only which) makes active_data_files replay the log.
class ReaderUnavailable : public Error {
 public:
  explicit ReaderUnavailable(const std::string& message) : Error(message) {}
  const char* kind() const noexcept override;
};
using TableReader = std::function<std::vector<std::string>(const std::string& absolute_table_path)>;

// The path made absolute (current folder in front of a relative one) and
// lexically normalised; symbolic links are not resolved.
std::string absolute_path(const std::string& path);

// Absolute paths of the table's active data files: the reader's file URIs
// (every "file://" removed) when a reader is given and available, else the
// replay of the commit log.
std::vector<std::string> active_data_files(const std::string& table_path, const TableReader& reader = {});

// Replays _delta_log/*.json (name order) add and remove actions into the
// ordered active set and joins each path to the table folder. A folder
// without _delta_log is FileNotFound "not a Delta table (no _delta_log): "
// + the path; a checkpoint file gives one warning on standard error.
std::vector<std::string> active_from_log(const std::string& table_path);

std::string ledger_path(const std::string& table_path);

// Refuses (SameFileError, status 1) a run whose standard output is sent to a
// file of the table: a commit log file, the ledger, one of the `active` data
// files, or a container or sidecar beside one. What the run prints would
// land in a file it reads or writes. Called once the active files are
// known, before anything is printed.
void refuse_printing_into_table(const std::string& table_path, const std::vector<std::string>& active);

// Appends one chained line per record to the ledger file (created when
// needed; nothing at all for no records), under an exclusive lock held
// across the read of the last chain value and the append. The records name
// files by their paths' bytes ("path", "qel_path"); the lines hold them as
// text (py::file_name_as_text), a byte that is not UTF-8 as \udc80..\udcff. A last line
// without its line feed gets one first; blank lines stay. A last line that
// is not JSON or has no chain text fails before anything is written.
void append_ledger(const std::string& table_path, const std::vector<tiering::Record>& records);

// What the table's ledger file records, by data file ("path", as the bytes
// the path's text reads as), its last "tiered" line, no longer saying the
// file goes when an "original_kept" line for it follows; nothing when there
// is no ledger file. A file
// that cannot be read fails. tier_table looks a data file up under each of
// its stored_names_of_file (common/json_read.h): a line an earlier release
// wrote, a byte of the path that is not UTF-8 as \u0080..\u00ff, is the
// record of that file too.
std::map<std::string, tiering::RecordedTiering> recorded_tierings(const std::string& table_path);

struct TierOptions {
  bool delete_original = false;
  bool dry_run = false;
  std::optional<std::int64_t> row_group;
  Log log = stdout_log();
  TableReader reader;
};

// Tiers every active data file of the table; returns the records of the
// files converted, failed or (dry run) to be converted. Each data file is
// held (common/held_source.h) from before its first read: its container is
// made from the file held and compared with that file's table, and its size
// and digest are those of the file held. The records are appended to the
// ledger after the last file, and only then are data files removed (with
// delete_original): a run that is killed, or whose ledger append fails,
// never leaves a removed data file without its record. A data file goes
// only while its name is still the file held, unchanged, and its container
// still the one checked (the one this run made, or the one found there,
// held since it was judged; else "(it lost its container, which was
// replaced by another file)" and the file stays alike); one that changed
// (replaced, written to, removed) is kept, "  !! changed before it could be
// removed, kept: PATH (it was replaced by another file)" is logged, the
// container this run made for it is removed (so that a later run tiers what
// is there then), and the ledger never says it went: its record, not yet
// stored, goes without "original_deleted" (or, its container removed, is
// not stored at all, the returned record's action "changed"); one stored
// already (the change came in the moment between the append and the
// removal, or the record is an earlier run's) is followed by an
// {"action": "original_kept"} line, after which recorded_tierings no longer
// says the file goes. A data file that changes while its step reads it is
// left as it is ("  !! changed while it was tiered, not tiering: PATH
// (it ...)", the returned record's action "changed") and the run goes on.
// A container the ledger lacks is read back and compared with its data
// file and recorded instead of converted again (or, its data file gone,
// recorded as the only copy when it reads back); a data file whose record
// says it goes is removed when the file held still hashes to the recorded
// digest, by the same rule. A failure of the machine while a container is
// read back, this run's or one found there (no memory, descriptors or room
// for its text: is_machine_failure), is no verdict on it: it ends the run
// as any other error does, after what was recorded so far is stored; a
// container found there stays as it is, one this run made goes. Unless it is a dry run, the run holds the
// table's lock (delta_table_lock.h) from after the active files are read to
// its end: another run on the table is refused before anything is done.
// The lines name each data file by its base name
// ("  tiered part-0.parquet: ..."), the records by its absolute path.
std::vector<tiering::Record> tier_table(const std::string& table_path, const TierOptions& options = {});

// Writes a table to a Parquet file at a path.
using ParquetWriter = std::function<void(const arrow::Table&, const std::string& path)>;
// Arrow's Parquet writer with its default settings and the Arrow schema
// stored, so the file reads back with the types the sidecar restored.
void write_parquet_file(const arrow::Table& table, const std::string& path);

// Rebuilds every active data file that is missing while its container
// exists; returns how many were written. Each file is written under a
// temporary name beside it and put in place only when complete, and only
// while its name is still free: a file another program put there meanwhile
// is never replaced ("  !! a file took its name meanwhile, not rehydrated:
// PATH", not counted). Holds the table's lock like tier_table; logs
// "  rehydrated " + the base name.
int rehydrate(const std::string& table_path, const Log& log = stdout_log(), const TableReader& reader = {},
              const ParquetWriter& writer = write_parquet_file);


}  // namespace qel::delta
