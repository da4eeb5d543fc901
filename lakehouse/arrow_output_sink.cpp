// ArrowOutputSink: the pieces held and handed over, and the failure kept.
#include "lakehouse/arrow_output_sink.h"

#include <utility>

namespace qel {
namespace {

// Parquet writes page headers and footers in many small writes: they are
// gathered into pieces of this size before they are handed over.
constexpr std::size_t kPieceBytes = 1 << 20;

}  // namespace

ArrowOutputSink::ArrowOutputSink(Take take) : take_(std::move(take)) {}

arrow::Status ArrowOutputSink::Write(const void* data, int64_t nbytes) {
  if (closed_) return arrow::Status::IOError("output already closed");
  if (failure_) return arrow::Status::IOError("output failed earlier");
  const std::string_view bytes(static_cast<const char*>(data), static_cast<std::size_t>(nbytes));
  position_ += nbytes;
  if (held_.size() + bytes.size() >= kPieceBytes) {
    ARROW_RETURN_NOT_OK(hand_over());
    if (bytes.size() >= kPieceBytes) return deliver(bytes);
  }
  held_.append(bytes);
  return arrow::Status::OK();
}

arrow::Status ArrowOutputSink::deliver(std::string_view bytes) {
  try {
    take_(bytes);
  } catch (const std::exception& e) {
    failure_ = std::current_exception();
    return arrow::Status::IOError(e.what());
  }
  return arrow::Status::OK();
}

arrow::Status ArrowOutputSink::hand_over() {
  if (held_.empty()) return arrow::Status::OK();
  ARROW_RETURN_NOT_OK(deliver(held_));
  held_.clear();
  return arrow::Status::OK();
}

arrow::Status ArrowOutputSink::Flush() {
  if (failure_) return arrow::Status::IOError("output failed earlier");
  return hand_over();
}

arrow::Status ArrowOutputSink::Close() {
  if (closed_) return arrow::Status::OK();
  const arrow::Status handed = Flush();
  closed_ = true;
  held_ = std::string();
  return handed;
}

void ArrowOutputSink::raise_kept_failure() const {
  if (failure_) std::rethrow_exception(failure_);
}

}  // namespace qel
