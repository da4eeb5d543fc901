// The entries the command line finds by name when it loads this library as
// the module "qelreader" (container/module_entries.h): the schema for
// `qel info` and an opened reader for `qel query`.
#include "container/module_entries.h"
#include "readers/qel_reader.h"

namespace qel {
namespace {

class ModuleQueryReader final : public QueryReader {
 public:
  explicit ModuleQueryReader(const std::string& path) : reader_(path) {}
  std::optional<std::vector<std::string>> column_names() const override { return reader_.column_names(); }
  std::int64_t resolve(const QueryValue& col) const override { return reader_.resolve(col); }
  QueryResult scan(const Where& where, const Select& select) const override { return reader_.scan(where, select); }
  Stats scan_each(const Where& where, const Select& select, const RowSink& sink) const override {
    return reader_.scan_each(where, select, sink);
  }

 private:
  QELReader reader_;
};

}  // namespace
}  // namespace qel

QEL_MODULE_ENTRY void qel_reader_schema(const std::string& path, nlohmann::ordered_json& schema) {
  schema = qel::QELReader(path).schema();
}

QEL_MODULE_ENTRY void qel_reader_open(const std::string& path, std::unique_ptr<qel::QueryReader>& reader) {
  reader = std::make_unique<qel::ModuleQueryReader>(path);
}
