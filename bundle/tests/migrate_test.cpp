// The bulk migration tool: the walk, one job, both pools (including a worker
// that dies), the driver's lines and manifest, and its exit statuses alone
// and through qel.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

#include "bundle/migrate_driver.h"
#include "bundle/migrate_job.h"
#include "bundle/migrate_pool.h"
#include "common/errors.h"
#include "common/file_io.h"
#include "common/printed_forms.h"
#include "common/task_pool.h"
#include "container/tests/test_codec.h"
#include "tests/support/file_event_action.h"
#include "tests/support/run_program.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/watched_child.h"

namespace qel::migrate {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::ProgramResult;
using testing_support::run_program;
using testing_support::ScratchDir;

const std::string kCsv = "id,city,temp\n1,oslo,3.5\n2,rome,18.25\n3,lima,22.0\n";
const std::string kNdjson = "{\"id\":1,\"ok\":true}\n{\"id\":2,\"ok\":false}\n";

ProgramResult migrate_program(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> argv{std::string(QEL_TEST_BINARY_DIR) + "/bin/qel_migrate"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, cwd);
}

// A source tree with a CSV in a sub-folder and an NDJSON file.
void small_tree(const ScratchDir& dir) {
  fs::create_directories(dir.file("src/sub"));
  dir.write("src/sub/t.csv", kCsv);
  dir.write("src/e.ndjson", kNdjson);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(MigrateWalk, WhichFilesMigrate) {
  ScratchDir dir;
  fs::create_directories(dir.file("src/a/b"));
  fs::create_directories(dir.file("elsewhere"));
  for (const char* name : {"src/z.csv", "src/a/Y.LOG", "src/a/b/x.json", "src/a/done.csv.qel", "src/a/UP.QEL",
                           "src/notes.md", "src/a/b/odd.", "elsewhere/hidden.csv"})
    dir.write(name, "1\n");
  fs::create_directory_symlink(dir.file("elsewhere"), dir.file("src/linked"));
  fs::create_symlink(dir.file("src/z.csv"), dir.file("src/alias.csv"));
  const std::string src = dir.file("src");
  EXPECT_EQ(_walk(src, DEFAULT_EXTS()),
            (std::vector<std::string>{src + "/a/Y.LOG", src + "/a/b/x.json", src + "/alias.csv", src + "/z.csv"}));
  EXPECT_EQ(_walk(src, {".CSV", "."}), (std::vector<std::string>{src + "/a/b/odd."}));
  EXPECT_EQ(_walk(src, {}), (std::vector<std::string>{src + "/a/UP.QEL", src + "/a/Y.LOG", src + "/a/b/odd.",
                                                      src + "/a/b/x.json", src + "/alias.csv", src + "/notes.md",
                                                      src + "/z.csv"}));
  EXPECT_TRUE(_walk(dir.file("missing"), DEFAULT_EXTS()).empty());
  EXPECT_TRUE(_walk(dir.file("src/z.csv"), DEFAULT_EXTS()).empty());
}

TEST(MigrateJob, RecordsOfSuccessAndFailure) {
  ScratchDir dir;
  dir.write("t.tsv", "a\tb\n1\t2\n3\t4\n");
  json ok = _encode_one({dir.file("t.tsv"), dir.file("out/deep/t.tsv.qel"), "auto", "size"});
  std::vector<std::string> keys;
  for (auto it = ok.begin(); it != ok.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"src", "dst", "codec", "orig", "qel", "sec", "ok"}));
  EXPECT_EQ(ok["ok"], true);
  EXPECT_EQ(ok["orig"], 12);
  EXPECT_EQ(ok["qel"].get<std::uint64_t>(), file_size(dir.file("out/deep/t.tsv.qel")));
  EXPECT_TRUE(ok["sec"].is_number_float());
  const std::string migrated = read_file(dir.file("out/deep/t.tsv.qel"));

  const struct {
    MigrationJob job;
    std::string err;
  } failures[] = {
      {{dir.file("t.tsv"), dir.file("x/t.qel"), "nosuch", "query"}, "ValueError: unknown domain: nosuch"},
      {{dir.file("gone.csv"), dir.file("x/g.qel"), "log", "query"}, "[Errno 2] No such file or directory"},
      {{dir.file("t.tsv"), dir.file("t.tsv/in/file.qel"), "log", "query"}, "Error: "},
      // A container already at the mirror path may be the only copy of an
      // earlier source: never replaced.
      {{dir.file("t.tsv"), dir.file("out/deep/t.tsv.qel"), "auto", "size"},
       "FileExistsError: [Errno 17] File exists: '" + dir.file("out/deep/t.tsv.qel") + "'"},
  };
  for (const auto& f : failures) {
    json r = _encode_one(f.job);
    keys.clear();
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"src", "ok", "err", "sec"}));
    EXPECT_EQ(r["ok"], false);
    EXPECT_NE(r["err"].get<std::string>().find(f.err), std::string::npos) << r["err"];
  }
  EXPECT_EQ(read_file(dir.file("out/deep/t.tsv.qel")), migrated);
  // The verification gate's refusal: its line is printed, nothing written,
  // and the job records the exit request instead of ending the process.
  ::testing::internal::CaptureStdout();
  json refused = _encode_one({dir.file("t.tsv"), dir.file("r/t.qel"), "log", "query"},
                             testing_support::test_codecs({testing_support::Fault::flip_byte}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch\n");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["err"].get<std::string>().rfind("exit 2 (", 0), 0u) << refused["err"];
  EXPECT_FALSE(path_exists(dir.file("r/t.qel")));
  // The folder of an unknown codec's job was made before compress refused.
  EXPECT_TRUE(fs::is_directory(dir.file("x")));
  EXPECT_STREQ(std::getenv("QEL_ENCODE_WORKERS"), "1");
}

// A source that changes while its encode reads it (removed, replaced,
// appended to) is no file the container holds: the job fails with what
// happened and leaves no container, so what the run reports and what it
// leaves agree. The change comes at the encode's first read of the file;
// the codec is named, so that nothing else reads the file first. (The
// encode may open the file again by its name: a file removed before that
// fails to open, which leaves no container either, and is tried again.)
TEST(MigrateJob, ASourceThatChangesWhileItIsMigratedLeavesNoContainer) {
  struct Case {
    const char* what;
    std::function<void(const ScratchDir&, const std::string&)> change;
    const char* said;
  };
  const Case cases[] = {
      {"removed", [](const ScratchDir&, const std::string& src) { fs::remove(src); }, "was removed"},
      {"replaced",
       [](const ScratchDir& dir, const std::string& src) { fs::rename(dir.write("next.log", "new\n"), src); },
       "was replaced by another file"},
      {"appended to",
       [](const ScratchDir&, const std::string& src) { std::ofstream(src, std::ios::app) << "one line more\n"; },
       "grew from "},
  };
  std::string lines;
  for (int i = 0; i < 4000; ++i)
    lines += "2024-05-0" + std::to_string(i % 9 + 1) + " INFO request " + std::to_string(i) + "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool landed = false;
    for (int attempt = 0; attempt < 20 && !landed; ++attempt) {
      ScratchDir dir;
      const std::string src = dir.write("app.log", lines);
      const std::string dst = dir.file("out/app.log.qel");
      testing_support::FileEventAction at_first_read(dir.path(), IN_ACCESS, "app.log", [&] { c.change(dir, src); });
      const json r = _encode_one({src, dst, "log", "query"});
      ASSERT_TRUE(at_first_read.finish()) << "the file was never read: " << r;
      const std::string err = r.value("err", "");
      if (!path_exists(dst) && err.find("[Errno 2] No such file or directory") != std::string::npos) continue;
      landed = true;
      EXPECT_EQ(r["ok"], false) << r;
      EXPECT_EQ(err.rfind(repr_text(src) + " " + c.said, 0), 0u) << err;
      EXPECT_TRUE(err.ends_with(" while it was migrated")) << err;
      EXPECT_FALSE(path_exists(dst));
    }
    EXPECT_TRUE(landed) << "the file was changed before the encode had it open, each time";
  }
}

// A job whose time is up stops at its next step: no container, and the
// record says why, without "sec".
TEST(MigrateJob, AJobPastItsTimeWritesNothing) {
  ScratchDir dir;
  dir.write("t.csv", kCsv);
  for (const char* codec : {"auto", "log"}) {
    const std::string dst = dir.file(std::string("out/") + codec + ".qel");
    const json r = _encode_one({dir.file("t.csv"), dst, codec, "query"}, registry_codecs(), 0);
    EXPECT_EQ(r, json::parse(R"({"src": ")" + dir.file("t.csv") + R"(", "ok": false, "err": "timeout >0s"})"))
        << codec;
    EXPECT_FALSE(path_exists(dst)) << codec;
  }
  EXPECT_EQ(timeout_record("x", 600)["err"], "timeout >600s");
  EXPECT_EQ(timeout_record("x", 0.000001)["err"], "timeout >1e-06s");
}

// Process mode stops a job held past the timeout: its worker is killed, what
// it had begun to write goes, and a new worker runs the jobs after it. The
// timeout is one for every job, so it is far longer than a quick job takes
// on the slowest machine: only the held job, which never ends, meets it.
TEST(MigratePool, AJobHeldPastTheTimeoutIsStoppedAndLeavesNothing) {
  constexpr double kTimeout = 30.0;
  ScratchDir dir;
  fs::create_directory(dir.file("out"));
  std::vector<MigrationJob> jobs;
  for (const char* name : {"first", "held", "third", "fourth"})
    jobs.push_back({name, dir.file(std::string("out/") + name + ".qel"), "", ""});
  auto run = [](const MigrationJob& job) {
    if (job.src == "held") {
      AtomicOutput partial(job.dst);
      partial.write("the first half");
      for (;;) ::pause();  // until the pool stops it
    }
    write_file_atomic(job.dst, job.src);
    json r;
    r["src"] = job.src;
    r["ok"] = true;
    return r;
  };
  std::vector<JobOutcome> outcomes;
  run_pool(PoolMode::Process, 1, jobs, run, [&](const JobOutcome& o) { outcomes.push_back(o); }, kTimeout);
  ASSERT_EQ(outcomes.size(), 4u);
  std::vector<std::string> done;
  for (const JobOutcome& o : outcomes) {
    EXPECT_FALSE(o.pool_failed) << o.error_message;
    if (o.index == 1) {
      EXPECT_EQ(o.record, timeout_record("held", kTimeout));
    } else {
      EXPECT_EQ(o.record["ok"], true);
      done.push_back(o.record["src"]);
    }
  }
  EXPECT_EQ(done, (std::vector<std::string>{"first", "third", "fourth"}));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.file("out"))) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"first.qel", "fourth.qel", "third.qel"}));
}

// Whether `pid` is a process that has not ended (a zombie has).
bool process_runs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// A driver ended from outside, by a signal sent to it alone (`kill PID`, a
// supervisor) or by SIGKILL, ends its workers too: none runs on, and none
// puts a container in place after the driver's end, even once what held
// its job lets it go. Before, the workers, left to the init process, went
// on and wrote their containers after the run had ended.
TEST(MigratePool, WorkersEndWithTheirDriverAndWriteNothingAfterIt) {
  const std::string probe = std::string(QEL_TEST_BINARY_DIR) + "/tests/migrate_pool_probe";
  for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGKILL}) {
    SCOPED_TRACE(sig);
    ScratchDir dir;
    fs::create_directory(dir.file("out"));
    std::vector<pid_t> workers;
    // Workers that outlive a failed case are stopped on the way out.
    struct StopWorkers {
      std::vector<pid_t>& pids;
      ~StopWorkers() {
        for (pid_t pid : pids)
          if (process_runs(pid)) ::kill(pid, SIGKILL);
      }
    } stop_workers{workers};
    testing_support::WatchedChild driver({probe, dir.path(), "2", "4"});
    const auto started = [&] {
      workers.clear();
      for (const auto& e : fs::directory_iterator(dir.path())) {
        const std::string name = e.path().filename();
        if (name.rfind("started-", 0) == 0) workers.push_back(static_cast<pid_t>(std::stol(name.substr(8))));
      }
      return workers.size() == 2;
    };
    testing_support::wait_until(started, driver, "both workers hold a job");
    EXPECT_EQ(driver.signal_and_wait(sig), 128 + sig) << driver.account();
    dir.write("go", "");
    for (pid_t worker : workers)
      testing_support::wait_until([&] { return !process_runs(worker); }, [] { return std::nullopt; },
                                  "worker " + std::to_string(worker) + " has ended");
    std::vector<std::string> written;
    for (const auto& e : fs::directory_iterator(dir.file("out"))) written.push_back(e.path().filename());
    EXPECT_EQ(written, std::vector<std::string>{});
  }
}

TEST(MigratePool, AWorkerThatDiesFailsEveryUnfinishedJob) {
  std::vector<MigrationJob> jobs;
  for (const char* name : {"first", "dies", "third", "fourth"}) jobs.push_back({name, "", "", ""});
  auto run = [](const MigrationJob& job) {
    if (job.src == "dies") ::raise(SIGKILL);
    json r;
    r["src"] = job.src;
    r["ok"] = true;
    return r;
  };
  std::vector<JobOutcome> outcomes;
  run_pool(PoolMode::Process, 1, jobs, run, [&](const JobOutcome& o) { outcomes.push_back(o); });
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_FALSE(outcomes[0].pool_failed);
  EXPECT_EQ(outcomes[0].record["src"], "first");
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_TRUE(outcomes[i].pool_failed);
    EXPECT_EQ(outcomes[i].index, i);
    EXPECT_EQ(outcomes[i].error_kind, "BrokenProcessPool");
    EXPECT_NE(outcomes[i].error_message.find("killed by signal 9"), std::string::npos);
  }
}

TEST(MigratePool, BothModesRunEveryJobOnceAndCarryAnyBytes) {
  std::vector<MigrationJob> jobs;
  for (int i = 0; i < 40; ++i) jobs.push_back({"f\xff\xfe\n\"" + std::to_string(i), "d", "c", "o"});
  auto run = [](const MigrationJob& job) {
    json r;
    r["src"] = job.src;
    r["sec"] = 0.1;
    r["ok"] = true;
    return r;
  };
  for (PoolMode mode : {PoolMode::Thread, PoolMode::Process}) {
    std::vector<std::string> seen;
    run_pool(mode, 3, jobs, run, [&](const JobOutcome& o) {
      EXPECT_FALSE(o.pool_failed);
      EXPECT_EQ(o.record["src"], jobs[o.index].src);
      EXPECT_EQ(o.record["sec"].get<double>(), 0.1);
      seen.push_back(o.record["src"]);
    });
    std::sort(seen.begin(), seen.end());
    std::vector<std::string> expected;
    for (const auto& j : jobs) expected.push_back(j.src);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
  }
  EXPECT_THROW(run_pool(PoolMode::Thread, 0, jobs, run, [](const JobOutcome&) {}), InvalidValue);
}

// The encode of a job runs its pooled work on QEL_ENCODE_WORKERS threads in
// both modes (1, as the tool sets it: the job's own thread alone); a value
// that is no whole number from 1 leaves the process's own pool.
TEST(MigratePool, AJobsPooledWorkRunsOnTheEncodeWorkers) {
  const std::vector<MigrationJob> jobs(6, MigrationJob{"s", "d", "c", "o"});
  auto run = [](const MigrationJob&) {
    std::vector<std::thread::id> ran_on(64);
    TaskPool::shared().run_indexed(ran_on.size(), [&](std::size_t i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ran_on[i] = std::this_thread::get_id();
    });
    json r;
    r["threads"] = TaskPool::shared().threads();
    r["on_job_thread"] =
        std::all_of(ran_on.begin(), ran_on.end(), [](std::thread::id id) { return id == std::this_thread::get_id(); });
    return r;
  };
  const struct {
    const char* setting;
    std::size_t threads;
  } cases[] = {{"1", 1}, {"3", 3}, {"0", configured_threads()}, {"many", configured_threads()}};
  for (const auto& c : cases) {
    const testing_support::ScopedEnvironment encode_workers(
        std::vector<testing_support::EnvironmentSetting>{{"QEL_ENCODE_WORKERS", std::string(c.setting)}});
    for (PoolMode mode : {PoolMode::Thread, PoolMode::Process}) {
      run_pool(mode, 2, jobs, run, [&](const JobOutcome& o) {
        ASSERT_FALSE(o.pool_failed) << o.error_message;
        EXPECT_EQ(o.record["threads"].get<std::size_t>(), c.threads) << c.setting;
        if (c.threads == 1) {
          EXPECT_TRUE(o.record["on_job_thread"].get<bool>()) << c.setting;
        }
      });
    }
  }
}

TEST(MigrateForms, HumanSizesDurationsAndGeneralNumbers) {
  const std::pair<double, const char*> sizes[] = {{0, "0.0 B"},          {1023, "1023.0 B"},
                                                  {1024, "1.0 KB"},      {1048575, "1024.0 KB"},
                                                  {1099511627776.0 * 2048, "2048.0 TB"}};
  for (const auto& [n, text] : sizes) EXPECT_EQ(_human(n), text);
  const std::pair<double, const char*> durations[] = {{42, "42s"},       {89.6, "90s"},      {90, "1.5 min"},
                                                      {5400, "1.5 h"},   {172800, "2.0 days"}};
  for (const auto& [s, text] : durations) EXPECT_EQ(_fmt_dur(s), text);
  const std::pair<double, const char*> numbers[] = {{600.0, "600"}, {2.5, "2.5"}, {1234567.0, "1.23457e+06"},
                                                    {1e8, "1e+08"}, {0.00001, "1e-05"}};
  for (const auto& [v, text] : numbers) EXPECT_EQ(general_format(v), text);
}

TEST(MigrateProgram, MirrorTreeManifestAndBothModesAgree) {
  ScratchDir dir;
  small_tree(dir);
  ProgramResult t = migrate_program({"src", "dst", "--workers", "2", "--manifest", "m.json"}, dir.path());
  ASSERT_EQ(t.status, 0) << t.err;
  const std::vector<std::string> lines = lines_of(t.out);
  ASSERT_GE(lines.size(), 15u) << t.out;
  EXPECT_EQ(lines[0], "migrating 2 files  src=src -> dst=dst  mode=thread workers=2 codec=auto optimize=query");
  const std::regex progress(R"(  \[[12]/2\] (t\.csv|e\.ndjson) +ok  \| [0-9]+\.[0-9] MB/s agg)");
  EXPECT_TRUE(std::regex_match(lines[1], progress)) << lines[1];
  EXPECT_EQ(lines[1].find(" ok  |"), 48u);  // the name field is 40 wide
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], "=== migration summary ===");
  EXPECT_EQ(lines[5], "  files ok           : 2 / 2");
  EXPECT_EQ(lines[6], "  original           : " + _human(kCsv.size() + kNdjson.size()));
  EXPECT_EQ(lines[8].rfind("  wall-clock         : ", 0), 0u);
  EXPECT_TRUE(std::regex_match(lines[9], std::regex(R"(  aggregate encode   : [0-9.]+ MB/s  \([0-9.]+ MB/s/core x 2, thread\))")))
      << lines[9];
  EXPECT_EQ(lines[10].rfind("  >> project 600 TB on THIS machine : ", 0), 0u);
  EXPECT_EQ(lines[11].rfind("     ...across  5 machines like this   : ", 0), 0u);
  EXPECT_EQ(lines[13].rfind("     ...across 20 machines like this   : ", 0), 0u);
  EXPECT_TRUE(std::regex_match(lines[14], std::regex(R"(  >> at [0-9.]+x, 600 TB -> [0-9]+ TB stored \(-?[0-9]+ TB saved\), and still searchable)")))
      << lines[14];
  EXPECT_EQ(lines.back(), "  manifest -> m.json");

  // Each container decompresses back to its source.
  for (const auto& [container, source] : {std::pair{"dst/sub/t.csv.qel", "src/sub/t.csv"},
                                           std::pair{"dst/e.ndjson.qel", "src/e.ndjson"}}) {
    ProgramResult d = testing_support::run_qel({"decompress", container, "back"}, dir.path());
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(read_file(dir.file("back")), read_file(dir.file(source)));
  }

  // The manifest: indent-1 JSON, every member in its place.
  const std::string text = read_file(dir.file("m.json"));
  EXPECT_EQ(text.rfind("{\n \"wall\": ", 0), 0u) << text;
  EXPECT_NE(text.find("\n \"results\": [\n  {\n   \"src\": \"src/"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '}');
  const json manifest = json::parse(text);
  EXPECT_EQ(manifest["ok"], 2);
  EXPECT_EQ(manifest["failed"], 0);
  EXPECT_EQ(manifest["mode"], "thread");
  EXPECT_EQ(manifest["workers"], 2);

  ProgramResult p = migrate_program({"src", "dst2", "--mode", "process", "--workers", "2", "--manifest", "p.json"},
                                    dir.path());
  ASSERT_EQ(p.status, 0) << p.err;
  auto comparable = [](json results, const std::string& from, const std::string& to) {
    std::vector<std::string> out;
    for (auto& r : results) {
      r.erase("sec");
      std::string d = r["dst"];
      r["dst"] = d.replace(0, from.size(), to);
      out.push_back(r.dump());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(comparable(manifest["results"], "dst/", "X/"),
            comparable(json::parse(read_file(dir.file("p.json")))["results"], "dst2/", "X/"));
}

TEST(MigrateProgram, EveryFileFailingStillEndsWithStatusZero) {
  ScratchDir dir;
  small_tree(dir);
  ProgramResult r = migrate_program({"src", "dst", "--codec", "nosuch", "--workers", "1", "--manifest", "m.json"},
                                    dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = lines_of(r.out);
  const std::vector<std::string> expected{
      "migrating 2 files  src=src -> dst=dst  mode=thread workers=1 codec=nosuch optimize=query",
      "  [1/2] e.ndjson                                 FAIL: ValueError: unknown domain: nosuch  | 0.0 MB/s agg",
      "  [2/2] t.csv                                    FAIL: ValueError: unknown domain: nosuch  | 0.0 MB/s agg",
      "",
      "=== migration summary ===",
      "  files ok           : 0 / 2   FAILED: 2",
      "  original           : 0.0 B",
      "  QEL                : 0.0 B   (0.0x smaller)",
      "WALL",
      "  aggregate encode   : 0.0 MB/s  (0.0 MB/s/core x 1, thread)",
      "  !! FAILED src/e.ndjson: ValueError: unknown domain: nosuch",
      "  !! FAILED src/sub/t.csv: ValueError: unknown domain: nosuch",
      "  manifest -> m.json",
  };
  ASSERT_EQ(lines.size(), expected.size()) << r.out;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (expected[i] != "WALL") {
      EXPECT_EQ(lines[i], expected[i]);
    }
  const json manifest = json::parse(read_file(dir.file("m.json")));
  EXPECT_EQ(manifest["agg_mbps"], 0.0);
  EXPECT_NE(read_file(dir.file("m.json")).find("\"agg_mbps\": 0.0,"), std::string::npos);
  EXPECT_EQ(manifest["failed"], 2);
}

// A FIFO, a socket or a device in the tree is never opened: each is a failed
// file with its reason, and the run ends (a FIFO once held it for ever).
TEST(MigrateProgram, SpecialFilesFailWithTheirReason) {
  ScratchDir dir;
  fs::create_directory(dir.file("src"));
  dir.write("src/a.csv", kCsv);
  ASSERT_EQ(::mkfifo(dir.file("src/pipe.csv").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", dir.file("src/null.csv"));
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string sock_path = dir.file("src/sock.csv");
  ASSERT_LT(sock_path.size(), sizeof address.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), address.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  for (const char* mode : {"thread", "process"}) {
    const std::string dst = std::string("dst-") + mode;
    ProgramResult r = migrate_program({"src", dst, "--mode", mode, "--workers", "2"}, dir.path());
    EXPECT_EQ(r.status, 0) << mode << ": " << r.err;
    for (const char* line : {"  !! FAILED src/null.csv: OSError: not a regular file (a character device)\n",
                             "  !! FAILED src/pipe.csv: OSError: not a regular file (a FIFO)\n",
                             "  !! FAILED src/sock.csv: OSError: not a regular file (a socket)\n",
                             "  files ok           : 1 / 4   FAILED: 3\n"})
      EXPECT_NE(r.out.find(line), std::string::npos) << mode << ": " << line << r.out;
    std::vector<std::string> written;
    for (const auto& e : fs::recursive_directory_iterator(dir.file(dst))) written.push_back(e.path().filename());
    EXPECT_EQ(written, std::vector<std::string>{"a.csv.qel"}) << mode;
  }
  ::close(sock);
}

// With no time to spare every job stops, in either mode; the run goes on to
// its summary and no container is left.
TEST(MigrateProgram, JobsPastTheTimeoutAreRecordedAsFailed) {
  ScratchDir dir;
  small_tree(dir);
  for (const char* mode : {"thread", "process"}) {
    const std::string dst = std::string("dst-") + mode, manifest = dst + ".json";
    ProgramResult r = migrate_program(
        {"src", dst, "--mode", mode, "--workers", "1", "--timeout", "0.000001", "--manifest", manifest}, dir.path());
    EXPECT_EQ(r.status, 0) << mode << ": " << r.err;
    EXPECT_NE(r.out.find("  !! FAILED src/e.ndjson: timeout >1e-06s\n  !! FAILED src/sub/t.csv: timeout >1e-06s\n"),
              std::string::npos)
        << mode << ": " << r.out;
    for (const json& record : json::parse(read_file(dir.file(manifest)))["results"])
      EXPECT_EQ(record, timeout_record(record["src"], 0.000001)) << mode;
    if (fs::exists(dir.file(dst))) {
      for (const auto& e : fs::recursive_directory_iterator(dir.file(dst)))
        EXPECT_TRUE(e.is_directory()) << mode << ": " << e.path();
    }
  }
}

// A user id no process has: RLIMIT_NPROC counts the processes of the real
// user, so under one of its own a run's limit counts its own threads and
// processes alone.
bool some_process_runs_as(uid_t uid) {
  const std::string wanted = std::to_string(uid);
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream status(it->path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Uid:", 0) != 0) continue;
      std::string real;
      std::istringstream(line.substr(4)) >> real;
      if (real == wanted) return true;
      break;
    }
  }
  return false;
}

uid_t user_id_of_its_own() {
  uid_t uid = 40000 + static_cast<uid_t>(::getpid() % 20000);
  while (some_process_runs_as(uid)) ++uid;
  return uid;
}

// Whether every folder on the way to `path` may be searched by any user.
bool others_may_reach(const fs::path& path) {
  for (fs::path at = path.parent_path(); !at.empty() && at != at.parent_path(); at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
  }
  return true;
}

// Workers the system will not start (a limit of processes) are the run's
// failure, said last: the workers that did start migrate every file, each
// with its line, the summary follows, then one error line and status 1.
// The program runs as a user of its own (root is not held to the limit).
TEST(MigrateProgram, WorkersTheSystemWillNotStartAreTheRunsFailureSaidAfterTheWork) {
  if (::geteuid() != 0) GTEST_SKIP() << "the run needs a user of its own, whose processes the limit counts";
  ScratchDir dir;
  if (!others_may_reach(dir.path())) GTEST_SKIP() << "another user cannot reach " << dir.path();
  const std::string program = std::string(QEL_TEST_BINARY_DIR) + "/bin/qel_migrate";
  const uid_t user = user_id_of_its_own();
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0) << std::strerror(errno);
  fs::create_directory(dir.file("src"));
  std::vector<std::string> names;
  for (int i = 0; i < 6; ++i) {
    names.push_back("f" + std::to_string(i) + ".csv");
    dir.write("src/" + names.back(), kCsv + std::to_string(i) + ",x,0\n");
  }
  // As that user, limited to three processes (its threads count): the run
  // itself and two workers.
  const auto as_user = [&](const std::vector<std::string>& argv, std::optional<rlim_t> processes) {
    return testing_support::run_captured(
        argv,
        [&] {
          // The limit first: the user it becomes may not change it.
          const rlimit limit{processes.value_or(0), processes.value_or(0)};
          if ((processes && ::setrlimit(RLIMIT_NPROC, &limit) != 0) || ::setgroups(0, nullptr) != 0 ||
              ::setgid(user) != 0 || ::setuid(user) != 0 || ::chdir(dir.path().c_str()) != 0)
            ::_exit(126);
        },
        [] {});
  };
  const ProgramResult help = as_user({program, "--help"}, std::nullopt);
  if (help.status != 0)
    GTEST_SKIP() << "another user cannot run " << program << " (status " << help.status << "): " << help.err;
  for (const char* mode : {"thread", "process"}) {
    SCOPED_TRACE(mode);
    const std::string dst = std::string("dst-") + mode;
    const ProgramResult r = as_user({program, "src", dst, "--workers", "4", "--mode", mode}, 3);
    EXPECT_EQ(r.status, 1) << r.err;
    std::smatch started;
    ASSERT_TRUE(
        std::regex_match(r.err, started,
                         std::regex("error: OSError: \\[Errno 11\\] Resource temporarily unavailable \\(could start "
                                    "only ([0-3]) of 4 workers; the lines above say what they did\\)\n")))
        << r.err;
    const bool none = started[1] == "0";
    EXPECT_NE(r.out.find("\n=== migration summary ===\n  files ok           : " +
                         std::string(none ? "0 / 6   FAILED: 6\n" : "6 / 6\n")),
              std::string::npos)
        << r.out;
    for (const std::string& name : names) {
      EXPECT_TRUE(std::regex_search(r.out, std::regex("\n  \\[[1-6]/6\\] " + name + " +" + (none ? "FAIL" : "ok"))))
          << name << "\n"
          << r.out;
      const std::string container = dir.file(dst + "/" + name + ".qel");
      if (none) {
        EXPECT_FALSE(path_exists(container));
        continue;
      }
      // Each written whole: it gives its file back.
      const ProgramResult back = testing_support::run_qel({"decompress", container, dir.file("back")});
      EXPECT_EQ(back.status, 0) << back.err;
      EXPECT_EQ(read_file(dir.file("back")), read_file(dir.file("src/" + name)));
    }
  }
}

// Names that are not UTF-8 are written as the file system's names read as
// text (their bytes escaped as lone surrogates), not as other names.
TEST(MigrateProgram, TheManifestNamesFilesAsTheFileSystemDoes) {
  ScratchDir dir;
  fs::create_directory(dir.file("src"));
  dir.write("src/bad\xff\xfe.csv", kCsv);
  dir.write("src/d\xc3\xa9j\xc3\xa0.csv", kCsv);
  for (const char* mode : {"thread", "process"}) {
    const std::string dst = std::string("dst-") + mode, manifest = dst + ".json";
    ProgramResult r = migrate_program({"src", dst, "--mode", mode, "--manifest", manifest}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = read_file(dir.file(manifest));
    for (const std::string& member :
         {std::string(R"("src": "src/bad\udcff\udcfe.csv")"), R"("dst": ")" + dst + R"(/bad\udcff\udcfe.csv.qel")",
          std::string(R"("src": "src/d\u00e9j\u00e0.csv")")})
      EXPECT_NE(text.find(member), std::string::npos) << mode << ": " << member << "\n" << text;
  }
}

TEST(MigrateProgram, StatusesAloneAndThroughQel) {
  ScratchDir dir;
  small_tree(dir);
  fs::create_directory(dir.file("empty"));
  const std::string no_match =
      "no matching files under empty (extensions: .csv, .tsv, .log, .json, .ndjson, .jsonl, .txt, .vcf)\n";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;  // "" when only the start matters (see below)
    std::string err;
  } cases[] = {
      {{"empty", "d"}, 1, no_match, ""},
      {{"empty", "d", "--ext", "csv,.LOG"}, 1, "no matching files under empty (extensions: .csv, .LOG)\n", ""},
      {{"empty", "d", "--ext", "csv,"}, 1, "no matching files under empty (extensions: .csv, .)\n", ""},
      // A pool needs a worker: refused by the parse, before the header line.
      {{"src", "d", "--workers", "0"}, 2, "",
       "Usage: qel_migrate [OPTIONS] src dst\nqel_migrate: error: --workers: 0 is out of range (at least 1)\n"},
      {{"src", "d", "--workers", "-3", "--mode", "process"}, 2, "",
       "Usage: qel_migrate [OPTIONS] src dst\nqel_migrate: error: --workers: -3 is out of range (at least 1)\n"},
  };
  for (const auto& c : cases) {
    ProgramResult r = migrate_program(c.args, dir.path());
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(path_exists(dir.file("d")));
  // A manifest whose folder is missing is refused before any file migrates.
  ProgramResult m = migrate_program({"src", "md", "--manifest", "no/such/folder/m.json"}, dir.path());
  EXPECT_EQ(m.status, 1);
  EXPECT_EQ(m.err, "error: OSError: [Errno 2] No such file or directory: 'no/such/folder/m.json'\n");
  EXPECT_EQ(m.out, "");
  EXPECT_FALSE(path_exists(dir.file("md")));
  for (const std::vector<std::string>& usage :
       {std::vector<std::string>{}, {"src"}, {"src", "d", "--workers", "two"}, {"src", "d", "--mode", "fibre"},
        {"src", "d", "--project-tb", "lots"}}) {
    ProgramResult r = migrate_program(usage, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }

  // Through qel: the same lines and statuses; without --workers (or 0) the
  // tool's own default applies.
  ProgramResult q = testing_support::run_qel({"migrate", "empty", "d"}, dir.path());
  EXPECT_EQ(q.status, 1);
  EXPECT_EQ(q.out, no_match);
  q = testing_support::run_qel({"migrate", "src", "qd", "--workers", "1"}, dir.path());
  EXPECT_EQ(q.status, 0) << q.err;
  EXPECT_EQ(lines_of(q.out)[0], "migrating 2 files  src=src -> dst=qd  mode=thread workers=1 codec=auto optimize=query");
  EXPECT_TRUE(path_exists(dir.file("qd/sub/t.csv.qel")));
}

}  // namespace
}  // namespace qel::migrate
