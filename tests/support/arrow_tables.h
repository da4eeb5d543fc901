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

#include "tests/support/run_program.h"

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

// One column of every type a schema sidecar can name (type_from_str), each
// called by its type text, with two values. Through Parquet, date64 reads
// back as date32 and a second-unit timestamp in milliseconds (Parquet has
// neither), so a sidecar written from such a file names date32[day] and
// timestamp[ms] for them.
inline std::shared_ptr<arrow::Table> every_sidecar_type_table() {
  return make_table({
      {"int8", arrow::int8(), "[-8, 7]"},
      {"int16", arrow::int16(), "[-16, 15]"},
      {"int32", arrow::int32(), "[-32, 31]"},
      {"int64", arrow::int64(), "[-64, 63]"},
      {"uint8", arrow::uint8(), "[8, 255]"},
      {"uint16", arrow::uint16(), "[16, 65535]"},
      {"uint32", arrow::uint32(), "[32, 4294967295]"},
      {"uint64", arrow::uint64(), "[64, 18446744073709551615]"},
      {"float", arrow::float32(), "[1.5, -2.25]"},
      {"double", arrow::float64(), "[0.1, -3e300]"},
      {"halffloat", arrow::float16(), "[0.5, -1.25]"},
      {"string", arrow::utf8(), R"(["a", "b c"])"},
      {"large_string", arrow::large_utf8(), R"(["large", "text"])"},
      {"bool", arrow::boolean(), "[true, false]"},
      {"date32[day]", arrow::date32(), "[0, 19000]"},
      {"date64[ms]", arrow::date64(), "[86400000, 1641600000000]"},
      {"timestamp[s]", arrow::timestamp(arrow::TimeUnit::SECOND), "[1, 1700000000]"},
      {"timestamp[ms]", arrow::timestamp(arrow::TimeUnit::MILLI), "[1, 1700000000123]"},
      {"timestamp[us]", arrow::timestamp(arrow::TimeUnit::MICRO), "[1, 1700000000123456]"},
      {"timestamp[ns]", arrow::timestamp(arrow::TimeUnit::NANO), "[1, 1700000000123456789]"},
  });
}

// The schema pyarrow reads from a Parquet file, one "name: type" line per
// column (pyarrow's type texts are Arrow's), or pyarrow's error.
inline std::string pyarrow_schema_lines(const std::string& parquet_path) {
  const ProgramResult r = run_program(
      {"/usr/bin/env", "python3", "-c",
       "import sys, pyarrow.parquet as pq\n"
       "for f in pq.read_table(sys.argv[1]).schema: print(f'{f.name}: {f.type}')\n",
       parquet_path});
  return r.status == 0 ? r.out : r.err;
}

inline void write_orc(const arrow::Table& table, const std::string& path) {
  auto out = arrow_ok(arrow::io::FileOutputStream::Open(path));
  auto writer = arrow_ok(arrow::adapters::orc::ORCFileWriter::Open(out.get()));
  arrow_ok(writer->Write(table));
  arrow_ok(writer->Close());
  arrow_ok(out->Close());
}

}  // namespace qel::testing_support
