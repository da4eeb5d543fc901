// The entries the qel command line finds by name when it loads the module
// "qel_sql" (container/module_entries.h).
#include "container/module_entries.h"
#include "query_tools/sql/qel_sql.h"

namespace qel::sql {
namespace {

// The reader that ran a query, as the command line asks of it.
class SqlQueryReader final : public QueryReader {
 public:
  explicit SqlQueryReader(std::unique_ptr<RangeReader> reader) : reader_(std::move(reader)) {}
  std::optional<std::vector<std::string>> column_names() const override { return reader_->column_names(); }
  std::int64_t resolve(const QueryValue& col) const override { return reader_->resolve(col); }
  QueryResult scan(const Where& where, const Select& select) const override { return reader_->scan(where, select); }

 private:
  std::unique_ptr<RangeReader> reader_;
};

}  // namespace
}  // namespace qel::sql

QEL_MODULE_ENTRY void qel_sql_run(const std::string& path, const std::string& query, qel::QueryResult& result,
                            std::unique_ptr<qel::QueryReader>& reader) {
  qel::sql::SqlResult r = qel::sql::run_sql(path, query);
  result = std::move(r.result);
  reader = std::make_unique<qel::sql::SqlQueryReader>(std::move(r.reader));
}

QEL_MODULE_ENTRY int qel_sql_main(const std::vector<std::string>& argv) { return qel::sql::sql_main(argv); }
