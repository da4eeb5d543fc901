#include "bundle/migrate_driver.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <thread>

#include "bundle/migrate_job.h"
#include "bundle/migrate_pool.h"
#include "common/cli_converters.h"
#include "common/errors.h"
#include "common/file_io.h"
#include "common/json_text.h"
#include "common/path_text.h"
#include "common/printed_forms.h"
#include "common/py_text.h"
#include "common/same_file.h"
#include "common/standard_output.h"
#include "container/output_target.h"

namespace qel::migrate {
namespace {

using json = nlohmann::ordered_json;

struct Options {
  std::string src, dst;
  std::int64_t workers = 1;
  std::string mode = "thread";
  std::string codec = "auto";
  std::string optimize = "query";
  double project_tb = 600.0;
  std::string ext;
  double timeout = 600.0;
  std::string manifest;
};

std::int64_t default_workers() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 2 : n;
}

// Parses the command line; a usage error or help ends the run with the
// returned status.
std::optional<int> parse_options(const std::vector<std::string>& argv, Options& o) {
  CLI::App app{"Bulk parallel migration of a data estate to QEL.", argv.empty() ? "qel_migrate" : base_name(argv[0])};
  std::string workers_text = std::to_string(default_workers()), tb_text = "600.0", timeout_text = "600.0";
  auto take_last = [](CLI::Option* opt) { return opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast); };
  app.add_option("src", o.src, "source folder")->required();
  app.add_option("dst", o.dst, "destination folder")->required();
  add_strict_integer_option(app, "--workers", workers_text, at_least(1), "pool size")->default_str(workers_text);
  take_last(app.add_option("--mode", o.mode, "kind of pool")
                ->check(CLI::IsMember({"thread", "process"}))
                ->default_str("thread"));
  take_last(app.add_option("--codec", o.codec, "'auto' (default) or a codec name")->default_str("auto"));
  take_last(app.add_option("--optimize", o.optimize,
                           "auto policy: 'query' keeps files searchable (default), 'size' smallest")
                ->check(CLI::IsMember({"query", "size"}))
                ->default_str("query"));
  add_strict_real_option(app, "--project-tb", tb_text, real_at_least(0), "target volume in TB for the projection")
      ->default_str("600.0");
  take_last(app.add_option("--ext", o.ext, "comma list of extensions (default: common data types)"));
  add_strict_real_option(app, "--timeout", timeout_text, real_more_than(0), "per-file timeout (s)")
      ->default_str("600.0");
  take_last(app.add_option("--manifest", o.manifest, "path of the migration manifest (default: none)"));

  std::vector<std::string> reversed(argv.rbegin(), argv.rend());
  if (!reversed.empty()) reversed.pop_back();  // the program name
  if (const auto status = parse_or_exit_status(app, reversed)) return *status;
  o.workers = *strict_integer(workers_text);
  o.project_tb = *strict_real(tb_text);
  o.timeout = *strict_real(timeout_text);
  return std::nullopt;
}

std::vector<std::string> extension_set(const std::string& ext) {
  if (ext.empty()) return DEFAULT_EXTS();
  std::vector<std::string> exts;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = ext.find(',', start);
    std::string part = ext.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    exts.push_back(part.rfind('.', 0) == 0 ? part : "." + part);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return exts;
}

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? separator : "") + parts[i];
  return out;
}

// The first `count` characters of a UTF-8 text.
std::string first_characters(const std::string& text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == count) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string label(const std::string& text) { return pad_right("  " + text, 21) + ": "; }

// The records' texts (paths, and messages that name them) as the file
// system's names read as text: a byte that is not UTF-8 becomes the escape
// \udc80..\udcff, from which a reader gets the byte back. (Read as Latin-1
// it would name another file.)
json names_as_text(const json& value) {
  if (value.is_string()) return py::file_name_as_text(value.get<std::string>());
  if (!value.is_array() && !value.is_object()) return value;
  json out = value.is_array() ? json::array() : json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (value.is_array()) out.push_back(names_as_text(*it));
    else out[it.key()] = names_as_text(*it);
  }
  return out;
}

// The start of every manifest (json_text with an indent of 1).
constexpr std::string_view MANIFEST_START = "{\n \"wall\": ";

bool is_migration_manifest(std::string_view head) { return head.starts_with(MANIFEST_START); }

// A run prints first the line announcing the files it migrates, or the one
// saying none matched.
bool is_migration_printout(std::string_view head) {
  const std::string_view first_line = head.substr(0, head.find('\n'));
  return (first_line.starts_with("migrating ") && first_line.find(" files  src=") != std::string_view::npos) ||
         first_line.starts_with("no matching files under ");
}

}  // namespace

std::string _human(double n) {
  static const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  for (int u = 0; u < 5; ++u) {
    if (std::fabs(n) < 1024 || u == 4) return fixed(n, 1) + " " + units[u];
    n /= 1024;
  }
  return "";
}

std::string _fmt_dur(double s) {
  if (s < 90) return fixed(s, 0) + "s";
  if (s < 5400) return fixed(s / 60, 1) + " min";
  if (s < 172800) return fixed(s / 3600, 1) + " h";
  return fixed(s / 86400, 1) + " days";
}

int run_migration(const std::vector<std::string>& argv) {
  Options o;
  if (auto status = parse_options(argv, o)) return *status;
  // A manifest sent to standard output is all that goes there.
  const MessagesOffOutputs messages_off_outputs({o.manifest});
  // What the run writes is checked before any file is encoded: the mirror
  // tree's folder (made with its parents) and the manifest.
  check_folder_can_be_made(o.dst);
  if (!o.manifest.empty()) check_output_path(o.manifest);
  const std::vector<std::string> exts = extension_set(o.ext);
  // The source is an input whatever it is (a file is no tree to migrate):
  // neither the manifest nor what is printed takes its place.
  refuse_outputs_among_inputs({o.manifest}, {o.src});
  // The manifest and the file standard output is sent to are this run's own
  // output, where an earlier run's may lie in the tree: left out of what is
  // migrated, with one line each, so that a run after the first migrates
  // what it did. Such a file holding anything else is the user's, and the
  // run is refused before it writes over it.
  const OwnOutputs own({{o.manifest, is_migration_manifest}}, is_migration_printout);
  std::vector<std::string> files;
  for (std::string& path : _walk(o.src, exts))
    if (!own.skips(path)) files.push_back(std::move(path));
  std::vector<MigrationJob> jobs;
  for (const auto& path : files)
    jobs.push_back(MigrationJob{path, path_join(o.dst, relative_path(path, o.src)) + ".qel", o.codec, o.optimize});
  // Nor may the manifest, or what is printed, take the place of a container
  // of the run (also one an earlier run made, which a job never replaces):
  // refused before any work.
  {
    std::vector<std::string> outputs{o.manifest}, containers;
    if (!names_standard_output(o.manifest)) outputs.push_back("/dev/stdout");
    for (const MigrationJob& job : jobs) containers.push_back(job.dst);
    refuse_outputs_among_outputs(outputs, containers);
  }
  if (files.empty()) {
    std::cout << "no matching files under " << o.src << " (extensions: " << join(exts, ", ") << ")" << std::endl;
    return 1;
  }
  const std::size_t n = jobs.size();
  std::cout << "migrating " << n << " files  src=" << o.src << " -> dst=" << o.dst << "  mode=" << o.mode
            << " workers=" << o.workers << " codec=" << o.codec << " optimize=" << o.optimize << std::endl;

  json results = json::array();
  unsigned long long byte_sum = 0;
  std::size_t i = 0;
  const auto t0 = std::chrono::steady_clock::now();
  const std::optional<WorkersNotStarted> short_of = run_pool(
      o.mode == "thread" ? PoolMode::Thread : PoolMode::Process, o.workers, jobs,
      [&o](const MigrationJob& job) { return _encode_one(job, registry_codecs(), o.timeout); },
      [&](const JobOutcome& outcome) {
        ++i;
        json record = outcome.record;
        if (outcome.pool_failed) {
          record = json::object();
          record["src"] = jobs[outcome.index].src;
          record["ok"] = false;
          record["err"] = outcome.error_kind + ": " + outcome.error_message;
        }
        const bool ok = record.value("ok", false);
        if (ok) byte_sum += record["orig"].get<unsigned long long>();
        const double el = seconds_since(t0);
        const std::string status = ok ? "ok" : "FAIL: " + record.value("err", std::string());
        const std::string rate = el == 0 ? "0.0" : fixed(static_cast<double>(byte_sum) / 1e6 / el, 1);
        std::cout << "  [" << i << "/" << n << "] "
                  << pad_right(first_characters(base_name(record["src"].get<std::string>()), 40), 40) << " " << status
                  << "  | " << rate << " MB/s agg" << std::endl;
        results.push_back(std::move(record));
      },
      o.timeout);
  const double wall = seconds_since(t0);

  std::vector<const json*> good, failed;
  unsigned long long tot_orig = 0, tot_qel = 0;
  for (const auto& r : results) {
    if (r.value("ok", false)) {
      good.push_back(&r);
      tot_orig += r["orig"].get<unsigned long long>();
      tot_qel += r["qel"].get<unsigned long long>();
    } else {
      failed.push_back(&r);
    }
  }
  const double agg = wall == 0 ? 0.0 : static_cast<double>(tot_orig) / 1e6 / wall;
  const double ratio = tot_qel == 0 ? 0.0 : static_cast<double>(tot_orig) / static_cast<double>(tot_qel);

  std::cout << "\n=== migration summary ===\n";
  std::cout << label("files ok") << good.size() << " / " << n;
  if (!failed.empty()) std::cout << "   FAILED: " << failed.size();
  std::cout << "\n"
            << label("original") << _human(static_cast<double>(tot_orig)) << "\n"
            << label("QEL") << _human(static_cast<double>(tot_qel)) << "   (" << fixed(ratio, 1) << "x smaller)\n"
            << label("wall-clock") << _fmt_dur(wall) << "\n"
            << label("aggregate encode") << fixed(agg, 1) << " MB/s  ("
            << fixed(agg / std::max(1.0, static_cast<double>(o.workers)), 1) << " MB/s/core x " << o.workers << ", "
            << o.mode << ")\n";
  if (agg != 0) {
    const double secs = o.project_tb * 1e6 / agg;
    const double kept = static_cast<double>(tot_qel) / static_cast<double>(tot_orig);
    std::cout << "  >> project " << general_format(o.project_tb) << " TB on THIS machine : " << _fmt_dur(secs) << "\n";
    for (int m : {5, 10, 20})
      std::cout << "     ...across " << pad_left(std::to_string(m), 2) << " machines like this   : "
                << _fmt_dur(secs / m) << "\n";
    std::cout << "  >> at " << fixed(ratio, 1) << "x, " << general_format(o.project_tb) << " TB -> "
              << fixed(o.project_tb * kept, 0) << " TB stored (" << fixed(o.project_tb * (1 - kept), 0)
              << " TB saved), and still searchable\n";
  }
  for (const json* r : failed)
    std::cout << "  !! FAILED " << (*r)["src"].get<std::string>() << ": " << r->value("err", std::string()) << "\n";
  std::cout.flush();

  if (!o.manifest.empty()) {
    json manifest;
    manifest["wall"] = wall;
    manifest["agg_mbps"] = agg;
    manifest["ratio"] = ratio;
    manifest["ok"] = good.size();
    manifest["failed"] = failed.size();
    manifest["mode"] = o.mode;
    manifest["workers"] = o.workers;
    manifest["results"] = names_as_text(results);
    JsonStyle style;
    style.indent = 1;
    write_output_file(o.manifest, json_text(manifest, style));
    std::cout << "  manifest -> " << o.manifest << std::endl;
  }
  // Said last, once what the workers that started did has been said: the
  // run did not run as it was asked to.
  if (short_of)
    throw OSError(os_error_text(short_of->errno_value, "") + " (could start only " + std::to_string(short_of->started) +
                      " of " + std::to_string(short_of->wanted) + " workers; the lines above say what they did)",
                  short_of->errno_value);
  return 0;
}

}  // namespace qel::migrate
