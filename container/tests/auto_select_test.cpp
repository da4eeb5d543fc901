// Automatic codec choice: single-codec families, the query policy, the
// bake-off and its margin (through injected trial sizes), the head slice,
// and that no slice file outlives a call, also on failure or SIGINT.
#include "container/auto_select.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/scratch_files.h"
#include "container/backends.h"
#include "tests/support/open_files.h"
#include "tests/support/scratch_dir.h"

namespace qel {
namespace {

std::string repeat(const std::string& s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

const std::string kCsv = "id,name,score\n" + repeat("1,alpha,0.5\n2,beta,0.25\n3,gamma,0.125\n", 40);
const std::string kNdjson = repeat("{\"id\": 1, \"msg\": \"hello\"}\n{\"id\": 2, \"msg\": \"world\"}\n", 30);
const std::string kLog = repeat("Jan  1 00:00:01 host cron[12]: job started\n", 20);
const std::string kSshLog = kLog + "Jan  1 00:00:02 host sshd[77]: Accepted publickey for root\n";

// Each test gets its own TMPDIR so that any slice file left behind shows.
class AutoSelect : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmpdir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

  std::string write(const std::string& name, const std::string& bytes) { return inputs_.write(name, bytes); }
  bool no_leftovers() const { return tmpdir_.entry_count() == 0; }

  testing_support::ScratchDir inputs_, tmpdir_;
  std::optional<std::string> old_tmpdir_;
};

struct Call {
  std::string domain;
  std::optional<std::string> delimiter;
};

// Trial sizes from a table by codec name (absent = the trial failed); records
// every call (trials may run side by side, in any order) and checks that the
// slice it is handed exists and is ours.
TrialSizeFn sizes_from(std::map<std::string, std::optional<std::uint64_t>> sizes, std::vector<Call>* calls) {
  auto guard = std::make_shared<std::mutex>();
  return [sizes, calls, guard](const std::string& domain, const std::string& path,
                               const std::optional<std::string>& delimiter) -> std::optional<std::uint64_t> {
    {
      std::lock_guard<std::mutex> lock(*guard);
      calls->push_back({domain, delimiter});
    }
    // The slice is in the temporary folder, where nothing names it.
    EXPECT_TRUE(path_exists(path)) << path;
    EXPECT_EQ(testing_support::open_files_in(temporary_folder()).size(), 1u) << path;
    EXPECT_TRUE(std::filesystem::is_empty(temporary_folder())) << path;
    auto it = sizes.find(domain);
    return it == sizes.end() ? std::nullopt : it->second;
  };
}

TEST_F(AutoSelect, ChoosesWithoutTrial) {
  struct Case { const char* name; std::string bytes; std::string policy; CodecChoice want; };
  const Case cases[] = {
      {"vcf", "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\n", "size", {"vcf", std::nullopt}},
      {"json document", "{\"a\": [1, 2]}\n", "size", {"jsondoc", std::nullopt}},
      {"dicom", std::string(128, '\0') + "DICM" + "rest", "size", {"dicom", std::nullopt}},
      {"numpy", std::string("\x93NUMPY\x01\x00", 8), "size", {"embed", std::nullopt}},
      {"csv under query", kCsv, "query", {"qcolumnar", ","}},
      {"semicolons under query", repeat("a;b;c\n", 4), "query", {"qcolumnar", ";"}},
      {"log without sshd", kLog, "size", {"log", std::nullopt}},
      {"log without sshd under query", kLog, "query", {"log", std::nullopt}},
      {"empty file", "", "size", {"log", std::nullopt}},
  };
  for (const auto& c : cases) {
    std::vector<Call> calls;
    EXPECT_EQ(auto_select(write("f", c.bytes), c.policy, sizes_from({}, &calls)), c.want) << c.name;
    EXPECT_TRUE(calls.empty()) << c.name;
    EXPECT_TRUE(no_leftovers()) << c.name;
  }
}

TEST_F(AutoSelect, BakeOffAndQueryableMargin) {
  using Sizes = std::map<std::string, std::optional<std::uint64_t>>;
  struct Case { const char* name; std::string bytes; std::string policy; Sizes sizes; CodecChoice want; };
  const Case cases[] = {
      {"qcolumnar 9% larger", kCsv, "size", {{"columnar", 1000}, {"qcolumnar", 1090}}, {"qcolumnar", ","}},
      {"qcolumnar exactly 10% larger", kCsv, "size", {{"columnar", 1000}, {"qcolumnar", 1100}}, {"qcolumnar", ","}},
      {"qcolumnar 10.1% larger", kCsv, "size", {{"columnar", 1000}, {"qcolumnar", 1101}}, {"columnar", ","}},
      {"qcolumnar smaller", kCsv, "size", {{"columnar", 900}, {"qcolumnar", 800}}, {"qcolumnar", ","}},
      {"qcolumnar fails", kCsv, "size", {{"columnar", 1000}}, {"columnar", ","}},
      {"columnar fails", kCsv, "size", {{"qcolumnar", 5000}}, {"qcolumnar", ","}},
      {"table, every trial fails", kCsv, "size", {}, {"columnar", ","}},
      {"ndjson, smaller wins", kNdjson, "size", {{"json", 700}, {"jsondoc", 650}}, {"jsondoc", std::nullopt}},
      {"ndjson, tie to json", kNdjson, "size", {{"json", 650}, {"jsondoc", 650}}, {"json", std::nullopt}},
      {"ndjson under query is sized", kNdjson, "query", {{"json", 600}, {"jsondoc", 650}}, {"json", std::nullopt}},
      {"ndjson, every trial fails", kNdjson, "size", {}, {"json", std::nullopt}},
      {"ssh smaller", kSshLog, "size", {{"log", 500}, {"ssh", 400}}, {"ssh", std::nullopt}},
      {"ssh tie to log", kSshLog, "size", {{"log", 400}, {"ssh", 400}}, {"log", std::nullopt}},
      {"log, every trial fails", kSshLog, "size", {}, {"log", std::nullopt}},
  };
  for (const auto& c : cases) {
    std::vector<Call> calls;
    EXPECT_EQ(auto_select(write("f", c.bytes), c.policy, sizes_from(c.sizes, &calls)), c.want) << c.name;
    EXPECT_EQ(calls.size(), 2u) << c.name;
    EXPECT_TRUE(no_leftovers()) << c.name;
  }

  // Every candidate is tried, a table's with its delimiter.
  std::vector<Call> calls;
  auto_select(write("t", repeat("a\tb\tc\n", 5)), "size", sizes_from({}, &calls));
  ASSERT_EQ(calls.size(), 2u);
  std::sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) { return a.domain < b.domain; });
  EXPECT_EQ(calls[0].domain, "columnar");
  EXPECT_EQ(calls[1].domain, "qcolumnar");
  EXPECT_EQ(calls[0].delimiter, std::optional<std::string>("\t"));
  EXPECT_EQ(calls[1].delimiter, std::optional<std::string>("\t"));
}

TEST_F(AutoSelect, HeadSlice) {
  struct Case { const char* name; std::string bytes; std::size_t cap; std::string want; };
  const Case cases[] = {
      {"shorter than the cap: whole", "abc\ndef\n", 10, "abc\ndef\n"},
      {"exactly the cap: whole", "abc\ndef\n", 8, "abc\ndef\n"},
      {"cut before the last newline", "abc\ndef\nghi\n", 10, "abc\ndef"},
      {"newline only at 0: the cap", "\nabcdefghijkl", 5, "\nabcd"},
      {"no newline: the cap", "abcdefghijkl", 5, "abcde"},
      {"newline just past the cap", "abcde\nfg", 5, "abcde"},
  };
  for (const auto& c : cases) {
    std::string path;
    {
      auto slice = _newline_slice_to_tmp(write("f", c.bytes), c.cap);
      path = slice->path();
      EXPECT_EQ(read_file(path), c.want) << c.name;
      // In TMPDIR, without a name there.
      const std::vector<std::string> held = testing_support::open_files_in(tmpdir_.path());
      ASSERT_EQ(held.size(), 1u) << c.name;
      EXPECT_TRUE(testing_support::has_no_name(held[0])) << held[0];
      EXPECT_TRUE(no_leftovers()) << c.name;
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    }
    EXPECT_EQ(testing_support::open_files_in(tmpdir_.path()), std::vector<std::string>{}) << c.name;
  }

  // 5 MiB whose only newline in the first 4 MiB is at position 0.
  std::string big(5 * 1048576, 'x');
  big[0] = '\n';
  big[AUTO_SLICE + 10] = '\n';
  auto slice = _newline_slice_to_tmp(write("big", big), AUTO_SLICE);
  EXPECT_EQ(file_size(slice->path()), AUTO_SLICE);

  EXPECT_THROW(_newline_slice_to_tmp(inputs_.file("missing"), 10), OSError);
}

TEST_F(AutoSelect, FailuresLeaveNoSlice) {
  const auto csv = write("t.csv", kCsv);
  auto throwing = [](auto error) {
    return [error](const std::string&, const std::string&, const std::optional<std::string>&)
               -> std::optional<std::uint64_t> { throw error; };
  };
  EXPECT_THROW(auto_select(csv, "size", throwing(Interrupted{SIGINT})), Interrupted);
  EXPECT_TRUE(no_leftovers());
  EXPECT_THROW(auto_select(csv, "size", throwing(ExitRequest{2})), ExitRequest);
  EXPECT_TRUE(no_leftovers());
  EXPECT_THROW(auto_select(inputs_.file("missing"), "size"), OSError);
  EXPECT_TRUE(no_leftovers());

  // An unwritable temporary folder fails the slice, and nothing is left.
  ::setenv("TMPDIR", inputs_.file("no-such-dir").c_str(), 1);
  EXPECT_THROW(auto_select(csv, "size", throwing(ExitRequest{2})), OSError);
}

TEST_F(AutoSelect, SigintDuringTrialLeavesNoSlice) {
  const auto csv = write("t.csv", kCsv);
  auto interrupt = [](const std::string&, const std::string&, const std::optional<std::string>&)
      -> std::optional<std::uint64_t> {
    // As from a terminal: to the process, whichever thread runs the trial.
    ::kill(::getpid(), SIGINT);
    return std::nullopt;
  };
  EXPECT_EXIT(auto_select(csv, "size", interrupt), ::testing::KilledBySignal(SIGINT), "");
  EXPECT_TRUE(no_leftovers());
}

TEST(TrialOrAbsent, SwallowsAllButInterruptAndExit) {
  EXPECT_EQ(trial_or_absent([] { return std::uint64_t{42}; }), std::optional<std::uint64_t>(42));
  EXPECT_EQ(trial_or_absent([]() -> std::uint64_t { throw QELError("bad input"); }), std::nullopt);
  EXPECT_EQ(trial_or_absent([]() -> std::uint64_t { throw ModuleLoadFailure("no module"); }), std::nullopt);
  EXPECT_EQ(trial_or_absent([]() -> std::uint64_t { throw std::bad_alloc(); }), std::nullopt);
  EXPECT_EQ(trial_or_absent([]() -> std::uint64_t { throw 7; }), std::nullopt);
  EXPECT_THROW(trial_or_absent([]() -> std::uint64_t { throw Interrupted{SIGTERM}; }), Interrupted);
  EXPECT_THROW(trial_or_absent([]() -> std::uint64_t { throw ExitRequest{3}; }), ExitRequest);
}

TEST_F(AutoSelect, RealTrialSizes) {
  const auto log = write("a.log", kLog);
  EXPECT_EQ(_trial_size("no-such-codec", log, std::nullopt), std::nullopt);
  EXPECT_EQ(_trial_size("log", inputs_.file("missing"), std::nullopt), std::nullopt);

  // Literal sizes, read off `qel compress <codec> <file> --preset 6` (the
  // written file less its 36-byte trailer). On inputs this small the raw
  // container wins for every codec, and a trial is never larger than it.
  EXPECT_EQ(_trial_size("log", log, std::nullopt), 126u);

  // End to end with the real codecs: equal sizes go to the queryable codec
  // (within the margin), and a query preference picks it outright.
  const auto csv = write("t.csv", kCsv);
  EXPECT_EQ(_trial_size("columnar", csv, ","), 138u);
  EXPECT_EQ(_trial_size("qcolumnar", csv, ","), 138u);
  EXPECT_EQ(auto_select(csv), (CodecChoice{"qcolumnar", ","}));
  EXPECT_EQ(auto_select(csv, "query"), (CodecChoice{"qcolumnar", ","}));

  // NDJSON has no queryable candidate here: the trial picks json.
  const auto ndjson = write("l.ndjson", kNdjson);
  EXPECT_EQ(auto_select(ndjson, "query"), (CodecChoice{"json", std::nullopt}));
  EXPECT_TRUE(no_leftovers());
}

}  // namespace
}  // namespace qel
