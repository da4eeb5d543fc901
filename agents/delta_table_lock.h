// One writer per Delta table: tiering and rehydration hold an exclusive lock
// on a lock file beside the table's ledger for their whole run, so two runs
// never convert, record or remove the same data file side by side.
#pragma once

#include <string>
#include <string_view>

namespace qel::delta {

// The lock file's name inside the table folder, beside the ledger file.
inline constexpr std::string_view LOCK_NAME = ".qel_delta_ledger.jsonl.lock";

// Holds the table's lock from construction until destruction (the lock goes
// with the process too, so a killed run never leaves the table locked). The
// lock file is made when missing and stays: removing it could let two runs
// lock two different files of one name. Another holder of the lock (another
// run, in this process or another) is an OSError "another delta_qel run is
// working on this table ..." at once, without waiting; a lock file that
// cannot be opened is the operating system's error.
class TableLock {
 public:
  explicit TableLock(const std::string& table_path);
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
  ~TableLock();

 private:
  int fd_ = -1;
};

}  // namespace qel::delta
