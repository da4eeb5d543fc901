// The worker pools of the migration tool. Every job is submitted up front;
// at most `workers` run at once, started in submission order; each result is
// handed to the caller, on the calling thread, as soon as its job finishes.
//
// Thread mode runs the jobs on threads of this process. Process mode forks
// worker processes that receive jobs and send result records back as JSON
// lines over pipes of their own (standard output stays theirs, for the
// pipeline's refusal line). A worker process that dies breaks the pool: the
// job it ran and every job not yet finished come back as a pool error.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bundle/migrate_job.h"

namespace qel::migrate {

// What the pool gives back for one job: its record, or, when the pool could
// not run it, the error's kind and message.
struct JobOutcome {
  std::size_t index = 0;  // position in the submitted list
  nlohmann::ordered_json record;
  bool pool_failed = false;
  std::string error_kind;
  std::string error_message;
};

enum class PoolMode { Thread, Process };

// Runs `run` (in process mode: in a worker process) for every job and calls
// `on_done` for each in completion order. Returns once every job has
// finished, also when `on_done` throws (the error travels on afterwards).
// In process mode a job still running `timeout_seconds` after it was handed
// to its worker is stopped: the worker is killed, the temporary file of the
// job's container removed, the job's record is timeout_record, and a new
// worker goes on with the rest. (Thread mode cannot stop a thread: there
// `run` keeps its own time.) InvalidValue "max_workers must be greater than
// 0" when `workers` < 1.
void run_pool(PoolMode mode, long long workers, const std::vector<MigrationJob>& jobs,
              const std::function<nlohmann::ordered_json(const MigrationJob&)>& run,
              const std::function<void(const JobOutcome&)>& on_done,
              double timeout_seconds = std::numeric_limits<double>::infinity());

}  // namespace qel::migrate
