#include "lakehouse/schema_sidecar.h"

#include <map>

#include <arrow/type.h>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/json_read.h"
#include "common/json_text.h"
#include "common/py_text.h"
#include "common/utf8.h"
#include "lakehouse/parquet_bridge.h"

namespace qel {

std::string sidecar_path(const std::string& qel_path) { return qel_path + ".schema.json"; }

std::string sidecar_text(const arrow::Table& table, const std::vector<std::string>& cluster_by) {
  nlohmann::ordered_json columns = nlohmann::ordered_json::array();
  for (const auto& field : table.schema()->fields()) {
    nlohmann::ordered_json column;
    column["name"] = field->name();
    column["type"] = field->type()->ToString();
    columns.push_back(std::move(column));
  }
  nlohmann::ordered_json sidecar;
  sidecar["columns"] = std::move(columns);
  sidecar["rows"] = table.num_rows();
  sidecar["header"] = false;
  sidecar["cluster_by"] = cluster_by.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(cluster_by);
  return json_text(sidecar);
}

std::optional<nlohmann::ordered_json> load_schema(const std::string& qel_path) {
  const std::string path = sidecar_path(qel_path);
  if (!path_exists(path)) return std::nullopt;
  const std::string bytes = read_file(path);
  // At most the first 1,048,576 characters: a longer sidecar is cut and so
  // fails to parse.
  constexpr std::size_t MAX_CHARS = 1u << 20;
  std::size_t end = 0, chars = 0;
  while (end < bytes.size() && chars < MAX_CHARS) {
    const auto c = static_cast<unsigned char>(bytes[end]);
    end += c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    ++chars;
  }
  const std::string text = bytes.substr(0, std::min(end, bytes.size()));
  check_utf8(text);  // TextDecodingError with the decoder's message
  try {
    return parse_json(text);
  } catch (const InvalidValue& e) {
    throw InvalidValue("schema sidecar " + path + " is not valid JSON: " + e.what());
  }
}

std::shared_ptr<arrow::DataType> type_from_str(const std::string& text) {
  static const std::map<std::string, std::shared_ptr<arrow::DataType>> table = {
      {"int8", arrow::int8()},       {"int16", arrow::int16()},         {"int32", arrow::int32()},
      {"int64", arrow::int64()},     {"uint8", arrow::uint8()},         {"uint16", arrow::uint16()},
      {"uint32", arrow::uint32()},   {"uint64", arrow::uint64()},       {"float", arrow::float32()},
      {"double", arrow::float64()},  {"halffloat", arrow::float16()},   {"string", arrow::utf8()},
      {"large_string", arrow::large_utf8()}, {"bool", arrow::boolean()}, {"date32[day]", arrow::date32()},
      {"date64[ms]", arrow::date64()},
  };
  if (auto it = table.find(text); it != table.end()) return it->second;
  const std::string open = "timestamp[";
  if (text.size() >= open.size() + 1 && text.compare(0, open.size(), open) == 0 && text.back() == ']') {
    std::string inner = text.substr(open.size(), text.size() - open.size() - 1);
    inner = inner.substr(0, inner.find(','));
    const std::string unit = py::encode_utf8(py::strip(py::decode_utf8_replace(inner)));
    if (unit == "s") return arrow::timestamp(arrow::TimeUnit::SECOND);
    if (unit == "ms") return arrow::timestamp(arrow::TimeUnit::MILLI);
    if (unit == "us") return arrow::timestamp(arrow::TimeUnit::MICRO);
    if (unit == "ns") return arrow::timestamp(arrow::TimeUnit::NANO);
  }
  return nullptr;
}

}  // namespace qel
