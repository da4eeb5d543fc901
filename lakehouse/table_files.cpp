// Reading a Parquet or ORC file whole, writing a table as Parquet, and the
// default container name.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include <arrow/adapters/orc/adapter.h>
#include <arrow/io/file.h>
#include <arrow/memory_pool.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/exception.h>

#include "common/ascii_text.h"
#include "common/errors.h"
#include "lakehouse/parquet_bridge.h"
#include "readers/arrow_status.h"

namespace qel {
namespace {

// Start of the final component's extension, or npos when it has none.
std::size_t extension_start(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
  std::size_t first = name;
  while (first < path.size() && path[first] == '.') ++first;
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot < first || dot < name) return std::string::npos;
  return dot;
}

std::shared_ptr<arrow::Table> read_orc(const std::shared_ptr<arrow::io::RandomAccessFile>& file,
                                       const std::string& path) {
  auto reader = arrow_value(arrow::adapters::orc::ORCFileReader::Open(file, arrow::default_memory_pool()), path);
  return arrow_value(reader->Read(), path);
}

// Batch by batch: reading a whole column at once fails on a column whose
// values exceed one chunk of Arrow's string arrays.
std::shared_ptr<arrow::Table> read_parquet(const std::shared_ptr<arrow::io::RandomAccessFile>& file,
                                           const std::string& path) {
  try {
    auto reader = arrow_value(parquet::arrow::OpenFile(file, arrow::default_memory_pool()), path);
    std::shared_ptr<arrow::RecordBatchReader> batches = arrow_value(reader->GetRecordBatchReader(), path);
    return arrow_value(arrow::Table::FromRecordBatchReader(batches.get()), path);
  } catch (const parquet::ParquetException& e) {
    throw InvalidValue(e.what());
  }
}

// The table of an open Parquet file, or ORC when `name` ends in ".orc" (any case).
std::shared_ptr<arrow::Table> read_table_file(const std::shared_ptr<arrow::io::RandomAccessFile>& file,
                                              const std::string& name) {
  const std::size_t dot = extension_start(name);
  const std::string extension = ascii_lower(dot == std::string::npos ? "" : name.substr(dot));
  return extension == ".orc" ? read_orc(file, name) : read_parquet(file, name);
}

}  // namespace

void write_parquet(const arrow::Table& table, const std::shared_ptr<arrow::io::OutputStream>& out,
                   arrow::MemoryPool* pool, const std::string& path) {
  // Without the stored schema a large_string column reads back as string.
  const auto arrow_properties = parquet::ArrowWriterProperties::Builder().store_schema()->build();
  // Arrow's default settings, with the pages' buffers from `pool` too.
  const auto properties = parquet::WriterProperties::Builder().memory_pool(pool)->build();
  try {
    check_arrow(parquet::arrow::WriteTable(table, pool, out, parquet::DEFAULT_MAX_ROW_GROUP_LENGTH, properties,
                                           arrow_properties),
                path);
  } catch (const parquet::ParquetException& e) {
    throw InvalidValue(e.what());
  }
}

std::string default_container_path(const std::string& path) {
  const std::size_t dot = extension_start(path);
  return (dot == std::string::npos ? path : path.substr(0, dot)) + ".qel";
}

std::shared_ptr<arrow::Table> read_table(const std::string& path, const std::string& named) {
  const std::string& name = named.empty() ? path : named;
  return read_table_file(arrow_value(arrow::io::ReadableFile::Open(path), name), name);
}

std::shared_ptr<arrow::Table> read_open_table(int fd, const std::string& named) {
  // Arrow takes over the descriptor it is given and closes it. (Where it
  // fails to open one, which an open regular file never makes it do, whether
  // it closed it is not said: left as it is rather than closed twice.)
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) raise_os_error(errno, named);
  return read_table_file(arrow_value(arrow::io::ReadableFile::Open(own), named), named);
}

}  // namespace qel
