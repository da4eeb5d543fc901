// Fuzz target for the typed read of a bridge container: the input's first
// line is the schema sidecar, the rest the table's CSV, stored here as a raw
// container beside that sidecar. Reading the sidecar and the table through
// it must give a table or a qel error, never a crash; a table read with a
// header-less sidecar has the sidecar's columns, by name, in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/file_io.h"
#include "container/compress.h"
#include "container/constants.h"
#include "container/integrity.h"
#include "lakehouse/parquet_bridge.h"
#include "lakehouse/schema_sidecar.h"

namespace {

// The column names a header-less sidecar gives, or absent for any other.
std::optional<std::vector<std::string>> sidecar_names(const nlohmann::ordered_json& sidecar) {
  if (!sidecar.is_object() || !sidecar.contains("header") || sidecar["header"] != false ||
      !sidecar.contains("columns") || !sidecar["columns"].is_array())
    return std::nullopt;
  std::vector<std::string> names;
  for (const auto& column : sidecar["columns"]) {
    if (!column.is_object() || !column.contains("name") || !column["name"].is_string()) return std::nullopt;
    names.push_back(column["name"].get<std::string>());
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const qel::TempDir dir("qel-fuzz-");
  static const bool quiet = (std::cout.setstate(std::ios::badbit), true);  // decompress's progress lines
  (void)quiet;
  const std::string container = dir.path() + "/t.qel";
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line_end = input.find('\n');
  const std::string_view csv = line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);
  qel::write_file_atomic(qel::sidecar_path(container), input.substr(0, line_end));
  qel::write_file_atomic(container, qel::_append_integrity(qel::raw_container(csv, qel::B_STORED, 0), csv));
  try {
    const std::optional<nlohmann::ordered_json> sidecar = qel::load_schema(container);
    const std::shared_ptr<arrow::Table> table = qel::from_qel_table(container);
    if (const auto names = sidecar ? sidecar_names(*sidecar) : std::nullopt) {
      if (table->num_columns() != static_cast<int>(names->size())) std::abort();
      for (int i = 0; i < table->num_columns(); ++i)
        if (table->field(i)->name() != (*names)[static_cast<std::size_t>(i)]) std::abort();
    }
  } catch (const qel::Error&) {
  }
  return 0;
}
