#include "readers/qel_duckdb_command_line.h"

#include <iostream>

#include "cli/query_command.h"
#include "common/checked_standard_output.h"
#include "common/errors.h"
#include "common/json_text.h"
#include "common/program_top_level.h"
#include "common/replayable_input.h"
#include "common/same_file.h"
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
  // What is printed must not land in the container read (`>> t.qel`).
  refuse_outputs_among_inputs({}, {words[0]});
  // The schema and the table each read the container: a pipe is read once,
  // here, and a refusal names the container as given.
  const ReplayableInput input(words[0]);
  const std::string& path = input.path();
  JsonStyle layout;
  layout.item_separator = ",";
  layout.indent = 0;
  std::string columns;
  try {
    columns = json_text(schema_of(path), layout);
  } catch (const NotQueryable& e) {
    throw NotQueryable(input.name_as_given(e.what()));
  }
  std::cout << "schema: " << columns << std::endl;
  // No query runs for a result that could not be printed.
  check_standard_output();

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
