// Start-up and small-file speed of the qel program beside xz: `qel --version`
// next to `xz --version`, and `qel decompress` of containers of about 100 KB
// (log lines, NDJSON events and a CSV table, each coded by `qel compress
// auto`) next to `xz -dc` of the same data coded by `xz -9`. Each pair runs
// side by side, one after the other in every round, so a busy machine slows
// both alike; the report gives the median (and the fastest) of the rounds.
//   build/bench/startup_bench [--runs 20] [--qel build/bin/qel] [--input FILE]
// Without --input the three inputs are generated, each sized so that its
// container comes out near 100 KB; with it, that one file is used.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "common/file_io.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Command {
  std::vector<std::string> argv;
  std::string stdout_path = "/dev/null";
};

// Wall time of one run in milliseconds, from spawn to exit.
double run_ms(const Command& command) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, command.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : command.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  timespec start{}, end{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) qel::bench::fail(argv[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  clock_gettime(CLOCK_MONOTONIC, &end);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) qel::bench::fail(command.argv[0].c_str());
  return (end.tv_sec - start.tv_sec) * 1e3 + (end.tv_nsec - start.tv_nsec) / 1e6;
}

std::string on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  std::size_t at = 0;
  while (at <= folders.size()) {
    std::size_t end = folders.find(':', at);
    if (end == std::string::npos) end = folders.size();
    const std::string candidate = folders.substr(at, end - at) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  qel::bench::fail(("finding " + name).c_str());
}

// Deterministic pseudo-random numbers for the generated inputs.
struct Numbers {
  unsigned x = 12345;
  unsigned next() { return x = x * 1103515245u + 12345u; }
};

std::string log_lines(std::size_t lines) {
  std::string s;
  Numbers r;
  for (std::size_t i = 0; i < lines; ++i) {
    const unsigned x = r.next();
    s += "May  " + std::to_string(1 + x % 9) + " 0" + std::to_string(x % 10) + ":" + std::to_string(10 + x % 50) +
         ":" + std::to_string(10 + (x >> 6) % 50) + " host" + std::to_string(x % 17) + " sshd[" +
         std::to_string(1000 + x % 50000) + "]: Accepted publickey for user" + std::to_string(x % 300) +
         " from 10.0." + std::to_string(x % 256) + "." + std::to_string((x >> 8) % 256) + " port " +
         std::to_string(1024 + (x >> 4) % 60000) + " ssh2\n";
  }
  return s;
}

std::string ndjson_events(std::size_t lines) {
  static const char* const kinds[] = {"click", "view", "buy", "scroll"};
  std::string s;
  Numbers r;
  for (std::size_t i = 0; i < lines; ++i) {
    const unsigned x = r.next();
    s += "{\"ts\":" + std::to_string(1700000000 + i * 7 + x % 5) + ",\"user\":\"u" + std::to_string((x >> 4) % 1000) +
         "\",\"event\":\"" + kinds[(x >> 12) % 4] + "\",\"price\":" + std::to_string((x >> 8) % 10000 / 100) + "." +
         std::to_string((x >> 16) % 90 + 10) + ",\"ok\":" + ((x >> 20) % 10 ? "true" : "false") + "}\n";
  }
  return s;
}

std::string csv_table(std::size_t lines) {
  static const char* const cities[] = {"Oslo", "Lyon", "Paris", "Rome", "Bonn"};
  std::string s = "id,ts,city,amount,flag\n";
  Numbers r;
  for (std::size_t i = 0; i < lines; ++i) {
    const unsigned x = r.next();
    s += std::to_string(i) + "," + std::to_string(1700000000 + i * 3 + x % 3) + "," + cities[(x >> 8) % 5] + "," +
         std::to_string((x >> 4) % 100000 / 100) + "." + std::to_string((x >> 12) % 90 + 10) + "," +
         ((x >> 20) % 2 ? "Y" : "N") + "\n";
  }
  return s;
}

struct Pair {
  std::string label;
  Command ours, theirs;
  double goal;  // the ratio ours / theirs to stay within
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  std::string qel = "build/bin/qel", input;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--runs") runs = std::atoi(argv[i + 1]);
    else if (flag == "--qel") qel = argv[i + 1];
    else if (flag == "--input") input = argv[i + 1];
    else qel::bench::fail(("reading option " + flag).c_str());
  }
  if (runs < 1) qel::bench::fail("--runs");
  qel = fs::absolute(qel).string();
  const std::string xz = on_path("xz");
  char folder_template[] = "/tmp/qel-startup-bench-XXXXXX";
  const std::string folder = ::mkdtemp(folder_template);

  // One input: its container and its xz file, and the pair that decodes them.
  struct Input {
    std::string name;
    std::string (*generate)(std::size_t lines);
  };
  std::vector<Input> inputs{{"log", log_lines}, {"ndjson", ndjson_events}, {"csv", csv_table}};
  if (!input.empty()) inputs = {{fs::path(input).filename().string(), nullptr}};
  std::vector<Pair> pairs{{"--version", {{qel, "--version"}}, {{xz, "--version"}}, 3.0}};
  std::printf("%-14s %12s %12s %12s\n", "input", "bytes", "qel bytes", "xz -9 bytes");
  for (const auto& in : inputs) {
    const std::string data = folder + "/" + in.name, container = data + ".qel", xz_file = data + ".xz";
    auto make_files = [&](const std::string& bytes) {
      qel::write_file_atomic(data, bytes);
      run_ms({{qel, "compress", "auto", data, container}});
      run_ms({{xz, "-9", "-k", "-c", data}, xz_file});
    };
    if (!in.generate) {
      make_files(qel::read_file(input));
    } else {
      // Two tries: a first size, then the line count scaled to a 100 KB container.
      std::size_t lines = 20000;
      make_files(in.generate(lines));
      lines = std::max<std::size_t>(1, lines * 100000 / std::max<std::uintmax_t>(1, fs::file_size(container)));
      make_files(in.generate(lines));
    }
    std::printf("%-14s %12ju %12ju %12ju\n", in.name.c_str(), static_cast<std::uintmax_t>(fs::file_size(data)),
                static_cast<std::uintmax_t>(fs::file_size(container)), static_cast<std::uintmax_t>(fs::file_size(xz_file)));
    pairs.push_back({"decompress " + in.name, {{qel, "decompress", container, data + ".qel-d"}},
                     {{xz, "-dc", xz_file}, data + ".xz-d"}, 1.5});
  }

  std::printf("\nmedian of %d runs side by side (ms)\n", runs);
  std::printf("%-18s %10s %10s %10s %10s %8s %6s\n", "command", "qel", "xz", "qel min", "xz min", "ratio", "goal");
  for (const auto& pair : pairs) {
    run_ms(pair.ours);  // the first run of each fills the page cache
    run_ms(pair.theirs);
    std::vector<double> ours, theirs;
    for (int i = 0; i < runs; ++i) {
      ours.push_back(run_ms(pair.ours));
      theirs.push_back(run_ms(pair.theirs));
    }
    const double ratio = median(ours) / median(theirs);
    std::printf("%-18s %10.2f %10.2f %10.2f %10.2f %7.2fx %5.1fx%s\n", pair.label.c_str(), median(ours),
                median(theirs), *std::min_element(ours.begin(), ours.end()),
                *std::min_element(theirs.begin(), theirs.end()), ratio, pair.goal, ratio > pair.goal ? "  (over)" : "");
  }
  for (const auto& in : inputs) {
    const std::string data = folder + "/" + in.name;
    if (qel::read_file(data + ".qel-d") != qel::read_file(data) || qel::read_file(data + ".xz-d") != qel::read_file(data))
      qel::bench::fail(("comparing the decoded " + in.name).c_str());
  }
  fs::remove_all(folder);
  return 0;
}
