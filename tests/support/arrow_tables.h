// Arrow tables for tests, written from JSON texts, and written out as
// Parquet or ORC files by Arrow itself. For tests that link Arrow.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <arrow/adapters/orc/adapter.h>
#include <arrow/api.h>
#include <arrow/io/file.h>
#include <arrow/json/from_string.h>
#include <parquet/arrow/writer.h>

namespace qel::testing_support {

inline void arrow_ok(const arrow::Status& status) {
  if (!status.ok()) throw std::runtime_error(status.ToString());
}

template <class T>
T arrow_ok(arrow::Result<T> result) {
  arrow_ok(result.status());
  return std::move(result).ValueUnsafe();
}

struct ColumnSpec {
  std::string name;
  std::shared_ptr<arrow::DataType> type;
  std::string json;  // the values as a JSON list, e.g. "[1, null, 3]"
};

inline std::shared_ptr<arrow::Table> make_table(const std::vector<ColumnSpec>& columns) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (const auto& c : columns) {
    fields.push_back(arrow::field(c.name, c.type));
    arrays.push_back(arrow_ok(arrow::json::ArrayFromJSONString(c.type, c.json)));
  }
  return arrow::Table::Make(arrow::schema(fields), arrays);
}

// `row_group` rows per Parquet row group; the Arrow schema is stored in the
// file, as Arrow's Python binding does, so types such as date64 and
// second-unit timestamps come back as they were.
inline void write_parquet(const arrow::Table& table, const std::string& path, std::int64_t row_group = 1 << 20,
                          parquet::Compression::type codec = parquet::Compression::SNAPPY) {
  auto out = arrow_ok(arrow::io::FileOutputStream::Open(path));
  auto props = parquet::WriterProperties::Builder().compression(codec)->build();
  auto arrow_props = parquet::ArrowWriterProperties::Builder().store_schema()->build();
  arrow_ok(parquet::arrow::WriteTable(table, arrow::default_memory_pool(), out, row_group, props, arrow_props));
  arrow_ok(out->Close());
}

inline void write_orc(const arrow::Table& table, const std::string& path) {
  auto out = arrow_ok(arrow::io::FileOutputStream::Open(path));
  auto writer = arrow_ok(arrow::adapters::orc::ORCFileWriter::Open(out.get()));
  arrow_ok(writer->Write(table));
  arrow_ok(writer->Close());
  arrow_ok(out->Close());
}

}  // namespace qel::testing_support
