// Decoded output on its way out: hashed (SHA-256) and, when a target is given,
// written, one block at a time on the shared pool while the caller decodes
// the next part. Blocks are hashed and written strictly in the order they
// were added; at most one block is in flight besides the one being filled.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include "common/task_pool.h"
#include "container/output_target.h"
#include "container/sha256.h"

namespace qel {

class DigestingWriter {
 public:
  // `target` may be null: then the bytes are only hashed. Pieces gather into
  // blocks of about `block_size` bytes before they are handed on.
  explicit DigestingWriter(OutputTarget* target, std::size_t block_size = 8u << 20);
  DigestingWriter(const DigestingWriter&) = delete;
  DigestingWriter& operator=(const DigestingWriter&) = delete;
  ~DigestingWriter();  // waits for the block in flight, raising nothing

  // Copies a piece into the block being filled.
  void add(std::string_view piece);
  // Hands on a whole decoded part without copying it.
  void add(std::string&& part);

  // Hands on what is left, waits, and returns the 32-byte digest of every
  // byte added. Raises the error of a failed write.
  std::string finish();

  // For a caller whose decoding failed with `decoding_error`: the earlier
  // failure of a write, when there was one, is what a serial run would have
  // met first and is raised instead; otherwise `decoding_error` is.
  [[noreturn]] void fail_with(std::exception_ptr decoding_error);

 private:
  void hand_on(std::string block);

  OutputTarget* target_;
  const std::size_t block_size_;
  Sha256 digest_;
  std::string filling_;
  std::string in_flight_;
  TaskPool::Handle pending_;
};

}  // namespace qel
