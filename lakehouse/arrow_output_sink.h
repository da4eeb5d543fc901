// An Arrow output stream that hands what is written to a function of ours,
// in pieces of up to a mebibyte, so a Parquet file can go straight to
// wherever the caller puts bytes (a file being published, a string) without
// a whole copy held in between. What the function throws is kept, Arrow
// sees an I/O failure, and the caller raises the kept error itself.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include <arrow/io/interfaces.h>
#include <arrow/result.h>
#include <arrow/status.h>

namespace qel {

class ArrowOutputSink : public arrow::io::OutputStream {
 public:
  using Take = std::function<void(std::string_view)>;

  explicit ArrowOutputSink(Take take);

  arrow::Status Write(const void* data, int64_t nbytes) override;
  arrow::Status Flush() override;
  // Hands over what is still held; once closed, writes fail.
  arrow::Status Close() override;
  bool closed() const override { return closed_; }
  arrow::Result<int64_t> Tell() const override { return position_; }

  // Raises what the function threw, if it threw (nothing otherwise): called
  // by the caller when an Arrow call that wrote here has failed, so the
  // failure keeps its own kind and errno.
  void raise_kept_failure() const;

 private:
  // `bytes` to the function; its error is kept and becomes an I/O failure.
  arrow::Status deliver(std::string_view bytes);
  // What is held, delivered.
  arrow::Status hand_over();

  Take take_;
  std::string held_;
  int64_t position_ = 0;
  bool closed_ = false;
  std::exception_ptr failure_;
};

}  // namespace qel
