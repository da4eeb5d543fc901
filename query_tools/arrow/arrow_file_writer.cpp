#include "query_tools/arrow/arrow_file_writer.h"

#include <arrow/io/file.h>
#include <arrow/ipc/writer.h>
#include <arrow/util/compression.h>

#include "common/file_io.h"
#include "readers/arrow_adapter.h"
#include "readers/arrow_status.h"

namespace qel {
std::int64_t write_arrow_file(const std::string& input, const std::string& output, ArrowFileFormat format,
                              Stats& stats) {
  ArrowReadResult read = read_qel(input);
  std::shared_ptr<arrow::Table> table = std::move(read.table);
  stats = std::move(read.stats);
  AtomicOutput out(output);
  auto stream = arrow_value(arrow::io::FileOutputStream::Open(out.temp_path()));
  // A Feather (version 2) file is an IPC file whose buffers are compressed,
  // LZ4 frames by default.
  auto options = arrow::ipc::IpcWriteOptions::Defaults();
  if (format == ArrowFileFormat::Feather)
    options.codec = arrow_value(arrow::util::Codec::Create(arrow::Compression::LZ4_FRAME));
  auto writer = arrow_value(arrow::ipc::MakeFileWriter(stream, table->schema(), options));
  check_arrow(writer->WriteTable(*table));
  check_arrow(writer->Close());
  const std::int64_t written = arrow_value(stream->Tell());
  check_arrow(stream->Close());
  out.commit();
  return written;
}

}  // namespace qel
