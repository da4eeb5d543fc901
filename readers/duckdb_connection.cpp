#include "readers/duckdb_connection.h"

#include <unistd.h>

#include "common/address_space.h"
#include "common/errors.h"
#include "common/printed_forms.h"
#include "common/utf8.h"

namespace qel {
namespace {

class DuckDBConfig {
 public:
  DuckDBConfig() {
    if (duckdb_create_config(&config_) != DuckDBSuccess) throw RuntimeFailure("DuckDB: cannot create a configuration");
  }
  ~DuckDBConfig() { duckdb_destroy_config(&config_); }
  void set(const char* name, const char* value) {
    if (!try_set(name, value)) throw RuntimeFailure(std::string("DuckDB: cannot set ") + name);
  }
  bool try_set(const char* name, const char* value) {
    return duckdb_set_config(config_, name, value) == DuckDBSuccess;
  }
  duckdb_config get() const { return config_; }

 private:
  duckdb_config config_ = nullptr;
};

// The name DuckDB is given for the spill folder: DuckDB takes UTF-8 text
// only, so a folder whose path is not (a $TMPDIR named in another encoding)
// is given as the link of its held descriptor in /proc, which is ASCII;
// empty where neither can be given.
std::string spill_folder_name(const TempDir& folder) {
  if (is_valid_utf8(folder.path())) return folder.path();
  const std::string link = "/proc/self/fd/" + std::to_string(folder.fd());
  return ::access(link.c_str(), W_OK | X_OK) == 0 ? link : std::string();
}

// A value of the deprecated value API as text (freed here).
std::string value_text(DuckDBResult& result, idx_t col, idx_t row) {
  char* text = duckdb_value_varchar(result.get(), col, row);
  // Some types (nanosecond timestamps) have no text form through this call.
  if (text == nullptr) return "<no text form>";
  std::string out(text);
  duckdb_free(text);
  return out;
}

std::string value_form(DuckDBResult& result, idx_t col, idx_t row) {
  if (duckdb_value_is_null(result.get(), col, row)) return "None";
  switch (duckdb_column_type(result.get(), col)) {
    case DUCKDB_TYPE_BOOLEAN: return duckdb_value_boolean(result.get(), col, row) ? "True" : "False";
    case DUCKDB_TYPE_TINYINT:
    case DUCKDB_TYPE_SMALLINT:
    case DUCKDB_TYPE_INTEGER:
    case DUCKDB_TYPE_BIGINT:
    case DUCKDB_TYPE_UTINYINT:
    case DUCKDB_TYPE_USMALLINT:
    case DUCKDB_TYPE_UINTEGER:
    case DUCKDB_TYPE_UBIGINT:
    case DUCKDB_TYPE_HUGEINT:
    case DUCKDB_TYPE_UHUGEINT:
    case DUCKDB_TYPE_DECIMAL: return value_text(result, col, row);
    case DUCKDB_TYPE_FLOAT:
    case DUCKDB_TYPE_DOUBLE: return repr_float(duckdb_value_double(result.get(), col, row));
    default: return repr_text(value_text(result, col, row));
  }
}

}  // namespace

DuckDBConnection::DuckDBConnection() {
  DuckDBConfig config;
  config.set("autoinstall_known_extensions", "false");
  config.set("autoload_known_extensions", "false");
  // DuckDB's bundled allocator makes an arena for each worker thread and
  // crashes (at the latest as the database closes and the workers flush)
  // where the process's address-space limit leaves no room for one: under
  // such a limit DuckDB works on the calling thread alone.
  if (address_space_left()) config.set("threads", "1");
  try {
    spill_ = std::make_unique<TempDir>("qel-duckdb-");
  } catch (const OSError&) {
    // No folder for it in $TMPDIR: no spilling, rather than files in the
    // working folder.
  }
  // A folder DuckDB cannot be given costs the spilling only, as one that
  // cannot be made does: every query that need not spill still answers.
  const std::string spill_name = spill_ ? spill_folder_name(*spill_) : std::string();
  if (spill_name.empty() || !config.try_set("temp_directory", spill_name.c_str())) {
    spill_.reset();
    config.set("temp_directory", "");
  }
  char* error = nullptr;
  if (duckdb_open_ext(":memory:", &database_, config.get(), &error) != DuckDBSuccess) {
    std::string message = error ? error : "cannot open an in-memory database";
    if (error) duckdb_free(error);
    throw RuntimeFailure("DuckDB: " + message);
  }
  if (duckdb_connect(database_, &connection_) != DuckDBSuccess) {
    duckdb_close(&database_);
    throw RuntimeFailure("DuckDB: cannot connect to the in-memory database");
  }
}

DuckDBConnection::~DuckDBConnection() {
  duckdb_disconnect(&connection_);
  duckdb_close(&database_);
}

void DuckDBConnection::query(const std::string& sql, DuckDBResult& result) const {
  if (duckdb_query(connection_, sql.c_str(), result.get()) != DuckDBSuccess) {
    const char* error = duckdb_result_error(result.get());
    throw RuntimeFailure(error ? error : "DuckDB query failed");
  }
}

void DuckDBConnection::execute(const std::string& sql) const {
  DuckDBResult result;
  query(sql, result);
}

std::string sql_identifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string result_rows_text(DuckDBResult& result) {
  std::string out = "[";
  const idx_t rows = result.row_count(), cols = result.column_count();
  for (idx_t r = 0; r < rows; ++r) {
    if (r) out += ", ";
    out += "(";
    for (idx_t c = 0; c < cols; ++c) {
      if (c) out += ", ";
      out += value_form(result, c, r);
    }
    if (cols == 1) out += ",";
    out += ")";
  }
  return out + "]";
}

}  // namespace qel
