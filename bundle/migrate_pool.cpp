#include "bundle/migrate_pool.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/interrupts.h"
#include "common/json_read.h"
#include "common/json_text.h"
#include "common/parent_death.h"
#include "common/task_pool.h"
#include "common/utf8.h"

namespace qel::migrate {
namespace {

using json = nlohmann::ordered_json;
using RunFn = std::function<json(const MigrationJob&)>;
using DoneFn = std::function<void(const JobOutcome&)>;

// While it lives, the pooled work of the jobs (their encodes) runs on
// QEL_ENCODE_WORKERS threads when that holds a whole number from 1: with the
// 1 the tool sets, each encode stays on its job's own thread and the pool
// alone gives the parallelism across files, instead of every job (every
// worker process) starting threads for all the cores. Otherwise the
// process's own pool serves, as everywhere else.
class EncodeWorkers {
 public:
  EncodeWorkers() {
    if (const std::optional<std::size_t> threads = threads_from_setting(std::getenv("QEL_ENCODE_WORKERS"))) {
      pool_.emplace(*threads);
      in_use_.emplace(*pool_);
    }
  }

 private:
  std::optional<TaskPool> pool_;
  std::optional<TaskPool::SharedOverride> in_use_;
};

// ---- thread mode --------------------------------------------------------

// Every job handed back as the pool's failure: no worker could be started.
void fail_every_job(const std::vector<std::size_t>& indexes, const WorkersNotStarted& short_of, const DoneFn& on_done) {
  for (const std::size_t index : indexes) {
    JobOutcome outcome;
    outcome.index = index;
    outcome.pool_failed = true;
    outcome.error_kind = "OSError";
    outcome.error_message = os_error_text(short_of.errno_value, "") + " (no worker could be started)";
    on_done(outcome);
  }
}

std::vector<std::size_t> every_index(std::size_t from, std::size_t to) {
  std::vector<std::size_t> indexes;
  for (std::size_t i = from; i < to; ++i) indexes.push_back(i);
  return indexes;
}

std::optional<WorkersNotStarted> run_thread_pool(std::size_t threads, const std::vector<MigrationJob>& jobs,
                                                 const RunFn& run, const DoneFn& on_done) {
  struct Finished {
    JobOutcome outcome;
    std::exception_ptr error;
  };
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Finished> finished;
  std::size_t next = 0;

  auto work = [&] {
    for (;;) {
      Finished f;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (next >= jobs.size()) return;
        f.outcome.index = next++;
      }
      try {
        f.outcome.record = run(jobs[f.outcome.index]);
      } catch (...) {
        f.error = std::current_exception();
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        finished.push_back(std::move(f));
      }
      ready.notify_one();
    }
  };

  const EncodeWorkers encode_workers;
  // Leaving, normally or by an error, waits for every submitted job.
  std::vector<std::thread> pool;
  struct JoinAll {
    std::vector<std::thread>& threads;
    ~JoinAll() {
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } join_all{pool};
  pool.reserve(threads);
  std::optional<WorkersNotStarted> short_of;
  for (std::size_t k = 0; k < threads && !short_of; ++k) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error& e) {
      // The system refused a thread (a limit of processes): the threads
      // that started take every job, and the caller reports the shortfall.
      short_of = WorkersNotStarted{threads, k, e.code().value()};
    }
  }
  if (pool.empty()) {
    fail_every_job(every_index(0, jobs.size()), *short_of, on_done);
    return short_of;
  }

  for (std::size_t collected = 0; collected < jobs.size(); ++collected) {
    Finished f;
    {
      std::unique_lock<std::mutex> lock(mutex);
      ready.wait(lock, [&] { return !finished.empty(); });
      f = std::move(finished.front());
      finished.pop_front();
    }
    if (f.error) {
      // Errors become a pool failure; an interruption or exit request ends
      // the run (after the pool has drained).
      try {
        std::rethrow_exception(f.error);
      } catch (const Error& e) {
        f.outcome.pool_failed = true;
        f.outcome.error_kind = e.kind();
        f.outcome.error_message = e.what();
      } catch (const std::exception& e) {
        f.outcome.pool_failed = true;
        f.outcome.error_kind = "RuntimeError";
        f.outcome.error_message = e.what();
      }
    }
    on_done(f.outcome);
  }
  return short_of;
}

// ---- process mode -------------------------------------------------------

// Texts cross the pipes as JSON with every byte carried as one character
// (U+0000..U+00FF), so file names that are not UTF-8 arrive unchanged.
std::string bytes_to_wire(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) append_utf8(out, c);
  return out;
}

std::string wire_to_bytes(const std::string& wire) {
  std::string out;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(wire[i]);
    if (c >= 0xC0 && i + 1 < wire.size()) {
      out += static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(wire[i + 1]) & 0x3F));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

json map_texts(const json& value, std::string (*convert)(const std::string&)) {
  if (value.is_string()) return convert(value.get<std::string>());
  if (value.is_object()) {
    json out = json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[convert(it.key())] = map_texts(it.value(), convert);
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& item : value) out.push_back(map_texts(item, convert));
    return out;
  }
  return value;
}

std::string wire_line(const json& value) { return json_text(map_texts(value, bytes_to_wire), JsonStyle::compact()) + "\n"; }

json parse_wire_line(const std::string& line) { return map_texts(parse_json(line), wire_to_bytes); }

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The body of a worker process: one job line in, one result line out, until
// the driver closes the job pipe. Never returns. A worker whose driver has
// gone starts no job: its results would go to nobody, its containers appear
// after the run ended.
[[noreturn]] void worker_main(pid_t driver, int job_fd, int result_fd, const RunFn& run) {
  ::signal(SIGPIPE, SIG_DFL);
  const EncodeWorkers encode_workers;
  std::string buffer;
  char chunk[65536];
  for (;;) {
    std::size_t nl;
    while ((nl = buffer.find('\n')) == std::string::npos) {
      ssize_t n = ::read(job_fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(0);
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    if (::getppid() != driver) ::_exit(128 + SIGTERM);
    int status = 0;
    try {
      json words = parse_wire_line(buffer.substr(0, nl));
      buffer.erase(0, nl + 1);
      MigrationJob job{words.at(0).get<std::string>(), words.at(1).get<std::string>(),
                       words.at(2).get<std::string>(), words.at(3).get<std::string>()};
      json record = run(job);
      std::cout.flush();
      std::fflush(stdout);
      if (!write_all(result_fd, wire_line(record))) status = 1;
    } catch (const Interrupted& e) {
      status = 128 + e.signal_number;
    } catch (...) {
      status = 1;
    }
    if (status != 0) {
      std::cout.flush();
      std::fflush(stdout);
      ::_exit(status);
    }
  }
}

struct WorkerProcess {
  pid_t pid = -1;
  int job_fd = -1;     // the driver writes jobs here
  int result_fd = -1;  // and reads records here
  std::string received;
  std::optional<std::size_t> current;  // the job it is running
  std::chrono::steady_clock::time_point started;  // when that job was handed over
};

class ProcessPool {
 public:
  // A write to the pipe of a worker that died must fail, not end the driver.
  // The workers get the handlers of the signals that end a program (they
  // remove a worker's temporaries), installed before the first fork.
  ProcessPool(const std::vector<MigrationJob>& jobs, const RunFn& run, double timeout_seconds)
      : jobs_(jobs), run_(run), timeout_seconds_(timeout_seconds), previous_sigpipe_(::signal(SIGPIPE, SIG_IGN)) {
    install_interrupt_handlers();
  }

  // Starts `count` workers, as many as the system lets start.
  void start(std::size_t count) {
    wanted_ = count;
    for (std::size_t k = 0; k < count && !short_of_; ++k) {
      try {
        workers_.push_back(spawn());
      } catch (const OSError& e) {
        note_short(e);
      }
    }
  }

  // What kept workers from starting, if anything did.
  const std::optional<WorkersNotStarted>& short_of() const { return short_of_; }

  ~ProcessPool() {
    // Jobs already running finish; the workers then see their job pipe
    // close and leave.
    for (auto& w : workers_) close_fd(w.job_fd);
    for (auto& w : workers_) {
      close_fd(w.result_fd);
      if (w.pid > 0) {
        int status = 0;
        while (::waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
        }
        unregister_child_process(w.pid);
      }
    }
    ::signal(SIGPIPE, previous_sigpipe_);
  }

  void run(const DoneFn& on_done) {
    for (auto& w : workers_) dispatch(w);
    std::size_t done = 0;
    while (done < jobs_.size()) {
      std::vector<pollfd> fds;
      std::vector<WorkerProcess*> owners;
      for (auto& w : workers_)
        if (w.result_fd >= 0) {
          fds.push_back(pollfd{w.result_fd, POLLIN, 0});
          owners.push_back(&w);
        }
      if (fds.empty()) {
        // No worker left to take the jobs not handed out yet (none could
        // be started, or none in place of one stopped for its timeout).
        const std::vector<std::size_t> undone = every_index(next_, jobs_.size());
        next_ = jobs_.size();
        done += undone.size();
        fail_every_job(undone, short_of_.value_or(WorkersNotStarted{wanted_, 0, EAGAIN}), on_done);
        break;
      }
      if (::poll(fds.data(), fds.size(), wait_limit_ms()) < 0) {
        if (errno == EINTR) continue;
        throw_os_error(errno, "poll");
      }
      for (std::size_t k = 0; k < fds.size(); ++k) {
        if (fds[k].revents == 0) continue;
        WorkerProcess& w = *owners[k];
        char chunk[65536];
        ssize_t n = ::read(w.result_fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          close_fd(w.result_fd);
          if (w.current) {
            report_broken(w, on_done, done);
            return;
          }
          continue;
        }
        w.received.append(chunk, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = w.received.find('\n')) != std::string::npos) {
          const std::string line = w.received.substr(0, nl);
          w.received.erase(0, nl + 1);
          JobOutcome outcome;
          outcome.index = w.current.value_or(0);
          try {
            outcome.record = parse_wire_line(line);
          } catch (const std::exception&) {
            report_broken(w, on_done, done);
            return;
          }
          w.current.reset();
          dispatch(w);
          ++done;
          on_done(outcome);
        }
      }
      stop_jobs_past_their_time(on_done, done);
    }
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> deadline_of(const WorkerProcess& w) const {
    if (!w.current) return std::nullopt;
    return deadline_after(w.started, timeout_seconds_);
  }

  // How long poll may wait: until the first running job's time is up.
  int wait_limit_ms() const {
    std::optional<std::chrono::steady_clock::time_point> first;
    for (const auto& w : workers_)
      if (const auto d = deadline_of(w); d && (!first || *d < *first)) first = d;
    if (!first) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*first - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60000));
  }

  // A job past its time is stopped with its worker: the worker is killed,
  // what it had begun to write is removed, the job is recorded as timed out,
  // and a fresh worker takes the next job, so the run goes on.
  void stop_jobs_past_their_time(const DoneFn& on_done, std::size_t& done) {
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < workers_.size(); ++k) {
      const auto deadline = deadline_of(workers_[k]);
      if (!deadline || now < *deadline) continue;
      const std::size_t index = *workers_[k].current;
      end_worker(workers_[k]);
      remove_abandoned_partial_output(jobs_[index].dst);
      JobOutcome outcome;
      outcome.index = index;
      outcome.record = timeout_record(jobs_[index].src, timeout_seconds_);
      if (next_ < jobs_.size()) {
        try {
          workers_[k] = spawn();
          dispatch(workers_[k]);
        } catch (const OSError& e) {
          // The other workers go on with the rest.
          note_short(e);
        }
      }
      ++done;
      on_done(outcome);
    }
  }

  void end_worker(WorkerProcess& w) {
    close_fd(w.job_fd);
    close_fd(w.result_fd);
    if (w.pid > 0) {
      ::kill(w.pid, SIGKILL);
      int status = 0;
      while (::waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
      }
      unregister_child_process(w.pid);
    }
    w.pid = -1;
    w.current.reset();
    w.received.clear();
  }

  WorkerProcess spawn() {
    int job_pipe[2], result_pipe[2];
    if (::pipe(job_pipe) != 0) throw_os_error(errno, "pipe");
    if (::pipe(result_pipe) != 0) {
      const int e = errno;
      ::close(job_pipe[0]);
      ::close(job_pipe[1]);
      throw os_error(e, "pipe");
    }
    // Lines still buffered would otherwise be printed by the child too.
    std::cout.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t driver = ::getpid();
    pid_t pid;
    int fork_errno = 0;
    {
      // The workers stay in the driver's process group, so a terminal's
      // Ctrl-C or Ctrl-Z reaches them with it; a signal sent to the driver
      // alone is passed on to each registered worker, and a driver that
      // dies without passing it on (SIGKILL) ends them by the parent-death
      // signal. Registered before any ending can miss the new worker.
      const EndingsHeldOff until_registered;
      pid = ::fork();
      if (pid < 0) fork_errno = errno;
      if (pid == 0) {
        forget_registrations_of_parent();
        ::pthread_sigmask(SIG_SETMASK, &until_registered.mask_before(), nullptr);
        end_with_parent(driver);
        // The other workers' pipe ends must not stay open here, or the
        // driver would never see their end.
        for (auto& w : workers_) {
          close_fd(w.job_fd);
          close_fd(w.result_fd);
        }
        ::close(job_pipe[1]);
        ::close(result_pipe[0]);
        worker_main(driver, job_pipe[0], result_pipe[1], run_);
      }
      if (pid > 0) register_child_process(pid);
    }
    if (pid < 0) {
      for (int fd : {job_pipe[0], job_pipe[1], result_pipe[0], result_pipe[1]}) ::close(fd);
      throw os_error(fork_errno, "fork");
    }
    ::close(job_pipe[0]);
    ::close(result_pipe[1]);
    WorkerProcess w;
    w.pid = pid;
    w.job_fd = job_pipe[1];
    w.result_fd = result_pipe[0];
    return w;
  }

  // Hands the next job to an idle worker; with none left, closes its job
  // pipe so that it leaves.
  void dispatch(WorkerProcess& w) {
    if (next_ >= jobs_.size()) {
      close_fd(w.job_fd);
      return;
    }
    const MigrationJob& job = jobs_[next_];
    w.current = next_++;
    w.started = std::chrono::steady_clock::now();
    json words = json::array({job.src, job.dst, job.codec, job.optimize});
    // A worker that died is noticed on its result pipe.
    if (!write_all(w.job_fd, wire_line(words))) close_fd(w.job_fd);
  }

  std::string describe_death(WorkerProcess& dead) {
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(dead.pid, &status, 0)) < 0 && errno == EINTR) {
    }
    std::string how;
    if (got == dead.pid) {
      unregister_child_process(dead.pid);
      dead.pid = -1;
      if (WIFSIGNALED(status)) how = " (killed by signal " + std::to_string(WTERMSIG(status)) + ")";
      else if (WIFEXITED(status)) how = " (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
    }
    return "a worker process ended abruptly" + how + " while the job was running or pending";
  }

  // A worker died: its job and every job not yet finished fail with the
  // pool's error; the other workers are stopped.
  void report_broken(WorkerProcess& dead, const DoneFn& on_done, std::size_t& done) {
    const std::string message = describe_death(dead);
    std::vector<std::size_t> unfinished;
    for (auto& w : workers_) {
      if (w.current) unfinished.push_back(*w.current);
      w.current.reset();
      close_fd(w.job_fd);
      close_fd(w.result_fd);
      if (w.pid > 0) ::kill(w.pid, SIGTERM);
    }
    for (std::size_t i = next_; i < jobs_.size(); ++i) unfinished.push_back(i);
    next_ = jobs_.size();
    std::sort(unfinished.begin(), unfinished.end());
    for (std::size_t index : unfinished) {
      JobOutcome outcome;
      outcome.index = index;
      outcome.pool_failed = true;
      outcome.error_kind = "BrokenProcessPool";
      outcome.error_message = message;
      ++done;
      on_done(outcome);
    }
  }

  // The first worker that could not start, with the workers running then.
  void note_short(const OSError& e) {
    if (short_of_) return;
    std::size_t running = 0;
    for (const auto& w : workers_)
      if (w.pid > 0) ++running;
    short_of_ = WorkersNotStarted{wanted_, running, e.errno_value()};
  }

  const std::vector<MigrationJob>& jobs_;
  const RunFn& run_;
  double timeout_seconds_;
  std::size_t wanted_ = 0;
  std::optional<WorkersNotStarted> short_of_;
  std::vector<WorkerProcess> workers_;
  std::size_t next_ = 0;
  sighandler_t previous_sigpipe_;
};

}  // namespace

std::optional<WorkersNotStarted> run_pool(PoolMode mode, long long workers, const std::vector<MigrationJob>& jobs,
                                          const RunFn& run, const DoneFn& on_done, double timeout_seconds) {
  if (workers < 1) throw InvalidValue("max_workers must be greater than 0");
  const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(workers), jobs.size());
  if (count == 0) return std::nullopt;
  if (mode == PoolMode::Thread) return run_thread_pool(count, jobs, run, on_done);
  ProcessPool pool(jobs, run, timeout_seconds);
  pool.start(count);
  pool.run(on_done);
  return pool.short_of();
}

}  // namespace qel::migrate
