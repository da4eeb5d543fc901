#include "readers/qel_duckdb_command_line.h"

#include <iostream>

#include "cli/query_command.h"
#include "common/json_text.h"
#include "common/program_top_level.h"
#include "readers/arrow_adapter.h"
#include "readers/duckdb_attach.h"
#include "readers/duckdb_connection.h"

namespace qel {
namespace {

int duckdb_command(const std::vector<std::string>& words) {
  if (words.empty()) {
    std::cout << "usage: qel_duckdb FILE.qel [SQL]" << std::endl;
    return 2;
  }
  const std::string path = words[0];
  JsonStyle layout;
  layout.item_separator = ",";
  layout.indent = 0;
  const std::string columns = json_text(schema_of(path), layout);
  std::cout << "schema: " << columns << std::endl;

  DuckDBConnection db;
  const Stats read = attach_qel(db.get(), "t", path);
  if (const std::string note = cli::other_width_note(read); !note.empty()) std::cerr << note << std::endl;
  DuckDBResult result;
  db.query(words.size() > 1 ? words[1] : "SELECT count(*) FROM t", result);
  std::cout << result_rows_text(result) << std::endl;
  return 0;
}

}  // namespace

int run_qel_duckdb(const std::vector<std::string>& words) {
  return run_top_level([&] { return duckdb_command(words); });
}

}  // namespace qel
