// A queryable container's table written as an Arrow IPC or Feather file.
#include "query_tools/arrow/arrow_file_writer.h"

#include <arrow/io/interfaces.h>
#include <arrow/ipc/writer.h>
#include <arrow/util/compression.h>

#include <exception>

#include "container/output_target.h"
#include "readers/arrow_adapter.h"
#include "readers/arrow_status.h"

namespace qel {
namespace {

// Arrow's writer on an OutputTarget. The position is counted here, so the
// target may be a pipe (Arrow's own file stream asks the descriptor, which a
// pipe cannot tell). A failed write is kept and raised as it was once Arrow
// has given up, so a full disk still reads as that OSError.
class TargetStream : public arrow::io::OutputStream {
 public:
  explicit TargetStream(OutputTarget& target) : target_(target) {}

  arrow::Status Write(const void* data, int64_t nbytes) override {
    try {
      target_.write(std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(nbytes)));
    } catch (...) {
      failure_ = std::current_exception();
      return arrow::Status::IOError("write failed");
    }
    position_ += nbytes;
    return arrow::Status::OK();
  }
  arrow::Status Close() override {
    closed_ = true;
    return arrow::Status::OK();
  }
  arrow::Result<int64_t> Tell() const override { return position_; }
  bool closed() const override { return closed_; }

  // Runs one call of Arrow's on this stream, raising a failed write first.
  void check(const arrow::Status& status) const {
    if (failure_) std::rethrow_exception(failure_);
    check_arrow(status);
  }

 private:
  OutputTarget& target_;
  std::exception_ptr failure_;
  int64_t position_ = 0;
  bool closed_ = false;
};

}  // namespace

std::int64_t write_arrow_file(const std::string& input, const std::string& output, ArrowFileFormat format,
                              Stats& stats) {
  ArrowReadResult read = read_qel(input);
  std::shared_ptr<arrow::Table> table = std::move(read.table);
  stats = std::move(read.stats);
  OutputTarget out(output);
  auto stream = std::make_shared<TargetStream>(out);
  // A Feather (version 2) file is an IPC file whose buffers are compressed,
  // LZ4 frames by default.
  auto options = arrow::ipc::IpcWriteOptions::Defaults();
  if (format == ArrowFileFormat::Feather)
    options.codec = arrow_value(arrow::util::Codec::Create(arrow::Compression::LZ4_FRAME));
  auto made = arrow::ipc::MakeFileWriter(stream, table->schema(), options);
  stream->check(made.status());
  auto writer = std::move(made).ValueUnsafe();
  stream->check(writer->WriteTable(*table));
  stream->check(writer->Close());
  const std::int64_t written = arrow_value(stream->Tell());
  check_arrow(stream->Close());
  out.commit();
  return written;
}

}  // namespace qel
