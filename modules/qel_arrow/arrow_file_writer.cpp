/*
 * Converts a qel file into an Arrow IPC file, or a Feather file when asked. The input is read
 * whole into an Arrow table and written through an IPC file writer to a temporary path, and that
 * path is committed to the output only after every step has succeeded. Each Arrow status or result
 * passes through check or value_of, so any Arrow failure becomes a RuntimeFailure exception.
 */
#include "modules/qel_arrow/arrow_file_writer.h"

#include <arrow/io/file.h>
#include <arrow/ipc/writer.h>
#include <arrow/util/compression.h>

#include "common/errors.h"
#include "common/file_io.h"
#include "readers/arrow_adapter.h"

namespace qel {
namespace {

void check(const arrow::Status& status) {
  if (!status.ok()) throw RuntimeFailure(status.ToString());
}

// Unwraps a successful result by move; a failed one throws through check before ValueUnsafe is
// reached.
template <class T>
T value_of(arrow::Result<T> result) {
  check(result.status());
  return std::move(result).ValueUnsafe();
}

}  // namespace

std::int64_t write_arrow_file(const std::string& input, const std::string& output, ArrowFileFormat format) {
  std::shared_ptr<arrow::Table> table = read_qel(input).table;
  AtomicOutput out(output);
  auto stream = value_of(arrow::io::FileOutputStream::Open(out.temp_path()));
  // A Feather (version 2) file is an IPC file whose buffers are compressed,
  // LZ4 frames by default.
  auto options = arrow::ipc::IpcWriteOptions::Defaults();
  // The only difference between the formats: Feather sets an LZ4-frame codec on the writer
  // options, while plain IPC keeps the default uncompressed buffers.
  if (format == ArrowFileFormat::Feather)
    options.codec = value_of(arrow::util::Codec::Create(arrow::Compression::LZ4_FRAME));
  auto writer = value_of(arrow::ipc::MakeFileWriter(stream, table->schema(), options));
  check(writer->WriteTable(*table));
  check(writer->Close());
  // The stream's position once the writer has closed is the number of bytes written, and that is
  // what the caller gets back; it must be read before the stream itself is closed.
  const std::int64_t written = value_of(stream->Tell());
  check(stream->Close());
  // Reached only when every write and close above succeeded; any throw earlier leaves commit
  // uncalled.
  out.commit();
  return written;
}

}  // namespace qel
