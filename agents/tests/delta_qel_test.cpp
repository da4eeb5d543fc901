// Delta Lake tiering: the commit-log replay, the ledger file, tiering,
// rehydration and the program, on tables written with Arrow.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "agents/delta_qel.h"
#include "agents/delta_table_lock.h"
#include "common/errors.h"
#include "common/json_text.h"
#include "common/printed_forms.h"
#include "container/sha256.h"
#include "lakehouse/parquet_bridge.h"
#include "tests/support/arrow_tables.h"
#include "tests/support/file_event_action.h"
#include "tests/support/generous_wait.h"
#include "tests/support/redirected_descriptor.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_thread.h"

namespace qel::delta {
namespace {

namespace fs = std::filesystem;
using testing_support::run_program;
using testing_support::ScratchDir;
using testing_support::slurp_file;

std::string program() { return std::string(QEL_TEST_BINARY_DIR) + "/bin/delta_qel"; }

void commit(const std::string& table, int version, const std::string& lines) {
  fs::create_directories(table + "/_delta_log");
  char name[64];
  std::snprintf(name, sizeof name, "/_delta_log/%020d.json", version);
  std::ofstream(table + name, std::ios::binary) << lines;
}

std::string add(const std::string& path) { return "{\"add\": {\"path\": \"" + path + "\", \"size\": 1}}\n"; }
std::string remove_action(const std::string& path) { return "{\"remove\": {\"path\": \"" + path + "\"}}\n"; }

std::shared_ptr<arrow::Table> sample_table(int rows, int seed) {
  std::string ids = "[", names = "[", values = "[";
  for (int i = 0; i < rows; ++i) {
    const std::string sep = i ? ", " : "";
    ids += sep + std::to_string(i * seed);
    names += sep + "\"n" + std::to_string((i * 7 + seed) % 13) + "\"";
    values += sep + std::to_string(i * 0.5 + seed);
  }
  return testing_support::make_table({{"id", arrow::int64(), ids + "]"},
                                      {"name", arrow::utf8(), names + "]"},
                                      {"value", arrow::float64(), values + "]"}});
}

// Checks the ledger file's chain the way an outside auditor would; prints the line count.
// `text` as it stands between the quotes of a JSON string in the ledger
// (the scratch folder's name may hold letters that are escaped there).
std::string in_json_string(const std::string& text) {
  const std::string quoted = json_quote(text);
  return quoted.substr(1, quoted.size() - 2);
}

std::string audit(const std::string& ledger) {
  auto r = run_program({"/usr/bin/env", "python3", "-c",
                        "import hashlib, json, sys\nprev = ''\nn = 0\n"
                        "for line in open(sys.argv[1]).read().splitlines():\n"
                        "    if not line.strip(): continue\n"
                        "    r = json.loads(line); chain = r.pop('chain'); n += 1\n"
                        "    prev = hashlib.sha256((prev + json.dumps(r, sort_keys=True)).encode()).hexdigest()\n"
                        "    assert chain == prev, line\n"
                        "print(n)\n",
                        ledger});
  return r.status == 0 ? r.out : r.err;
}

TEST(DeltaActiveFiles, ReplayOfTheCommitLog) {
  ScratchDir dir;
  const std::string t = dir.path() + "/t";
  commit(t, 0, "{\"commitInfo\": {\"op\": \"WRITE\"}}\r\n" + add("a.parquet") + "\r\n  \n" + add("b.parquet"));
  commit(t, 1, remove_action("a.parquet") + remove_action("never.parquet") + "{\"metaData\": {}}\r");
  commit(t, 2, add("a.parquet") + add("b.parquet") + add("part=1/x.parquet") + add("a%20b.parquet") +
                   add("/elsewhere/abs.parquet") + add("../up.parquet"));
  std::ofstream(t + "/_delta_log/.hidden.json") << "not json";
  EXPECT_EQ(active_data_files(t), (std::vector<std::string>{t + "/b.parquet", t + "/a.parquet",
                                                            t + "/part=1/x.parquet", t + "/a%20b.parquet",
                                                            "/elsewhere/abs.parquet", dir.path() + "/up.parquet"}));
  // A relative table path gives absolute paths.
  const fs::path here = fs::current_path();
  fs::current_path(dir.path());
  EXPECT_EQ(active_data_files("./t/").front(), t + "/b.parquet");
  fs::current_path(here);

  // A checkpoint: one warning, and the replay still answers.
  std::ofstream(t + "/_delta_log/00000000000000000002.checkpoint.parquet") << "x";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(active_data_files(t).size(), 6u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "warning: table has a checkpoint; install 'deltalake' for an authoritative active-file set (the "
            "JSON-only fallback may under-count).\n");

  commit(t, 3, "{\"add\": {\"size\": 1}}\n");
  EXPECT_THROW(active_data_files(t), KeyLookup);
  commit(t, 3, "{\"add\": \n");
  EXPECT_THROW(active_data_files(t), InvalidValue);

  fs::create_directories(dir.path() + "/empty/_delta_log");
  EXPECT_TRUE(active_data_files(dir.path() + "/empty").empty());
  try {
    active_data_files(dir.path() + "/nodelta/..//nodelta");
    FAIL();
  } catch (const FileNotFound& e) {
    EXPECT_EQ(std::string(e.what()), "not a Delta table (no _delta_log): " + dir.path() + "/nodelta");
  }
}

TEST(DeltaActiveFiles, AnInjectedReaderIsAskedFirst) {
  const TableReader reader = [](const std::string&) {
    return std::vector<std::string>{"file:///data/t/x.parquet", "/data/t/./y.parquet"};
  };
  EXPECT_EQ(active_data_files("/nowhere", reader), (std::vector<std::string>{"/data/t/x.parquet", "/data/t/y.parquet"}));
  const TableReader unavailable = [](const std::string&) -> std::vector<std::string> {
    throw ReaderUnavailable("no reader");
  };
  EXPECT_THROW(active_data_files("/nowhere", unavailable), FileNotFound);  // the replay's error
  const TableReader failing = [](const std::string&) -> std::vector<std::string> { throw OSError("no table"); };
  try {
    active_data_files("/nowhere", failing);
    FAIL();
  } catch (const FileNotFound&) {
    FAIL() << "the replay ran";
  } catch (const OSError& e) {
    EXPECT_STREQ(e.what(), "no table");
  }
}

TEST(DeltaLedger, AppendsChainedLines) {
  ScratchDir dir;
  const std::string t = dir.path();
  const std::string ledger = ledger_path(t);
  EXPECT_EQ(ledger, t + "/.qel_delta_ledger.jsonl");
  append_ledger(t, {});
  EXPECT_FALSE(fs::exists(ledger));

  const tiering::Record a{{"path", "/t/\xc3\xa9.parquet"}, {"action", "tiered"}, {"ratio", 3.0}};
  const tiering::Record b{{"zeta", 1}, {"alpha", std::nan("")}, {"action", "tiered"}};
  append_ledger(t, {a, b});
  const std::string two = slurp_file(ledger);
  EXPECT_EQ(two.substr(0, two.find('\n')).rfind("{\"path\": \"/t/\\u00e9.parquet\", \"action\": \"tiered\", "
                                                  "\"ratio\": 3.0, \"chain\": \"",
                                                  0),
            0u)
      << two;
  EXPECT_NE(two.find("{\"zeta\": 1, \"alpha\": NaN, \"action\": \"tiered\", \"chain\": "), std::string::npos);

  // Blank lines stay; a missing final line feed is added before the new line.
  std::ofstream(ledger, std::ios::app) << "\n  \n";
  append_ledger(t, {a});
  std::string text = slurp_file(ledger);
  EXPECT_EQ(text.substr(0, two.size() + 4), two + "\n  \n");
  text.pop_back();
  std::ofstream(ledger, std::ios::trunc | std::ios::binary) << text;
  append_ledger(t, {a});
  const std::string grown = slurp_file(ledger);
  EXPECT_EQ(std::count(grown.begin(), grown.end(), '\n'), 6) << grown;


  for (const std::string& bad : {std::string("{\"chain\": 5}\n"), std::string("{\"a\": 1}"), std::string("x\r\n")}) {
    std::ofstream(ledger, std::ios::trunc | std::ios::binary) << bad;
    EXPECT_THROW(append_ledger(t, {a}), Error) << bad;
    EXPECT_EQ(slurp_file(ledger), bad);
  }
}

TEST(DeltaTiering, TierListRehydrateEndToEnd) {
  ScratchDir dir;
  const std::string t = dir.path() + "/table";
  commit(t, 0, add("part-0.parquet") + add("part-1.parquet"));
  testing_support::write_parquet(*sample_table(300, 1), t + "/part-0.parquet");
  testing_support::write_parquet(*sample_table(200, 2), t + "/part-1.parquet");

  auto dry = run_program({program(), "tier", "--dry-run", t});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("  would tier: part-0.parquet\n  would tier: part-1.parquet\n"
                         "== tiered 0 data file(s); reclaimed 0 bytes ==\n"),
            std::string::npos)
      << dry.out;
  EXPECT_FALSE(fs::exists(ledger_path(t)));

  auto tier = run_program({program(), "tier", t, "--delete-original"});
  ASSERT_EQ(tier.status, 0) << tier.err;
  EXPECT_TRUE(std::regex_search(tier.out, std::regex("\n  tiered part-0\\.parquet: [0-9,]+ -> [0-9,]+ "
                                                     "\\([0-9]+\\.[0-9]{1,3}x\\)  \\[original removed\\]\n")))
      << tier.out;
  EXPECT_TRUE(std::regex_search(tier.out, std::regex("== tiered 2 data file\\(s\\); reclaimed -?[0-9,]+ bytes ==\n$")));
  EXPECT_EQ(audit(ledger_path(t)), "2\n");
  const std::string ledger = slurp_file(ledger_path(t));

  auto list = run_program({program(), "list", t});
  EXPECT_EQ(list.out, "[qel] " + t + "/part-0.parquet\n[qel] " + t + "/part-1.parquet\n");

  auto again = run_program({program(), "tier", t});
  EXPECT_NE(again.out.find("  skip (already tiered): part-0.parquet\n"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("== tiered 0 data file(s); reclaimed 0 bytes =="), std::string::npos);
  EXPECT_EQ(slurp_file(ledger_path(t)), ledger);

  auto back = run_program({program(), "rehydrate", t});
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_NE(back.out.find("  rehydrated part-0.parquet\n"), std::string::npos) << back.out;
  EXPECT_NE(back.out.find("  rehydrated part-1.parquet\n== rehydrated 2 data file(s) ==\n"), std::string::npos)
      << back.out;
  auto check = run_program(
      {"/usr/bin/env", "python3", "-c",
       "import sys, pyarrow as pa, pyarrow.parquet as pq\n"
       "def table(rows, seed):\n"
       "    return pa.table({'id': pa.array([i * seed for i in range(rows)], pa.int64()),\n"
       "                     'name': pa.array(['n%d' % ((i * 7 + seed) % 13) for i in range(rows)]),\n"
       "                     'value': pa.array([i * 0.5 + seed for i in range(rows)], pa.float64())})\n"
       "got0 = pq.read_table(sys.argv[1] + '/part-0.parquet'); got1 = pq.read_table(sys.argv[1] + '/part-1.parquet')\n"
       "print(got0.replace_schema_metadata(None).equals(table(300, 1)), got1.replace_schema_metadata(None).equals(table(200, 2)))\n",
       t});
  EXPECT_EQ(check.out, "True True\n") << check.err;
  EXPECT_EQ(run_program({program(), "rehydrate", t}).out, "== rehydrated 0 data file(s) ==\n");
  EXPECT_EQ(run_program({program(), "list", t}).out, "[pq ] " + t + "/part-0.parquet\n[pq ] " + t + "/part-1.parquet\n");
}

// The lines name a data file by its base name, in a sub-folder too, byte for
// byte; the records and `list` keep the path.
TEST(DeltaTiering, LinesNameTheDataFileByItsBaseName) {
  ScratchDir dir;
  const std::string t = dir.path() + "/tbl";
  commit(t, 0, add("part-0.parquet") + add("year=2024/part-1.parquet") + add("year=2024/part-2.parquet"));
  fs::create_directories(t + "/year=2024");
  const std::string p0 = t + "/part-0.parquet", p1 = t + "/year=2024/part-1.parquet",
                    p2 = t + "/year=2024/part-2.parquet";
  testing_support::write_parquet(*sample_table(20, 1), p0);
  testing_support::write_parquet(*sample_table(30, 2), p1);
  // A null text comes back as an empty one: this file fails its verification.
  testing_support::write_parquet(*testing_support::make_table({{"name", arrow::utf8(), "[\"x\", null]"}}), p2);
  const std::uint64_t p0_bytes = fs::file_size(p0), p1_bytes = fs::file_size(p1);
  // "  tiered NAME: A -> B (Rx)  [original removed]", the sizes and ratio
  // taken from the file, its container and its ledger record.
  const auto tiered_line = [&](const std::string& path, std::uint64_t parquet_bytes) {
    const std::string ledger = slurp_file(ledger_path(t));
    std::istringstream in(ledger);
    double ratio = 0;
    for (std::string line; std::getline(in, line);) {
      const auto record = nlohmann::json::parse(line);
      if (record["path"] == path) ratio = record["ratio"].get<double>();
    }
    return "  tiered " + fs::path(path).filename().string() + ": " + with_commas_u(parquet_bytes) + " -> " +
           with_commas_u(fs::file_size(path + ".qel")) + " (" + repr_float(ratio) + "x)  [original removed]";
  };
  struct Step {
    std::vector<std::string> words;
    std::function<std::vector<std::string>()> lines;
    std::function<void()> before = [] {};
  };
  const Step steps[] = {
      {{"tier", "tbl", "--dry-run"},
       [] {
         return std::vector<std::string>{"  would tier: part-0.parquet", "  would tier: part-1.parquet",
                                         "  would tier: part-2.parquet"};
       }},
      {{"tier", "tbl", "--delete-original"},
       [&] {
         // A removed file's line comes once it is removed, after the ledger append.
         return std::vector<std::string>{"  !! VERIFY FAILED, not tiering: part-2.parquet", tiered_line(p0, p0_bytes),
                                         tiered_line(p1, p1_bytes)};
       }},
      // A container beside a file of its data file's name: already tiered too.
      {{"tier", "tbl", "--dry-run"},
       [] {
         return std::vector<std::string>{"  skip (already tiered): part-0.parquet",
                                         "  skip (already tiered): part-1.parquet", "  would tier: part-2.parquet"};
       },
       [&] { fs::copy_file(p0 + ".qel", p0); }},
      {{"rehydrate", "tbl"},
       [] {
         return std::vector<std::string>{"  rehydrated part-0.parquet", "  rehydrated part-1.parquet"};
       },
       [&] { fs::remove(p0); }},
  };
  for (const Step& step : steps) {
    step.before();
    std::vector<std::string> argv{program()};
    argv.insert(argv.end(), step.words.begin(), step.words.end());
    const auto r = run_program(argv, dir.path());
    ASSERT_EQ(r.status, 0) << step.words[0] << "\n" << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    // The tool's own lines, not the pipeline's progress lines.
    const std::regex own("  (would tier: |tiered |!! |skip |rehydrated |recorded |removed |stored ).*");
    for (std::string line; std::getline(in, line);)
      if (std::regex_match(line, own)) lines.push_back(line);
    EXPECT_EQ(lines, step.lines()) << step.words[0] << " " << step.words.back() << "\n" << r.out;
  }
  EXPECT_EQ(run_program({program(), "list", t}).out, "[pq ] " + p0 + "\n[pq ] " + p1 + "\n[pq ] " + p2 + "\n");
  for (const auto& [path, _] : recorded_tierings(t)) EXPECT_TRUE(path == p0 || path == p1) << path;
}

// The ledger holds a path as text, its bytes that are not UTF-8 as
// \udc80..\udcff, so that a later run finds the record of that very file and
// appends after it.
TEST(DeltaTiering, PathsThatAreNotUtf8AreFoundAgainInTheLedger) {
  ScratchDir dir;
  const std::string t = dir.path() + "/t\xFF\xFE";
  const std::string p0 = t + "/part-0.parquet";
  commit(t, 0, add("part-0.parquet"));
  testing_support::write_parquet(*sample_table(20, 1), p0);
  std::vector<std::string> lines;
  TierOptions options;
  options.delete_original = true;
  options.log = [&](const std::string& l) { lines.push_back(l); };
  EXPECT_EQ(tier_table(t, options).size(), 1u);
  EXPECT_FALSE(fs::exists(p0));
  lines.clear();
  // The data file is gone and its container recorded: nothing to do.
  EXPECT_TRUE(tier_table(t, options).empty());
  const std::vector<std::string> nothing_new{"  skip (already tiered): part-0.parquet",
                                             "== tiered 0 data file(s); reclaimed 0 bytes =="};
  EXPECT_EQ(lines, nothing_new);
  EXPECT_EQ(recorded_tierings(t).count(p0), 1u);

  append_ledger(t, {tiering::Record{{"path", t + "/other.parquet"}, {"action", "tiered"}}});
  const std::string ledger = slurp_file(ledger_path(t));
  const std::string folder = in_json_string(dir.path()) + "/t\\udcff\\udcfe";
  EXPECT_NE(ledger.find("{\"path\": \"" + folder + "/part-0.parquet\", \"qel_path\": \"" + folder +
                        "/part-0.parquet.qel\", "),
            std::string::npos)
      << ledger;
  EXPECT_EQ(audit(ledger_path(t)), "2\n");
  EXPECT_EQ(rehydrate(t, options.log), 1);
  EXPECT_TRUE(same_table_values(*read_table(p0), *sample_table(20, 1)));
}

// An earlier release wrote a path's bytes as they were, a byte that is not
// UTF-8 as \u0080..\u00ff: the table folder "t" + e9 as "t\u00e9", the very
// text of the folder "té" in UTF-8 beside it. Each table's run finds the
// record of its own data file in such a line, so no file is recorded twice
// (before, every run recorded the file again, after --delete-original as a
// container without its Parquet digest), and the folders never mix.
TEST(DeltaTiering, LedgersOfTheEarlierReleaseRecordEachFileOnce) {
  ScratchDir dir;
  const std::string tables[] = {dir.path() + "/t\xE9", dir.path() + "/t\xC3\xA9"};
  for (int seed = 1; seed <= 2; ++seed) {
    const std::string& t = tables[seed - 1];
    const std::string p0 = t + "/part-0.parquet";
    commit(t, 0, add("part-0.parquet"));
    testing_support::write_parquet(*sample_table(20, seed), p0);
    to_qel(p0, p0 + ".qel");
    // The earlier release's line after a --delete-original run killed
    // before it removed the data file, its chain over the sorted form.
    const std::string path = in_json_string(dir.path()) + "/t\\u00e9/part-0.parquet";
    const std::string parquet_bytes = "\"parquet_bytes\": " + std::to_string(fs::file_size(p0));
    const std::string qel_bytes = "\"qel_bytes\": " + std::to_string(fs::file_size(p0 + ".qel"));
    const std::string digest = "\"sha256_parquet\": \"" + tiering::sha256_file(p0) + "\"";
    const std::string sorted = "{\"action\": \"tiered\", \"original_deleted\": true, " + parquet_bytes +
                               ", \"path\": \"" + path + "\", " + qel_bytes + ", \"qel_path\": \"" + path +
                               ".qel\", \"ratio\": 2.5, " + digest + ", \"ts\": 1700000000}";
    std::ofstream(ledger_path(t), std::ios::binary)
        << "{\"path\": \"" << path << "\", \"qel_path\": \"" << path << ".qel\", \"action\": \"tiered\", "
        << parquet_bytes << ", " << qel_bytes << ", \"ratio\": 2.5, " << digest
        << ", \"ts\": 1700000000, \"original_deleted\": true, \"chain\": \"" << to_hex(sha256(sorted)) << "\"}\n";
  }
  const std::string first_ledgers[] = {slurp_file(ledger_path(tables[0])), slurp_file(ledger_path(tables[1]))};

  const struct {
    std::vector<std::string> words;
    const char* line;  // the run's one line about part-0.parquet
  } steps[] = {
      {{"tier"}, "  skip (already tiered): part-0.parquet"},
      {{"tier", "--delete-original"}, "  removed original (recorded by an earlier run): %s/part-0.parquet"},
      {{"list"}, "[qel] %s/part-0.parquet"},
      {{"tier"}, "  skip (already tiered): part-0.parquet"},
      {{"tier", "--delete-original"}, "  skip (already tiered): part-0.parquet"},
      {{"rehydrate"}, "  rehydrated part-0.parquet"},
      {{"list"}, "[pq ] %s/part-0.parquet"},
      {{"tier", "--delete-original"}, "  skip (already tiered): part-0.parquet"},
  };
  for (const auto& step : steps) {
    for (int seed = 1; seed <= 2; ++seed) {
      const std::string& t = tables[seed - 1];
      std::vector<std::string> argv{program()};
      argv.insert(argv.end(), step.words.begin(), step.words.end());
      argv.push_back(t);
      const auto r = run_program(argv);
      ASSERT_EQ(r.status, 0) << step.words[0] << "\n" << r.err;
      std::string line = step.line;
      if (const std::size_t at = line.find("%s"); at != std::string::npos) line.replace(at, 2, t);
      std::vector<std::string> about_part;
      std::istringstream in(r.out);
      for (std::string got; std::getline(in, got);)
        if (got.find("part-0.parquet") != std::string::npos) about_part.push_back(got);
      EXPECT_EQ(about_part, std::vector<std::string>{line}) << step.words.back() << "\n" << r.out;
      EXPECT_EQ(slurp_file(ledger_path(t)), first_ledgers[seed - 1]) << step.words.back();
    }
  }
  for (int seed = 1; seed <= 2; ++seed) {
    EXPECT_TRUE(same_table_values(*read_table(tables[seed - 1] + "/part-0.parquet"), *sample_table(20, seed)));
    EXPECT_EQ(audit(ledger_path(tables[seed - 1])), "1\n");
  }
}

// One run per table: while another run holds the table, tier and rehydrate
// are refused before they do anything (a dry run still reads), and two runs
// started side by side record each data file once.
TEST(DeltaTiering, OneRunAtATimePerTable) {
  ScratchDir dir;
  const std::string t = dir.path() + "/table";
  commit(t, 0, add("p0.parquet") + add("p1.parquet"));
  testing_support::write_parquet(*sample_table(40, 1), t + "/p0.parquet");
  testing_support::write_parquet(*sample_table(40, 2), t + "/p1.parquet");
  const auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(t)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  TierOptions options;
  options.delete_original = true;
  options.log = [](const std::string&) {};
  {
    const TableLock other_run(t);
    const std::vector<std::string> before = entries();
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"tier", t, "--delete-original"}, {"rehydrate", t}}) {
      const auto r = run_program({program(), words[0], words[1]});
      EXPECT_EQ(r.status, 1) << words[0];
      EXPECT_EQ(r.out, "") << words[0];
      EXPECT_EQ(r.err, "error: OSError: another delta_qel run is working on this table (it holds '" + t +
                           "/.qel_delta_ledger.jsonl.lock'); nothing done, try again when it has ended\n");
    }
    EXPECT_THROW(tier_table(t, options), OSError);
    EXPECT_THROW(rehydrate(t, options.log), OSError);
    EXPECT_EQ(entries(), before);
    const auto dry = run_program({program(), "tier", t, "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.out.find("  would tier: p1.parquet\n"), std::string::npos) << dry.out;
  }

  std::vector<testing_support::ProgramResult> runs(2);
  std::vector<std::thread> started;
  for (auto& run : runs) started.emplace_back([&] { run = run_program({program(), "tier", t, "--delete-original"}); });
  for (auto& thread : started) thread.join();
  int completed = 0;
  for (const auto& run : runs) {
    if (run.status == 0) ++completed;
    else EXPECT_NE(run.err.find("another delta_qel run is working on this table"), std::string::npos) << run.err;
  }
  EXPECT_GE(completed, 1);
  EXPECT_EQ(audit(ledger_path(t)), "2\n");
  EXPECT_FALSE(fs::exists(t + "/p0.parquet"));
  EXPECT_FALSE(fs::exists(t + "/p1.parquet"));
}

// A rehydrated file carries the Arrow schema: pyarrow reads it back with the
// names and types it read from the tiered file (large_string included).
TEST(DeltaTiering, RehydratedFilesKeepEveryTypeTheSidecarNames) {
  ScratchDir dir;
  const std::string t = dir.path() + "/table";
  commit(t, 0, add("types.parquet"));
  testing_support::write_parquet(*testing_support::every_sidecar_type_table(), t + "/types.parquet");
  const auto source = read_table(t + "/types.parquet");
  const std::string source_types = testing_support::pyarrow_schema_lines(t + "/types.parquet");
  ASSERT_NE(source_types.find("large_string: large_string\n"), std::string::npos) << source_types;
  TierOptions options;
  options.delete_original = true;
  options.log = [](const std::string&) {};
  ASSERT_EQ(tier_table(t, options).size(), 1u);
  ASSERT_FALSE(fs::exists(t + "/types.parquet"));
  ASSERT_EQ(rehydrate(t, options.log), 1);
  EXPECT_EQ(testing_support::pyarrow_schema_lines(t + "/types.parquet"), source_types);
  EXPECT_TRUE(same_table_values(*read_table(t + "/types.parquet"), *source));
}

TEST(DeltaTiering, SkipsMissingAndOutsideFilesAndNeverTouchesOutside) {
  ScratchDir dir;
  const std::string t = dir.path() + "/table";
  commit(t, 0, add("present.parquet") + add("gone.parquet") + add("../x.parquet") + add(dir.path() + "/abs.parquet"));
  testing_support::write_parquet(*sample_table(10, 3), t + "/present.parquet");
  testing_support::write_parquet(*sample_table(10, 4), dir.path() + "/x.parquet");
  testing_support::write_parquet(*sample_table(10, 5), dir.path() + "/abs.parquet");

  auto list = run_program({program(), "list", t});
  EXPECT_EQ(list.out, "[pq ] " + t + "/present.parquet\n[pq ] " + t + "/gone.parquet\n[pq ] " + dir.path() +
                          "/x.parquet\n[pq ] " + dir.path() + "/abs.parquet\n");
  TierOptions options;
  options.delete_original = true;
  std::vector<std::string> lines;
  options.log = [&](const std::string& l) { lines.push_back(l); };
  const auto records = tier_table(t, options);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(lines[0], "  !! active file missing entirely: " + t + "/gone.parquet");
  EXPECT_EQ(lines[1], "  skip (outside table folder): " + dir.path() + "/x.parquet");
  EXPECT_EQ(lines[2], "  skip (outside table folder): " + dir.path() + "/abs.parquet");
  EXPECT_EQ(lines[3].rfind("  tiered present.parquet: ", 0), 0u) << lines[3];
  EXPECT_TRUE(fs::exists(dir.path() + "/x.parquet"));
  EXPECT_FALSE(fs::exists(dir.path() + "/x.parquet.qel"));
  EXPECT_TRUE(fs::exists(dir.path() + "/abs.parquet"));

  // Rehydration never writes outside either, even where a container lies.
  fs::copy_file(t + "/present.parquet.qel", dir.path() + "/x.parquet.qel");
  fs::remove(dir.path() + "/x.parquet");
  lines.clear();
  EXPECT_EQ(rehydrate(t, options.log), 1);
  EXPECT_FALSE(fs::exists(dir.path() + "/x.parquet"));
  EXPECT_EQ(lines[1], "  skip (outside table folder): " + dir.path() + "/x.parquet");
}

// A FIFO is never opened, which would wait for a writer: as an active data
// file it is noted and left, as a commit of the log it is an error at once.
TEST(DeltaTiering, AFifoInTheTableIsNeverOpened) {
  ScratchDir dir;
  const std::string t = dir.path() + "/table";
  commit(t, 0, add("present.parquet") + add("fifo.parquet"));
  testing_support::write_parquet(*sample_table(10, 3), t + "/present.parquet");
  ASSERT_EQ(::mkfifo((t + "/fifo.parquet").c_str(), 0600), 0);
  const auto tier = run_program({program(), "tier", t});
  EXPECT_EQ(tier.status, 0) << tier.err;
  EXPECT_NE(tier.out.find("  !! not a regular file, not tiering: " + t + "/fifo.parquet\n"), std::string::npos)
      << tier.out;
  EXPECT_NE(tier.out.find("  tiered present.parquet: "), std::string::npos) << tier.out;
  EXPECT_FALSE(fs::exists(t + "/fifo.parquet.qel"));

  ASSERT_EQ(::mkfifo((t + "/_delta_log/00000000000000000001.json").c_str(), 0600), 0);
  for (const char* command : {"tier", "list"}) {
    const auto refused = run_program({program(), command, t});
    EXPECT_EQ(refused.status, 1) << command;
    EXPECT_NE(refused.err.find("not a regular file: '" + t + "/_delta_log/00000000000000000001.json'"),
              std::string::npos)
        << command << ": " << refused.err;
  }
}

TEST(DeltaTiering, AFailedFileStillRecordsEarlierOnesAndLeavesNoUnverifiedContainer) {
  ScratchDir dir;
  const std::string t = dir.path() + "/table";
  commit(t, 0, add("good.parquet") + add("bad.parquet") + add("later.parquet"));
  testing_support::write_parquet(*sample_table(20, 6), t + "/good.parquet");
  std::ofstream(t + "/bad.parquet") << "this is not a parquet file";
  testing_support::write_parquet(*sample_table(20, 7), t + "/later.parquet");
  TierOptions options;
  options.delete_original = true;
  options.log = [](const std::string&) {};
  EXPECT_THROW(tier_table(t, options), Error);
  EXPECT_EQ(audit(ledger_path(t)), "1\n");
  EXPECT_FALSE(fs::exists(t + "/good.parquet"));
  EXPECT_FALSE(fs::exists(t + "/bad.parquet.qel"));
  EXPECT_FALSE(fs::exists(t + "/bad.parquet.qel.schema.json"));
  EXPECT_FALSE(fs::exists(t + "/later.parquet.qel"));
}

// Which file is at `path` and its bytes, or that none is there.
std::string file_state(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  return std::to_string(st.st_ino) + ":" + slurp_file(path);
}

// A container found in the table and read back where memory runs out (the
// 64 MiB dictionary of its xz streams cannot be had) is judged neither way:
// the run ends with the machine's reason, no line says that it does not
// match, does not read back or is converted again, nothing is recorded, and
// the container, its sidecar and its data file stay as they were.
TEST(DeltaTiering, MemoryThatRunsOutWhileAContainerIsReadBackIsNoVerdict) {
  // More than the run needs before the read-back, less than its decoding.
  constexpr std::uint64_t kRoom = 24ull << 20;
  struct Case {
    const char* what;
    bool data_file_gone;
  };
  const Case cases[] = {
      {"a container the ledger lacks beside its data file", false},
      {"a container whose data file went before its record was stored", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string t = dir.path() + "/table";
    const std::string data_file = t + "/p0.parquet";
    commit(t, 0, add("p0.parquet"));
    testing_support::write_parquet(*sample_table(30, 1), data_file);
    to_qel(data_file, data_file + ".qel");
    if (c.data_file_gone) fs::remove(data_file);
    const std::vector<std::string> files = {data_file, data_file + ".qel", data_file + ".qel.schema.json"};
    std::vector<std::string> before;
    for (const std::string& file : files) before.push_back(file_state(file));
    TierOptions options;
    options.delete_original = true;
    std::cout.flush();  // nothing of this process's own in the child's printout
    const bool ran_out = testing_support::passes_in_capped_child(
        [&] {
          const testing_support::RedirectedDescriptor printed(1, dir.file("printed.txt"), O_WRONLY | O_TRUNC);
          try {
            tier_table(t, options);
          } catch (const OutOfMemory& e) {
            std::cout << "(ran out: " << e.what() << ")" << std::endl;
            return true;
          }
          return false;
        },
        kRoom);
    const std::string printed = slurp_file(dir.file("printed.txt"));
    EXPECT_TRUE(ran_out) << printed;
    for (const char* verdict :
         {"VERIFY FAILED", "does not match", "does not read back", "does not hold", "recorded", "tiered p0"})
      EXPECT_EQ(printed.find(verdict), std::string::npos) << printed;
    for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(file_state(files[i]), before[i]) << files[i];
    EXPECT_TRUE(recorded_tierings(t).empty());
  }
}

TEST(DeltaTiering, ZoneTimestampsTierAndRehydrateValueExact) {
  // Delta's ordinary timestamp is timestamp[us, tz=UTC]; other units and
  // zones too. pyarrow writes the data files and checks what comes back.
  ScratchDir dir;
  const std::string t = dir.path() + "/table";
  commit(t, 0, add("utc.parquet") + add("zones.parquet"));
  const std::string tables =
      "import sys, datetime as dt, pyarrow as pa, pyarrow.parquet as pq\n"
      "def col(unit, tz):\n"
      "    return pa.array([0, 1719835200123456789 // {'s': 10**9, 'ms': 10**6, 'us': 10**3, 'ns': 1}[unit], -1, None],\n"
      "                    pa.timestamp(unit, tz))\n"
      "utc = pa.table({'id': pa.array([1, 2, 3, 4], pa.int64()), 'at': col('us', 'UTC')})\n"
      "zones = pa.table({'ms_ny': col('ms', 'America/New_York'), 'ns_kathmandu': col('ns', 'Asia/Kathmandu'),\n"
      "                  'us_offset': col('us', '-03:30'), 'ms_paris': col('ms', 'Europe/Paris')})\n";
  auto wrote = run_program({"/usr/bin/env", "python3", "-c",
                            tables + "pq.write_table(utc, sys.argv[1] + '/utc.parquet')\n"
                                     "pq.write_table(zones, sys.argv[1] + '/zones.parquet')\n",
                            t});
  ASSERT_EQ(wrote.status, 0) << wrote.err;

  auto tier = run_program({program(), "tier", t, "--delete-original"});
  ASSERT_EQ(tier.status, 0) << tier.err;
  EXPECT_NE(tier.out.find("== tiered 2 data file(s);"), std::string::npos) << tier.out;
  EXPECT_FALSE(fs::exists(t + "/utc.parquet"));
  EXPECT_NE(slurp_file(t + "/utc.parquet.qel.schema.json").find(R"({"name": "at", "type": "timestamp[us, tz=UTC]"})"),
            std::string::npos);
  EXPECT_EQ(audit(ledger_path(t)), "2\n");

  ASSERT_EQ(run_program({program(), "rehydrate", t}).status, 0);
  auto check = run_program({"/usr/bin/env", "python3", "-c",
                            tables + "for name, want in (('utc', utc), ('zones', zones)):\n"
                                     "    got = pq.read_table(sys.argv[1] + '/' + name + '.parquet')\n"
                                     "    print(name, got.schema.equals(want.schema), got.equals(want))\n",
                            t});
  EXPECT_EQ(check.out, "utc True True\nzones True True\n") << check.err;
}

// A table of three data files, and what the checks after a run need.
class DeltaAfterFailures : public ::testing::Test {
 public:
  void SetUp() override {
    commit(t, 0, add("p0.parquet") + add("p1.parquet") + add("p2.parquet"));
    for (int i = 0; i < 3; ++i) testing_support::write_parquet(*sample_table(30, i + 1), file(i));
    options.delete_original = true;
    options.log = [this](const std::string& l) { lines.push_back(l); };
  }
  std::string file(int i) const { return t + "/p" + std::to_string(i) + ".parquet"; }
  ino_t inode(const std::string& path) const {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // Every data file removed and recorded once in an intact chain, its
  // container holding its table.
  void expect_all_tiered_once(const std::string& when) {
    EXPECT_EQ(audit(ledger_path(t)), "3\n") << when;
    const auto recorded = recorded_tierings(t);
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(fs::exists(file(i))) << when << ": " << file(i);
      ASSERT_TRUE(recorded.count(file(i))) << when << ": " << file(i);
      EXPECT_TRUE(recorded.at(file(i)).original_deleted) << when;
      EXPECT_TRUE(same_table_values(*from_qel_table(file(i) + ".qel"), *sample_table(30, i + 1))) << when;
    }
  }
  void expect_no_removed_file_unrecorded(const std::string& when) {
    const auto recorded = recorded_tierings(t);
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(fs::exists(file(i)) || recorded.count(file(i))) << when << ": " << file(i);
  }

  ScratchDir dir;
  const std::string t = dir.path() + "/table";
  TierOptions options;
  std::vector<std::string> lines;
};

TEST_F(DeltaAfterFailures, WhatAKilledRunLeavesIsCompletedWithoutConvertingTwice) {
  // The states a run killed at some point leaves, each completed by the next run.
  struct State {
    const char* what;
    std::function<void(DeltaAfterFailures&)> make;
    bool left_by_earlier_versions = false;  // a removed file without its record
  };
  const auto records_of_p0_p1 = [](DeltaAfterFailures& f) {
    std::vector<tiering::Record> records;
    for (int i = 0; i < 2; ++i) {
      to_qel(f.file(i), f.file(i) + ".qel");
      tiering::Record r{{"path", f.file(i)}, {"qel_path", f.file(i) + ".qel"}, {"action", "tiered"},
                        {"parquet_bytes", fs::file_size(f.file(i))}, {"qel_bytes", fs::file_size(f.file(i) + ".qel")},
                        {"ratio", 1.0}, {"sha256_parquet", tiering::sha256_file(f.file(i))}, {"ts", 0},
                        {"original_deleted", true}};
      records.push_back(r);
    }
    return records;
  };
  const State states[] = {
      {"after converting p0 and p1", [](DeltaAfterFailures& f) {
         for (int i = 0; i < 2; ++i) to_qel(f.file(i), f.file(i) + ".qel");
       }},
      {"between p1's container and its sidecar", [](DeltaAfterFailures& f) {
         to_qel(f.file(0), f.file(0) + ".qel");
         to_qel(f.file(1), f.file(1) + ".qel");
         fs::remove(f.file(1) + ".qel.schema.json");
       }},
      {"after the ledger append", [&](DeltaAfterFailures& f) { append_ledger(f.t, records_of_p0_p1(f)); }},
      {"after removing p0", [&](DeltaAfterFailures& f) {
         append_ledger(f.t, records_of_p0_p1(f));
         fs::remove(f.file(0));
       }},
      {"after removing p0 unrecorded, as earlier versions could", [](DeltaAfterFailures& f) {
         to_qel(f.file(0), f.file(0) + ".qel");
         fs::remove(f.file(0));
       }, true},
  };
  for (const State& state : states) {
    SCOPED_TRACE(state.what);
    fs::remove_all(t);
    SetUp();
    state.make(*this);
    if (!state.left_by_earlier_versions) expect_no_removed_file_unrecorded("before the next run");
    const ino_t p0_container = inode(file(0) + ".qel");
    lines.clear();
    tier_table(t, options);
    expect_all_tiered_once("after the next run");
    if (p0_container) {
      EXPECT_EQ(inode(file(0) + ".qel"), p0_container) << "p0 converted again";
    }
    EXPECT_EQ(lines.back().rfind("== tiered ", 0), 0u);
    lines.clear();
    tier_table(t, options);
    EXPECT_EQ(audit(ledger_path(t)), "3\n");
    EXPECT_EQ(lines.back(), "== tiered 0 data file(s); reclaimed 0 bytes ==");
  }
}

TEST_F(DeltaAfterFailures, AnUnrecordedContainerOfOtherDataIsNeverReplaced) {
  // p1's container holds another table and no record names it (a ledger
  // lost, say): it may be the only copy of that table, so it stays, with or
  // without its sidecar, and p1 is not tiered. (A container of p1's own
  // table whose sidecar is missing is converted again: see above.)
  for (const bool with_sidecar : {true, false}) {
    SCOPED_TRACE(with_sidecar ? "with its sidecar" : "without its sidecar");
    fs::remove_all(t);
    SetUp();
    const std::string other = t + "/other.parquet";
    testing_support::write_parquet(*sample_table(30, 9), other);
    to_qel(other, file(1) + ".qel");
    fs::remove(other);
    if (!with_sidecar) fs::remove(file(1) + ".qel.schema.json");
    const std::string container = slurp_file(file(1) + ".qel");
    lines.clear();
    tier_table(t, options);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "  !! stored container does not hold this data file's table, not tiering: " + file(1)),
              lines.end());
    EXPECT_EQ(slurp_file(file(1) + ".qel"), container);
    EXPECT_EQ(fs::exists(file(1) + ".qel.schema.json"), with_sidecar);
    EXPECT_TRUE(fs::exists(file(1)));
    EXPECT_EQ(audit(ledger_path(t)), "2\n");
    EXPECT_FALSE(recorded_tierings(t).count(file(1)));
  }
}

TEST_F(DeltaAfterFailures, ALedgerThatCannotBeAppendedToKeepsEveryDataFile) {
  struct Fault {
    const char* what;
    std::function<void(const std::string& ledger)> make;
  };
  const Fault faults[] = {
      {"a folder in its place", [](const std::string& ledger) { fs::create_directories(ledger); }},
      {"a last line that is not JSON", [](const std::string& ledger) { std::ofstream(ledger) << "not json\n"; }},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.what);
    fs::remove_all(t);
    SetUp();
    fault.make(ledger_path(t));
    EXPECT_THROW(tier_table(t, options), Error);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(fs::exists(file(i))) << file(i);
    fs::remove_all(ledger_path(t));
    tier_table(t, options);
    expect_all_tiered_once("after the ledger was mended");
  }
}

// Whether some process waits for the flock of the file `inode` (a line
// "N: -> FLOCK ..." of /proc/locks naming it).
bool someone_waits_for_lock(ino_t inode) {
  std::ifstream locks("/proc/locks");
  const std::string named = ":" + std::to_string(inode) + " ";
  for (std::string line; std::getline(locks, line);)
    if (line.find(" -> FLOCK ") != std::string::npos && line.find(named) != std::string::npos) return true;
  return false;
}

// A data file replaced (renamed over by another program) after the run
// checked it, before it could be removed: the file put there stays, the
// container this run made for the replaced one goes, and the ledger does
// not say the data file went, whether the change came while the run went
// on with other files, while it stored its records, or to a file whose
// removal an earlier run recorded. A later run tiers the new version.
TEST_F(DeltaAfterFailures, ADataFileReplacedBeforeItsRemovalStaysAndTheLedgerSaysSo) {
  enum When { while_other_files_are_tiered, while_the_records_are_stored };
  struct Case {
    const char* what;
    When when;
    bool recorded_earlier;     // an earlier run recorded p0, saying it goes, and stored its container
    const char* ledger_lines;  // after the run: its records, an earlier one, one saying p0 stayed
  };
  const Case cases[] = {
      {"while the run tiers the other files", while_other_files_are_tiered, false, "2\n"},
      {"while the run stores its records", while_the_records_are_stored, false, "4\n"},
      {"after an earlier run recorded that it goes", while_other_files_are_tiered, true, "4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool landed = false;
    for (int attempt = 0; attempt < 20 && !landed; ++attempt) {
      fs::remove_all(t);
      SetUp();
      if (c.recorded_earlier) {
        to_qel(file(0), file(0) + ".qel");
        append_ledger(t, {tiering::Record{{"path", file(0)},
                                          {"qel_path", file(0) + ".qel"},
                                          {"action", "tiered"},
                                          {"parquet_bytes", fs::file_size(file(0))},
                                          {"qel_bytes", fs::file_size(file(0) + ".qel")},
                                          {"ratio", 1.0},
                                          {"sha256_parquet", tiering::sha256_file(file(0))},
                                          {"ts", 0},
                                          {"original_deleted", true}}});
      }
      const std::string container = c.recorded_earlier ? slurp_file(file(0) + ".qel") : "";
      // The new version beside it, under a name the table does not use.
      const std::string next = t + "/next.parquet";
      testing_support::write_parquet(*sample_table(40, 5), next);
      const std::string next_bytes = slurp_file(next);
      int landed_error = -1;
      // Fails (ENOENT) once the run has removed p0.
      const auto replace_p0 = [&] {
        landed_error = ::renameat2(AT_FDCWD, next.c_str(), AT_FDCWD, file(0).c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
      };
      lines.clear();
      if (c.when == while_other_files_are_tiered) {
        // p0's removal waits for the run's end: p1's container comes first.
        testing_support::FileEventAction at_p1(t, IN_CREATE | IN_MOVED_TO, "p1.parquet.qel.schema.json", replace_p0);
        tier_table(t, options);
        ASSERT_TRUE(at_p1.finish()) << "p1 was never tiered";
      } else {
        // The records are stored under the ledger's lock: held here, the run
        // waits for it with every file checked, before it removes any.
        const std::string ledger = ledger_path(t);
        std::ofstream{ledger};
        const int held = ::open(ledger.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0) << std::strerror(errno);
        ASSERT_EQ(::flock(held, LOCK_EX), 0) << std::strerror(errno);
        struct stat st {};
        ASSERT_EQ(::fstat(held, &st), 0);
        std::atomic<bool> ended{false};
        testing_support::TestThread run(
            [&] {
              struct Ended {
                std::atomic<bool>& flag;
                ~Ended() { flag = true; }
              } ended_on_every_path{ended};
              tier_table(t, options);
            },
            [&] { ::close(held); });
        const auto limit = std::chrono::steady_clock::now() + testing_support::kGenerousWait;
        while (!ended && !someone_waits_for_lock(st.st_ino) && std::chrono::steady_clock::now() < limit)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!ended) replace_p0();
        ::close(held);
        run.join();
      }
      if (landed_error == ENOENT) continue;  // the run had removed p0 already: try again
      ASSERT_EQ(landed_error, 0) << std::strerror(landed_error);
      landed = true;

      EXPECT_TRUE(fs::exists(file(0)) && slurp_file(file(0)) == next_bytes)
          << (fs::exists(file(0)) ? "another file at p0" : "p0 removed");
      EXPECT_NE(
          std::find(lines.begin(), lines.end(),
                    "  !! changed before it could be removed, kept: " + file(0) + " (it was replaced by another file)"),
          lines.end());
      const auto recorded = recorded_tierings(t);
      EXPECT_FALSE(recorded.count(file(0)) && recorded.at(file(0)).original_deleted);
      if (c.recorded_earlier) {
        EXPECT_EQ(slurp_file(file(0) + ".qel"), container);  // an earlier run's: kept
      } else {
        EXPECT_FALSE(fs::exists(file(0) + ".qel"));
        EXPECT_FALSE(fs::exists(file(0) + ".qel.schema.json"));
      }
      for (int i = 1; i < 3; ++i) {
        EXPECT_FALSE(fs::exists(file(i))) << file(i);
        EXPECT_TRUE(recorded.count(file(i)) && recorded.at(file(i)).original_deleted) << file(i);
      }
      EXPECT_EQ(audit(ledger_path(t)), c.ledger_lines);
      if (c.recorded_earlier) continue;

      lines.clear();
      tier_table(t, options);
      EXPECT_FALSE(fs::exists(file(0)));
      EXPECT_TRUE(same_table_values(*from_qel_table(file(0) + ".qel"), *sample_table(40, 5)));
      EXPECT_TRUE(recorded_tierings(t).at(file(0)).original_deleted);
    }
    EXPECT_TRUE(landed) << "p0 was never replaced before the run removed it";
  }
}

// A data file goes on the strength of its container: one replaced after it
// was checked, before the data file's removal, keeps the data file, and the
// file put there is not this run's to remove.
TEST_F(DeltaAfterFailures, ADataFileWhoseContainerIsReplacedBeforeItsRemovalStays) {
  bool landed = false;
  for (int attempt = 0; attempt < 20 && !landed; ++attempt) {
    fs::remove_all(t);
    SetUp();
    const std::string p0_bytes = slurp_file(file(0));
    const std::string other = t + "/other.qel", container = file(0) + ".qel";
    testing_support::write_file_checked(other, "another program's file");
    int landed_error = -1;
    // p0's removal waits for the run's end: p1's container comes first.
    testing_support::FileEventAction at_p1(t, IN_CREATE | IN_MOVED_TO, "p1.parquet.qel.schema.json", [&] {
      landed_error =
          ::renameat2(AT_FDCWD, other.c_str(), AT_FDCWD, container.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
    });
    lines.clear();
    tier_table(t, options);
    ASSERT_TRUE(at_p1.finish()) << "p1 was never tiered";
    if (landed_error == ENOENT) continue;  // p0's container was not made yet or gone: try again
    ASSERT_EQ(landed_error, 0) << std::strerror(landed_error);
    landed = true;
    EXPECT_TRUE(fs::exists(file(0)) && slurp_file(file(0)) == p0_bytes) << "p0 removed or changed";
    EXPECT_EQ(slurp_file(container), "another program's file");
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [&](const std::string& line) {
                             return line.rfind("  !! changed before it could be removed, kept: " + file(0) +
                                                   " (it lost its container",
                                               0) == 0;
                           }),
              lines.end());
    const auto recorded = recorded_tierings(t);
    EXPECT_FALSE(recorded.count(file(0)) && recorded.at(file(0)).original_deleted);
    for (int i = 1; i < 3; ++i) EXPECT_FALSE(fs::exists(file(i))) << file(i);
  }
  EXPECT_TRUE(landed) << "p0's container was never replaced before the run removed p0";
}

// rehydrate puts a data file back only where its name is still free: a
// file another program put there meanwhile is never replaced.
TEST(DeltaTiering, RehydrateNeverReplacesAFilePutAtTheNameMeanwhile) {
  ScratchDir dir;
  const std::string t = dir.path() + "/table";
  commit(t, 0, add("p.parquet"));
  testing_support::write_parquet(*sample_table(20, 8), t + "/p.parquet");
  TierOptions options;
  options.delete_original = true;
  std::vector<std::string> lines;
  options.log = [&](const std::string& line) { lines.push_back(line); };
  tier_table(t, options);
  ASSERT_FALSE(fs::exists(t + "/p.parquet"));
  const ParquetWriter put_meanwhile = [&](const arrow::Table& table, const std::string& path) {
    write_parquet_file(table, path);
    testing_support::write_file_checked(t + "/p.parquet", "another program's file");
  };
  lines.clear();
  EXPECT_EQ(rehydrate(t, options.log, {}, put_meanwhile), 0);
  EXPECT_TRUE(slurp_file(t + "/p.parquet") == "another program's file") << "replaced by the rehydrated file";
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "  !! a file took its name meanwhile, not rehydrated: " + t + "/p.parquet"),
      lines.end());
  for (const auto& e : fs::directory_iterator(t))
    EXPECT_EQ(e.path().filename().string().find("~qeltmp"), std::string::npos) << e.path();
}

TEST(DeltaTiering, AFailingParquetWriteLeavesNothingUnderTheFinalName) {
  ScratchDir dir;
  const std::string t = dir.path() + "/table";
  commit(t, 0, add("p.parquet"));
  testing_support::write_parquet(*sample_table(20, 8), t + "/p.parquet");
  TierOptions options;
  options.delete_original = true;
  options.log = [](const std::string&) {};
  tier_table(t, options);
  const ParquetWriter failing = [](const arrow::Table&, const std::string& path) {
    std::ofstream(path) << "PAR1 half";
    throw OSError("No space left on device");
  };
  EXPECT_THROW(rehydrate(t, options.log, {}, failing), OSError);
  EXPECT_FALSE(fs::exists(t + "/p.parquet"));
  for (const auto& e : fs::directory_iterator(t))
    EXPECT_EQ(e.path().filename().string().find(".partial"), std::string::npos) << e.path();
  EXPECT_EQ(rehydrate(t, options.log), 1);
  EXPECT_TRUE(same_table_values(*read_table(t + "/p.parquet"), *sample_table(20, 8)));
}

TEST(DeltaCommandLine, UsageAndStatuses) {
  ScratchDir dir;
  auto none = run_program({program()});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("cmd"), std::string::npos);
  auto nodelta = run_program({program(), "list", dir.path() + "/nodelta"});
  EXPECT_EQ(nodelta.status, 1);
  EXPECT_NE(nodelta.err.find("not a Delta table (no _delta_log): " + dir.path() + "/nodelta"), std::string::npos);
  for (std::vector<std::string> bad : {std::vector<std::string>{"rehydrate", "--dry-run", "t"},
                                       {"tier", "t", "--row-group", "x"},
                                       {"tier"},
                                       {"shrink", "t"}}) {
    bad.insert(bad.begin(), program());
    EXPECT_EQ(run_program(bad).status, 2) << bad[1];
  }
  EXPECT_EQ(run_program({program(), "--help"}).status, 0);
  EXPECT_EQ(run_program({program(), "tier", "--help"}).status, 0);
  fs::create_directories(dir.path() + "/empty/_delta_log");
  auto empty = run_program({program(), "list", dir.path() + "/empty"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "");
}

}  // namespace
}  // namespace qel::delta
