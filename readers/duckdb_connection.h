// An in-memory DuckDB database with one connection, opened so that no query
// can make DuckDB download or load an extension by itself (the built-in
// ones, parquet and json among them, stay usable), and so that what DuckDB
// spills to disk when a query passes its memory limit (a large sort) goes
// to a private folder in $TMPDIR (a TempDir: removed with the connection,
// on every signal the program can catch, and by a later run after a kill),
// never to ".tmp" in the working folder; a folder whose name is not UTF-8,
// which DuckDB cannot take, is given to it as "/proc/self/fd/N". Where no
// such folder can be made or given ($TMPDIR missing, a file, full or not
// writable), DuckDB spills nowhere: only a query past its memory limit
// fails. A process under an address-space limit (address_space.h) gets a
// database without worker threads: their allocator arenas are what such a
// limit denies first. Failures of DuckDB are RuntimeFailure errors carrying
// DuckDB's own message.
#pragma once

#include <memory>
#include <string>

#include <duckdb.h>

#include "common/file_io.h"

namespace qel {

// A finished query result; destroyed with its owner.
class DuckDBResult {
 public:
  DuckDBResult() = default;
  DuckDBResult(const DuckDBResult&) = delete;
  DuckDBResult& operator=(const DuckDBResult&) = delete;
  ~DuckDBResult() { duckdb_destroy_result(&result_); }

  duckdb_result* get() { return &result_; }
  idx_t row_count() { return duckdb_row_count(&result_); }
  idx_t column_count() { return duckdb_column_count(&result_); }

 private:
  duckdb_result result_{};
};

class DuckDBConnection {
 public:
  DuckDBConnection();
  DuckDBConnection(const DuckDBConnection&) = delete;
  DuckDBConnection& operator=(const DuckDBConnection&) = delete;
  ~DuckDBConnection();

  duckdb_connection get() const { return connection_; }
  // The folder DuckDB spills to; empty when it spills nowhere.
  std::string spill_folder() const { return spill_ ? spill_->path() : std::string(); }

  // Runs one SQL text; a DuckDB error raises RuntimeFailure with its message.
  void query(const std::string& sql, DuckDBResult& result) const;
  void execute(const std::string& sql) const;

 private:
  std::unique_ptr<TempDir> spill_;  // goes after the database has closed
  duckdb_database database_ = nullptr;
  duckdb_connection connection_ = nullptr;
};

// `name` as an SQL identifier: between double quotes, inner quotes doubled.
std::string sql_identifier(const std::string& name);

// The rows of a result on one line: "[(1, 'a'), (2, 'b')]", a one-value row
// as "(1,)", "[]" when empty. Integers and decimals as their digits, floats
// in the shortest form that reads back, texts in quoted form, NULL as None,
// booleans as True/False, any other value as the quoted form of its text.
std::string result_rows_text(DuckDBResult& result);

}  // namespace qel
