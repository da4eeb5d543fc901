// Double buffering of decoded output: one block hashed and written on the
// pool while the next is decoded and gathered.
#include "container/digesting_writer.h"

#include <utility>

namespace qel {

DigestingWriter::DigestingWriter(OutputTarget* target, std::size_t block_size)
    : target_(target), block_size_(block_size) {}

DigestingWriter::~DigestingWriter() = default;  // the handle waits

void DigestingWriter::add(std::string_view piece) {
  filling_.append(piece);
  if (filling_.size() >= block_size_) {
    std::string block;
    block.swap(filling_);
    hand_on(std::move(block));
  }
}

void DigestingWriter::add(std::string&& part) {
  if (!filling_.empty()) {
    std::string block;
    block.swap(filling_);
    hand_on(std::move(block));
  }
  hand_on(std::move(part));
}

void DigestingWriter::hand_on(std::string block) {
  pending_.wait();  // the previous block first, and its error first
  in_flight_ = std::move(block);
  pending_ = TaskPool::shared().submit([this] {
    digest_.update(in_flight_);
    if (target_) target_->write(in_flight_);
  });
}

std::string DigestingWriter::finish() {
  if (!filling_.empty()) {
    std::string block;
    block.swap(filling_);
    hand_on(std::move(block));
  }
  pending_.wait();
  std::string().swap(in_flight_);
  return digest_.digest();
}

void DigestingWriter::fail_with(std::exception_ptr decoding_error) {
  pending_.wait();
  std::rethrow_exception(decoding_error);
}

}  // namespace qel
