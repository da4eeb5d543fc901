/*
 * Registers an Arrow table produced by read_qel as a DuckDB temporary table. attach_qel builds a
 * CREATE OR REPLACE TEMP TABLE statement from the table's fields, then, inside one transaction,
 * creates the table and feeds it row by row and cell by cell through a DuckDB appender. It commits
 * at the end, or rolls back on any failure. Arrow int64 maps to BIGINT, double to DOUBLE and
 * anything else to VARCHAR, and the same split picks each cell's append call.
 */
#include "readers/duckdb_attach.h"

#include <arrow/api.h>

#include "common/errors.h"
#include "readers/duckdb_connection.h"

namespace qel {
namespace {

void run(duckdb_connection con, const std::string& sql) {
  duckdb_result result;
  duckdb_state state = duckdb_query(con, sql.c_str(), &result);
  // The error text is copied before the result is destroyed, since the message belongs to the
  // result.
  std::string error = state == DuckDBSuccess ? "" : duckdb_result_error(&result);
  duckdb_destroy_result(&result);
  if (state != DuckDBSuccess) throw RuntimeFailure(error);
}

const char* duckdb_type_of(const arrow::DataType& type) {
  switch (type.id()) {
    case arrow::Type::INT64: return "BIGINT";
    case arrow::Type::DOUBLE: return "DOUBLE";
    default: return "VARCHAR";
  }
}

class Appender {
 public:
  Appender(duckdb_connection con, const std::string& table) {
    // The temp table lives in catalog "temp", schema "main", so the appender is opened there.
    if (duckdb_appender_create_ext(con, "temp", "main", table.c_str(), &appender_) != DuckDBSuccess) fail();
  }
  // Destroying in the destructor releases the appender on every exit, including a throw part-way
  // through a row.
  ~Appender() { duckdb_appender_destroy(&appender_); }
  void check(duckdb_state state) {
    if (state != DuckDBSuccess) fail();
  }
  void close() { check(duckdb_appender_close(appender_)); }
  duckdb_appender get() const { return appender_; }

 private:
  [[noreturn]] void fail() {
    const char* error = appender_ ? duckdb_appender_error(appender_) : nullptr;
    throw RuntimeFailure(std::string("DuckDB appender: ") + (error ? error : "failed"));
  }
  duckdb_appender appender_ = nullptr;
};

void append_rows(duckdb_connection con, const std::string& table_name, const arrow::Table& table) {
  auto combined = table.CombineChunks();
  if (!combined.ok()) throw RuntimeFailure(combined.status().ToString());
  const arrow::Table& t = **combined;
  std::vector<std::shared_ptr<arrow::Array>> columns;
  // After CombineChunks each column has at most one chunk, so row r indexes chunk(0) directly.
  for (const auto& c : t.columns()) columns.push_back(c->num_chunks() ? c->chunk(0) : nullptr);

  Appender appender(con, table_name);
  for (std::int64_t r = 0; r < t.num_rows(); ++r) {
    for (const auto& column : columns) {
      // A null cell is appended as a DuckDB NULL, whatever the column's type.
      if (column->IsNull(r)) {
        appender.check(duckdb_append_null(appender.get()));
        continue;
      }
      switch (column->type_id()) {
        case arrow::Type::INT64:
          appender.check(duckdb_append_int64(appender.get(), static_cast<const arrow::Int64Array&>(*column).Value(r)));
          break;
        case arrow::Type::DOUBLE:
          appender.check(
              duckdb_append_double(appender.get(), static_cast<const arrow::DoubleArray&>(*column).Value(r)));
          break;
        // ColumnBuilder only makes int64, double or string arrays, so any other type id here is a
        // string column.
        default: {
          std::string_view v = static_cast<const arrow::StringArray&>(*column).GetView(r);
          appender.check(duckdb_append_varchar_length(appender.get(), v.data(), v.size()));
        }
      }
    }
    // A row is closed only after one value for every column has been appended.
    appender.check(duckdb_appender_end_row(appender.get()));
  }
  appender.close();
}

}  // namespace

Stats attach_qel(duckdb_connection con, const std::string& name, const std::string& path,
                 const ArrowReadOptions& options) {
  ArrowReadResult read = read_qel(path, options);
  const arrow::Table& table = *read.table;
  if (table.num_columns() == 0) throw InvalidValue("a table without columns cannot be registered with DuckDB");

  // sql_identifier quotes each name and doubles any quote inside it, so a"b becomes "a""b".
  std::string create = "CREATE OR REPLACE TEMP TABLE " + sql_identifier(name) + " (";
  for (int i = 0; i < table.num_columns(); ++i) {
    if (i) create += ", ";
    create += sql_identifier(table.field(i)->name()) + " " + duckdb_type_of(*table.field(i)->type());
  }
  create += ")";

  // One transaction: a failure part-way leaves the connection as it was.
  run(con, "BEGIN TRANSACTION");
  try {
    run(con, create);
    append_rows(con, name, table);
    run(con, "COMMIT");
  } catch (...) {
    try {
      // A failing ROLLBACK is ignored, so the error that caused the rollback is the one rethrown.
      run(con, "ROLLBACK");
    } catch (...) {
    }
    throw;
  }
  return read.stats;
}

}  // namespace qel
