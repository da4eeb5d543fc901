// Container -> table CSV, or -> typed Arrow table through the sidecar.
#include <algorithm>

#include <arrow/compute/cast.h>
#include <arrow/csv/reader.h>
#include <arrow/io/file.h>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/printed_forms.h"
#include "common/replayable_input.h"
#include "common/working_file.h"
#include "container/decompress.h"
#include "lakehouse/arrow_compute.h"
#include "lakehouse/parquet_bridge.h"
#include "lakehouse/schema_sidecar.h"
#include "readers/arrow_status.h"

namespace qel {
namespace {

// The CSV read with the sidecar's names and types, then held to what the
// sidecar says: another size of text, a column of another name or type, or
// another row count, is a container the sidecar does not describe.
std::shared_ptr<arrow::Table> read_typed_csv(const std::string& csv_path, const SidecarSchema& schema,
                                             const std::string& qel_path, arrow::MemoryPool* pool) {
  const std::string sidecar = qel_path + ".schema.json";
  if (const std::uint64_t text = file_size(csv_path); schema.text_bytes && text != *schema.text_bytes)
    throw QELError("schema sidecar " + sidecar + " does not fit its container: it says " +
                   std::to_string(*schema.text_bytes) + " bytes of text, the container holds " + std::to_string(text));
  auto read_options = arrow::csv::ReadOptions::Defaults();
  auto parse_options = arrow::csv::ParseOptions::Defaults();
  // Arrow skips empty lines by default, but in the CSV of a one-column table
  // an empty line is a row (a null or empty value): keep it, or rows vanish.
  // With two or more columns no row is ever an empty line.
  parse_options.ignore_empty_lines = false;
  auto convert_options = arrow::csv::ConvertOptions::Defaults();
  if (!schema.header) read_options.column_names = schema.names;
  // Arrow's CSV reader has no half-float conversion: such columns are read
  // as 32-bit floats (every half-float value and its text are exact there)
  // and cast afterwards.
  for (std::size_t i = 0; i < schema.names.size(); ++i)
    convert_options.column_types[schema.names[i]] =
        schema.types[i]->id() == arrow::Type::HALF_FLOAT ? arrow::float32() : schema.types[i];
  auto input = arrow_value(arrow::io::ReadableFile::Open(csv_path), csv_path);
  auto reader = arrow_value(
      arrow::csv::TableReader::Make(arrow::io::IOContext(pool), input, read_options, parse_options, convert_options));
  std::shared_ptr<arrow::Table> table = arrow_value(reader->Read(), csv_path);
  for (int i = 0; i < table->num_columns(); ++i) {
    if (static_cast<std::size_t>(i) >= schema.types.size() ||
        schema.types[static_cast<std::size_t>(i)]->id() != arrow::Type::HALF_FLOAT)
      continue;
    ensure_arrow_compute();
    arrow::compute::ExecContext context(pool);
    auto cast = arrow_value(arrow::compute::Cast(arrow::Datum(table->column(i)), arrow::float16(),
                                                 arrow::compute::CastOptions::Safe(), &context));
    table = arrow_value(table->SetColumn(i, arrow::field(table->field(i)->name(), arrow::float16()), cast.chunked_array()));
  }
  if (static_cast<std::size_t>(table->num_columns()) != schema.names.size())
    throw QELError("schema sidecar " + sidecar + " does not fit its container: it names " +
                   std::to_string(schema.names.size()) + " columns, the container holds " +
                   std::to_string(table->num_columns()));
  for (std::size_t i = 0; i < schema.names.size(); ++i) {
    const auto& field = table->field(static_cast<int>(i));
    if (field->name() != schema.names[i] || !field->type()->Equals(*schema.types[i]))
      throw QELError("schema sidecar " + sidecar + " does not fit its container: column " + std::to_string(i + 1) +
                     " reads back as " + repr_text(field->name()) + " " + field->type()->ToString() +
                     ", the sidecar says " + repr_text(schema.names[i]) + " " + schema.types[i]->ToString());
  }
  if (static_cast<std::uint64_t>(table->num_rows()) != schema.rows)
    throw QELError("schema sidecar " + sidecar + " does not fit its container: it says " +
                   std::to_string(schema.rows) + " rows, the container holds " + std::to_string(table->num_rows()));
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

std::string default_csv_path(const std::string& qel_path) { return qel_path + ".csv"; }

std::string from_qel_csv(const std::string& qel_path, const std::optional<std::string>& out) {
  const std::string path = out ? *out : default_csv_path(qel_path);
  decompress(qel_path, path);
  return path;
}

std::shared_ptr<arrow::Table> from_qel_table(const std::string& qel_path, const std::optional<std::string>& out,
                                             arrow::MemoryPool* pool) {
  // The sidecar is judged first: without one that vouches for the
  // container, nothing is decoded.
  const SidecarSchema schema = vouched_schema(qel_path);
  std::optional<WorkingFile> temporary;
  if (!out) temporary.emplace();
  const std::string path = out ? *out : temporary->path();
  decompress(qel_path, path);
  return read_typed_csv(path, schema, qel_path, pool);
}

std::shared_ptr<arrow::Table> from_qel_table(const OpenedContainer& container, arrow::MemoryPool* pool) {
  const SidecarSchema schema = vouched_schema(container);
  WorkingFile csv;
  try {
    decompress(container.read_path, csv.path());
  } catch (const QELError& e) {
    // The descriptor's link means nothing to whoever reads the message.
    throw QELError(with_path_renamed(e.what(), container.read_path, container.path));
  }
  if (container.decoded) container.decoded(file_size(csv.path()));
  return read_typed_csv(csv.path(), schema, container.path, pool);
}

}  // namespace qel
