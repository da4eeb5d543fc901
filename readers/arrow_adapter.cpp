#include "readers/arrow_adapter.h"

#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>

#include <arrow/api.h>

#include "common/errors.h"
#include "common/printed_forms.h"
#include "common/py_text.h"
#include "common/utf8.h"
#include "codecs/queryable/cell_values.h"
#include "readers/arrow_status.h"
#include "readers/qel_reader.h"

namespace qel {
namespace {

enum class ArrayKind { Integer, Float, String };

std::vector<std::string> names_list(const std::vector<std::string>& given, std::int64_t ncols) {
  if (!given.empty()) return given;
  std::vector<std::string> names;
  for (std::int64_t i = 0; i < ncols; ++i) names.push_back("c" + std::to_string(i));
  return names;
}

// Entry `index` of a list, counting from the end when negative.
template <class T>
const T& list_entry(const std::vector<T>& list, std::int64_t index, const char* what) {
  std::int64_t i = index < 0 ? index + static_cast<std::int64_t>(list.size()) : index;
  if (i < 0 || i >= static_cast<std::int64_t>(list.size()))
    throw IndexLookup(std::string(what) + " index " + std::to_string(index) + " out of range (" +
                      std::to_string(list.size()) + " entries)");
  return list[static_cast<std::size_t>(i)];
}

ArrayKind kind_for(const std::string& name, const std::string& container_type,
                   const std::map<std::string, std::string>& types) {
  auto it = types.find(name);
  if (it != types.end() && !it->second.empty()) {
    if (it->second == "int") return ArrayKind::Integer;
    if (it->second == "double" || it->second == "float") return ArrayKind::Float;
    return ArrayKind::String;
  }
  if (container_type == "int") return ArrayKind::Integer;
  if (container_type == "dec") return ArrayKind::Float;
  return ArrayKind::String;
}

// The cell without surrounding white space (the Python whitespace set). The
// common case, a cell that starts and ends with a printable ASCII byte,
// is returned as it is without decoding.
std::string stripped(std::string_view cell) {
  auto plain = [](unsigned char c) { return c > 0x20 && c < 0x7F; };
  if (!cell.empty() && plain(cell.front()) && plain(cell.back())) return std::string(cell);
  std::u32string text = py::decode_utf8_replace(cell);
  return py::encode_utf8(py::strip(text));
}

// Arrow holds field names and string values as UTF-8 only, and every reader
// of a table or file made from it may rely on that (a full validation fails
// on one stray byte). Container cells are bytes, kept exactly as they came
// in, so text that is not UTF-8 is refused here, naming its column.
void check_arrow_text(std::string_view text, const std::string& column, const char* what) {
  try {
    check_utf8(text);
  } catch (const TextDecodingError& e) {
    throw TextDecodingError("column " + repr_text(column) + ": " + what + " is not UTF-8 text, which Arrow requires (" +
                            e.what() + ")");
  }
}

// Builds one output column from the cells handed to it in row order. In a
// column the container types numeric, an absent or empty cell holds no
// value and becomes a null; anywhere else an integer or float array takes
// only cells that parse, and a string array only UTF-8 text.
class ColumnBuilder {
 public:
  ColumnBuilder(std::string name, ArrayKind kind, bool numeric_column)
      : name_(std::move(name)), kind_(kind), numeric_column_(numeric_column) {
    check_arrow_text(name_, name_, "its name");
  }

  void add(const Cell& cell) {
    if (numeric_column_ && kind_ != ArrayKind::String && (!cell || cell->empty())) {
      check_arrow(kind_ == ArrayKind::Integer ? ints_.AppendNull() : floats_.AppendNull());
      return;
    }
    switch (kind_) {
      case ArrayKind::Integer: check_arrow(ints_.Append(parse_int(cell))); break;
      case ArrayKind::Float: check_arrow(floats_.Append(parse_float(cell))); break;
      case ArrayKind::String:
        if (!cell) {
          check_arrow(strings_.AppendNull());
          break;
        }
        check_arrow_text(*cell, name_, "a cell");
        check_arrow(strings_.Append(*cell));
        break;
    }
  }

  std::shared_ptr<arrow::Array> finish() {
    std::shared_ptr<arrow::Array> out;
    switch (kind_) {
      case ArrayKind::Integer: check_arrow(ints_.Finish(&out)); break;
      case ArrayKind::Float: check_arrow(floats_.Finish(&out)); break;
      case ArrayKind::String: check_arrow(strings_.Finish(&out)); break;
    }
    return out;
  }

  const std::string& name() const { return name_; }

 private:
  std::int64_t parse_int(const Cell& cell) const {
    if (!cell) throw InvalidValue("column " + repr_text(name_) + ": a row has no value for this integer column");
    if (auto v = parse_int64_cell(stripped(*cell))) return *v;
    throw InvalidValue("column " + repr_text(name_) + ": not a 64-bit integer: " + repr_text(*cell));
  }
  double parse_float(const Cell& cell) const {
    if (!cell) throw InvalidValue("column " + repr_text(name_) + ": a row has no value for this float column");
    if (auto v = parse_decimal_cell(stripped(*cell))) return *v;
    throw InvalidValue("column " + repr_text(name_) + ": could not convert string to float: " + repr_text(*cell));
  }

  std::string name_;
  ArrayKind kind_;
  bool numeric_column_;
  arrow::Int64Builder ints_;
  arrow::DoubleBuilder floats_;
  arrow::StringBuilder strings_;
};

}  // namespace

std::int64_t resolve_column(const QueryValue& col, const std::vector<std::string>& names) {
  if (col.is_string()) {
    const std::string& name = col.get_ref<const std::string&>();
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return static_cast<std::int64_t>(i);
    throw InvalidValue("unknown column name " + repr_text(name));
  }
  if (col.is_number_integer() && !col.is_number_unsigned()) return col.get<std::int64_t>();
  if (col.is_number_unsigned()) {
    auto v = col.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw InvalidValue("column reference out of range: " + std::to_string(v));
    return static_cast<std::int64_t>(v);
  }
  if (col.is_number_float()) {
    double d = std::trunc(col.get<double>());
    if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18))
      throw InvalidValue("column reference out of range: " + repr_float(col.get<double>()));
    return static_cast<std::int64_t>(d);
  }
  throw WrongType("a column reference is a name or an integer, not " + repr_value(col));
}

ArrowReadResult read_qel(const std::string& path, const ArrowReadOptions& options) {
  QELReader reader(path);
  const nlohmann::ordered_json schema = reader.schema();
  const std::int64_t ncols = schema["columns"].get<std::int64_t>();
  const auto coltypes = schema["coltypes"].get<std::vector<std::string>>();
  const std::vector<std::string> names = names_list(options.names, ncols);

  // Every reference is resolved before any block is decoded.
  Select select;
  if (options.columns) {
    select.emplace();
    for (const auto& c : *options.columns) select->push_back(resolve_column(c, names));
  }
  Where where;
  for (const auto& [key, predicate] : options.where) {
    QueryValue index = resolve_column(key, names);
    bool replaced = false;
    for (auto& [k, p] : where)
      if (k == index) p = predicate, replaced = true;
    if (!replaced) where.emplace_back(index, predicate);
  }

  std::vector<std::int64_t> positions;
  if (select) {
    for (const auto& c : *select) positions.push_back(c.get<std::int64_t>());
  } else {
    for (std::int64_t c = 0; c < ncols; ++c) positions.push_back(c);
  }

  // Names and kinds are settled after the scan: an out-of-range position is
  // the scan's own error, reported before any naming error of ours.
  std::vector<std::unique_ptr<ColumnBuilder>> builders;
  auto make_builders = [&] {
    for (std::int64_t c : positions) {
      const std::string& name = list_entry(names, c, "names list");
      const std::string& type = list_entry(coltypes, c, "column");
      builders.push_back(
          std::make_unique<ColumnBuilder>(name, kind_for(name, type, options.types), type == "int" || type == "dec"));
    }
  };
  bool ready = false;
  Stats stats = reader.scan_each(where, select, [&](Row&& row) {
    if (!ready) make_builders(), ready = true;
    for (std::size_t j = 0; j < builders.size(); ++j) builders[j]->add(j < row.size() ? row[j] : Cell{});
  });
  if (!ready) make_builders();

  // Table columns keyed by name: the first place, the last values.
  std::vector<std::string> order;
  std::unordered_map<std::string, std::shared_ptr<arrow::Array>> arrays;
  for (auto& b : builders) {
    if (!arrays.count(b->name())) order.push_back(b->name());
    arrays[b->name()] = b->finish();
  }
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  for (const auto& name : order) {
    fields.push_back(arrow::field(name, arrays[name]->type()));
    columns.push_back(arrays[name]);
  }
  auto table = columns.empty() ? arrow::Table::Make(arrow::schema(fields), columns, 0)
                               : arrow::Table::Make(arrow::schema(fields), columns);
  return {table, stats};
}

nlohmann::ordered_json schema_of(const std::string& path, const std::vector<std::string>& names) {
  QELReader reader(path);
  const nlohmann::ordered_json schema = reader.schema();
  const std::int64_t ncols = schema["columns"].get<std::int64_t>();
  const auto coltypes = schema["coltypes"].get<std::vector<std::string>>();
  const std::vector<std::string> list = names_list(names, ncols);
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  for (std::int64_t i = 0; i < ncols; ++i) {
    const std::string& type = list_entry(coltypes, i, "column");
    nlohmann::ordered_json r;
    r["name"] = list_entry(list, i, "names list");
    r["qel_type"] = type;
    r["duckdb_type"] = type == "int" ? "BIGINT" : type == "dec" ? "DOUBLE" : "VARCHAR";
    records.push_back(std::move(r));
  }
  return records;
}

}  // namespace qel
