// The process pool driven as qel_migrate drives it (the shared top level,
// process mode), for what only a driver killed from outside shows. Each job
// writes "started-<its worker's process id>" in FOLDER, waits until the
// file FOLDER/go appears (the suite's limit at most), then writes its
// container FOLDER/out/<n>.qel as a job does, through a temporary file put
// in place.
// Prints "done" once every job has finished.
//
// Usage: migrate_pool_probe FOLDER WORKERS JOBS
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bundle/migrate_pool.h"
#include "common/file_io.h"
#include "common/program_top_level.h"
#include "tests/support/generous_wait.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string folder = argv[1];
  const long long workers = std::stoll(argv[2]);
  const int job_count = std::stoi(argv[3]);
  return qel::run_top_level([&] {
    std::vector<qel::migrate::MigrationJob> jobs;
    for (int i = 0; i < job_count; ++i)
      jobs.push_back({std::to_string(i), folder + "/out/" + std::to_string(i) + ".qel", "auto", "query"});
    const auto run = [&](const qel::migrate::MigrationJob& job) {
      qel::write_file_atomic(folder + "/started-" + std::to_string(::getpid()), job.src);
      const auto give_up = std::chrono::steady_clock::now() + qel::testing_support::kGenerousWait;
      while (!qel::path_exists(folder + "/go") && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      qel::write_file_atomic(job.dst, "the container of " + job.src);
      nlohmann::ordered_json record;
      record["src"] = job.src;
      record["ok"] = true;
      return record;
    };
    qel::migrate::run_pool(qel::migrate::PoolMode::Process, workers, jobs, run, [](const auto&) {});
    std::cout << "done" << std::endl;
    return 0;
  });
}
