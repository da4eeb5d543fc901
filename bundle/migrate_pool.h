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
#include <optional>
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

// Workers the pool could not start: the system refused a thread or a
// process (a limit of processes, `prlimit --nproc`; no memory; no
// descriptors for a worker's pipes). The jobs ran on the workers that did
// start; with none, each job came back as the pool's failure (kind
// "OSError", the system's reason followed by "(no worker could be
// started)").
struct WorkersNotStarted {
  std::size_t wanted = 0;   // the workers the pool was to run
  std::size_t started = 0;  // those running when the first one could not start
  int errno_value = 0;      // why it could not, as the system said
};

// Runs `run` (in process mode: in a worker process) for every job and calls
// `on_done` for each in completion order. Returns once every job has
// finished, also when `on_done` throws (the error travels on afterwards).
// In process mode a job still running `timeout_seconds` after it was handed
// to its worker is stopped: the worker is killed, the temporary file of the
// job's container removed, the job's record is timeout_record, and a new
// worker goes on with the rest. (Thread mode cannot stop a thread: there
// `run` keeps its own time.) InvalidValue "max_workers must be greater than
// 0" when `workers` < 1. Returns what kept workers from starting, when
// something did (also a worker to start in place of one stopped for its
// timeout); nothing when every worker started.
std::optional<WorkersNotStarted> run_pool(PoolMode mode, long long workers, const std::vector<MigrationJob>& jobs,
                                          const std::function<nlohmann::ordered_json(const MigrationJob&)>& run,
                                          const std::function<void(const JobOutcome&)>& on_done,
                                          double timeout_seconds = std::numeric_limits<double>::infinity());

}  // namespace qel::migrate
