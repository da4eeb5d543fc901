// The qel_duckdb program: `qel_duckdb FILE.qel [SQL]` prints the container's
// column list, registers the container as the table t on an in-memory
// DuckDB database and prints the rows of SQL (default: SELECT count(*) FROM t)
// on one line.
// Exit status: 0 done; 1 any failure (the error on standard error; lines
// printed before it stay printed); 2 no container argument (usage line).
#include <iostream>

#include "common/json_text.h"
#include "common/program_top_level.h"
#include "readers/arrow_adapter.h"
#include "readers/duckdb_attach.h"
#include "readers/duckdb_connection.h"

namespace {

int run(int argc, char** argv) {
  if (argc < 2) {
    std::cout << "usage: qel_duckdb FILE.qel [SQL]" << std::endl;
    return 2;
  }
  const std::string path = argv[1];
  qel::JsonStyle layout;
  layout.item_separator = ",";
  layout.indent = 0;
  const std::string columns = qel::json_text(qel::schema_of(path), layout);
  std::cout << "schema: " << columns << std::endl;

  qel::DuckDBConnection db;
  qel::attach_qel(db.get(), "t", path);
  qel::DuckDBResult result;
  db.query(argc > 2 ? argv[2] : "SELECT count(*) FROM t", result);
  std::cout << qel::result_rows_text(result) << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return qel::run_top_level([&] { return run(argc, argv); });
}
