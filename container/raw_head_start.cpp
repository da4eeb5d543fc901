// Coding the raw container from the file while the rest of a compress runs,
// and handing it over only when it was made from the very bytes encoded.
#include "container/raw_head_start.h"

#include <sys/stat.h>

#include "common/file_io.h"
#include "container/coding_memory.h"
#include "container/compress.h"
#include "container/sha256.h"

namespace qel {

RawHeadStart::RawHeadStart(std::uint64_t size, int backend, int preset)
    : backend_(backend),
      preset_(preset),
      budget_(std::make_shared<MemoryBudget>(
          side_by_side_coding_limit(backend_coding_memory(size, backend, preset), 2 * size))) {}

RawHeadStart::~RawHeadStart() = default;  // the handle waits for the job

std::shared_ptr<RawHeadStart> RawHeadStart::start(const std::string& path, int backend, int preset) {
  TaskPool& pool = TaskPool::shared();
  if (pool.threads() == 1) return nullptr;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  // Past the decode ceiling there is no raw alternative to code.
  if (static_cast<std::uint64_t>(st.st_size) > MAX_BACKEND_OUT) return nullptr;
  std::shared_ptr<RawHeadStart> head(new RawHeadStart(static_cast<std::uint64_t>(st.st_size), backend, preset));
  head->handle_ = pool.submit([raw = head.get(), path] { raw->run(path); });
  return head;
}

void RawHeadStart::run(const std::string& path) {
  try {
    const std::string bytes = read_file(path);
    std::string coded = raw_container(bytes, backend_, preset_, budget_.get());
    digest_ = sha256(bytes);
    size_ = bytes.size();
    raw_ = std::move(coded);
  } catch (...) {
    raw_.reset();  // coded again, in order, by the caller
  }
}

std::optional<std::string> RawHeadStart::take(std::string_view original, int backend, int preset) {
  handle_.wait();
  std::optional<std::string> raw = std::move(raw_);
  raw_.reset();
  if (!raw || backend != backend_ || preset != preset_ || original.size() != size_ || sha256(original) != digest_)
    return std::nullopt;
  return raw;
}

}  // namespace qel
