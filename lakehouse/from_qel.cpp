// Container -> table CSV, or -> typed Arrow table through the sidecar.
#include <algorithm>

#include <arrow/compute/cast.h>
#include <arrow/csv/reader.h>
#include <arrow/io/file.h>

#include "common/errors.h"
#include "common/file_io.h"
#include "container/decompress.h"
#include "lakehouse/arrow_compute.h"
#include "lakehouse/parquet_bridge.h"
#include "readers/arrow_status.h"

namespace qel {
namespace {

const nlohmann::ordered_json& member(const nlohmann::ordered_json& object, const char* key) {
  if (!object.is_object()) throw WrongType(std::string("schema sidecar: expected an object holding '") + key + "'");
  auto it = object.find(key);
  if (it == object.end()) throw KeyLookup(std::string("'") + key + "'");
  return *it;
}

std::shared_ptr<arrow::Table> read_typed_csv(const std::string& csv_path, const std::string& qel_path) {
  auto read_options = arrow::csv::ReadOptions::Defaults();
  auto parse_options = arrow::csv::ParseOptions::Defaults();
  // Arrow skips empty lines by default, but in the CSV of a one-column table
  // an empty line is a row (a null or empty value): keep it, or rows vanish.
  // With two or more columns no row is ever an empty line.
  parse_options.ignore_empty_lines = false;
  auto convert_options = arrow::csv::ConvertOptions::Defaults();
  std::optional<nlohmann::ordered_json> schema = load_schema(qel_path);
  if (schema && !schema->empty()) {
    const bool headerless = schema->is_object() && schema->contains("header") && (*schema)["header"].is_boolean() &&
                            !(*schema)["header"].get<bool>();
    const nlohmann::ordered_json& columns = member(*schema, "columns");
    if (!columns.is_array()) throw WrongType("schema sidecar: 'columns' is not a list");
    if (headerless)
      for (const auto& column : columns) read_options.column_names.push_back(member(column, "name").get<std::string>());
    for (const auto& column : columns) {
      const std::string name = member(column, "name").get<std::string>();
      if (auto type = type_from_str(member(column, "type").get<std::string>())) convert_options.column_types[name] = type;
    }
  }
  // Arrow's CSV reader has no half-float conversion: such columns are read
  // as 32-bit floats (every half-float value and its text are exact there)
  // and cast afterwards.
  std::vector<std::string> half_floats;
  for (auto& [name, type] : convert_options.column_types)
    if (type->id() == arrow::Type::HALF_FLOAT) half_floats.push_back(name), type = arrow::float32();
  auto input = arrow_value(arrow::io::ReadableFile::Open(csv_path));
  auto reader = arrow_value(arrow::csv::TableReader::Make(arrow::io::default_io_context(), input, read_options,
                                                          parse_options, convert_options));
  std::shared_ptr<arrow::Table> table = arrow_value(reader->Read());
  if (half_floats.empty()) return table;
  ensure_arrow_compute();
  for (int i = 0; i < table->num_columns(); ++i) {
    const auto& field = table->field(i);
    if (std::find(half_floats.begin(), half_floats.end(), field->name()) == half_floats.end()) continue;
    auto cast = arrow_value(arrow::compute::Cast(arrow::Datum(table->column(i)), arrow::float16()));
    table = arrow_value(table->SetColumn(i, arrow::field(field->name(), arrow::float16()), cast.chunked_array()));
  }
  return table;
}

}  // namespace

bool same_table_values(const arrow::Table& a, const arrow::Table& b) {
  if (a.num_rows() != b.num_rows() || a.num_columns() != b.num_columns()) return false;
  for (int i = 0; i < a.num_columns(); ++i) {
    if (a.field(i)->name() != b.field(i)->name() || !a.field(i)->type()->Equals(*b.field(i)->type())) return false;
    if (!a.column(i)->Equals(*b.column(i))) return false;
  }
  return true;
}

std::string from_qel_csv(const std::string& qel_path, const std::optional<std::string>& out) {
  const std::string path = out ? *out : qel_path + ".csv";
  decompress(qel_path, path);
  return path;
}

std::shared_ptr<arrow::Table> from_qel_table(const std::string& qel_path, const std::optional<std::string>& out) {
  std::optional<TempFile> temporary;
  if (!out) temporary.emplace(".qelcsv");
  const std::string path = out ? *out : temporary->path();
  decompress(qel_path, path);
  return read_typed_csv(path, qel_path);
}

}  // namespace qel
