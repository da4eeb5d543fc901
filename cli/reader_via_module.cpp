// Calls into the readers' module, loaded by name on first use.
#include "cli/reader_via_module.h"

#include "common/module_loader.h"
#include "container/module_entries.h"

namespace qel::cli {

nlohmann::ordered_json read_schema_via_reader(const std::string& path) {
  auto* fn = load_module_function<ReaderSchemaFn>(READER_MODULE, READER_SCHEMA_SYMBOL);
  nlohmann::ordered_json schema;
  fn(path, schema);
  return schema;
}

std::unique_ptr<QueryReader> open_reader_via_module(const std::string& path) {
  auto* fn = load_module_function<ReaderOpenFn>(READER_MODULE, READER_OPEN_SYMBOL);
  std::unique_ptr<QueryReader> reader;
  fn(path, reader);
  return reader;
}

}  // namespace qel::cli
