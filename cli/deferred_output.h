// What a command prints only once its work has succeeded (the rows of a
// query, shown after the scan ended without an error): the bytes are kept
// as they are made, in memory while they are few and past that in a private
// working file in $TMPDIR (WorkingFile: mode 0600 and no name, so nothing of
// it stays however the run ends, `| head` and SIGKILL included), so however
// large the answer the run holds no more of it in memory than that first
// part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "common/file_io.h"
#include "common/working_file.h"

namespace qel::cli {

class DeferredOutput {
 public:
  // Bytes kept in memory before the rest goes to the temporary file.
  static constexpr std::size_t kInMemory = std::size_t{1} << 20;

  explicit DeferredOutput(std::size_t in_memory = kInMemory) : in_memory_(in_memory) {}
  DeferredOutput(const DeferredOutput&) = delete;
  DeferredOutput& operator=(const DeferredOutput&) = delete;

  // Adds `bytes` at the end; OSError naming $TMPDIR when the working file
  // cannot take them (a full $TMPDIR).
  void append(std::string_view bytes);
  std::uint64_t size() const { return size_; }
  // `length` bytes from `offset`, both within size().
  std::string read(std::uint64_t offset, std::size_t length) const;
  // The first `length` bytes (all of them by default) written to `out`, a
  // piece at a time.
  void write_to(std::ostream& out, std::uint64_t length = std::numeric_limits<std::uint64_t>::max()) const;

 private:
  void spill();

  const std::size_t in_memory_;
  std::uint64_t size_ = 0;
  // The first bytes, in memory; once they pass in_memory_ everything goes
  // to the file instead, `pending_` gathering what is written next.
  std::string kept_;
  std::string pending_;
  std::unique_ptr<WorkingFile> file_;
  FileWriter writer_;
};

}  // namespace qel::cli
