// The raw container of an input file, coded ahead of its compress: the raw
// alternative needs only the input's bytes, so its coding (the longest single
// step of a compress) can start before the codec has even been chosen or has
// encoded anything, and run beside that work.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/memory_budget.h"
#include "common/task_pool.h"
#include "container/coding_memory.h"

namespace qel {

class RawHeadStart {
 public:
  // Starts coding the raw container of `path` on the shared pool. Absent when
  // the pool has one thread (serial runs code everything in order) or when
  // `path` is not a regular file (a pipe must be read once, by the codec) or
  // is larger than the decode ceiling (no raw container is offered then).
  static std::shared_ptr<RawHeadStart> start(const std::string& path, int backend, int preset);

  RawHeadStart(const RawHeadStart&) = delete;
  RawHeadStart& operator=(const RawHeadStart&) = delete;
  ~RawHeadStart();

  // The budget every coding of the run shares, sized from the file; the
  // ambient one while this object lives.
  MemoryBudget& budget() { return *budget_; }

  // Waits for the coding and gives the raw container when it was coded with
  // this back-end and preset from exactly `original`; absent otherwise (the
  // file changed, could not be read, the coding failed: the caller codes it
  // again in its own order, meeting any error where a serial run would).
  // Once only.
  std::optional<std::string> take(std::string_view original, int backend, int preset);

 private:
  RawHeadStart(std::uint64_t size, int backend, int preset);
  void run(const std::string& path);

  const int backend_;
  const int preset_;
  std::shared_ptr<MemoryBudget> budget_;
  AmbientCodingBudget ambient_{budget_};  // the whole run's codings count against it
  std::optional<std::string> raw_;
  std::string digest_;  // of the bytes the raw container was coded from
  std::uint64_t size_ = 0;
  TaskPool::Handle handle_;
};

}  // namespace qel
