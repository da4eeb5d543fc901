// Fuzz target for the typed read of a bridge container: the input's first
// line is the schema sidecar, the rest the table's CSV, stored here as a raw
// container beside that sidecar (an input without a line feed is the CSV
// alone, with no sidecar). Reading the sidecar and the table through it
// must give a table or a qel error, never a crash; a container without a
// sidecar is refused; and a table read back has exactly the sidecar's
// column names, in order, its row count and, when it gives one, its size of
// text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/file_io.h"
#include "container/compress.h"
#include "container/constants.h"
#include "container/integrity.h"
#include "lakehouse/parquet_bridge.h"
#include "lakehouse/schema_sidecar.h"

namespace {

struct Promised {
  std::vector<std::string> names;
  std::uint64_t rows = 0;
};

// What a sidecar says of its table, or absent when it says it in no form
// this target reads (the reader's own refusal is checked then).
std::optional<Promised> promised_by(const nlohmann::ordered_json& sidecar) {
  if (!sidecar.is_object() || !sidecar.contains("columns") || !sidecar["columns"].is_array() ||
      !sidecar.contains("rows") || !sidecar["rows"].is_number_unsigned())
    return std::nullopt;
  Promised promised;
  promised.rows = sidecar["rows"].get<std::uint64_t>();
  for (const auto& column : sidecar["columns"]) {
    if (!column.is_object() || !column.contains("name") || !column["name"].is_string()) return std::nullopt;
    promised.names.push_back(column["name"].get<std::string>());
  }
  return promised;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const qel::TempDir dir("qel-fuzz-");
  static const bool quiet = (std::cout.setstate(std::ios::badbit), true);  // decompress's progress lines
  (void)quiet;
  const std::string container = dir.path() + "/t.qel";
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line_end = input.find('\n');
  const bool has_sidecar = line_end != std::string_view::npos;
  const std::string_view csv = has_sidecar ? input.substr(line_end + 1) : input;
  if (has_sidecar) qel::write_file_atomic(qel::sidecar_path(container), input.substr(0, line_end));
  else qel::remove_quietly(qel::sidecar_path(container));
  qel::write_file_atomic(container, qel::_append_integrity(qel::raw_container(csv, qel::B_STORED, 0), csv));
  try {
    const std::optional<nlohmann::ordered_json> sidecar = qel::load_schema(container);
    const std::shared_ptr<arrow::Table> table = qel::from_qel_table(container);
    if (!sidecar) std::abort();
    if (const auto promised = promised_by(*sidecar)) {
      if (table->num_columns() != static_cast<int>(promised->names.size()) ||
          static_cast<std::uint64_t>(table->num_rows()) != promised->rows)
        std::abort();
      for (int i = 0; i < table->num_columns(); ++i)
        if (table->field(i)->name() != promised->names[static_cast<std::size_t>(i)]) std::abort();
    }
    // A size of text the sidecar gives is the container's.
    if (sidecar->is_object() && sidecar->contains("text_bytes") &&
        (!(*sidecar)["text_bytes"].is_number_unsigned() || (*sidecar)["text_bytes"].get<std::uint64_t>() != csv.size()))
      std::abort();
  } catch (const qel::Error&) {
  }
  return 0;
}
