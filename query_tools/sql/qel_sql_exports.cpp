// The entries the qel command line finds by name when it loads the module
// "qel_sql" (container/module_entries.h).
#include "container/module_entries.h"
#include "query_tools/sql/qel_sql.h"

QEL_MODULE_ENTRY void qel_sql_each(const std::string& path, const std::string& query,
                                   std::vector<std::string>& column_names, const qel::RowSink& sink,
                                   qel::Stats& stats) {
  qel::sql::SqlRun run(path, query);
  column_names = run.column_names();
  stats = run.each(sink);
}

QEL_MODULE_ENTRY int qel_sql_main(const std::vector<std::string>& argv) { return qel::sql::sql_main(argv); }
