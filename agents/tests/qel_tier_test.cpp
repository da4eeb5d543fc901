// The tiering agent against a local S3-compatible store: the ledger object,
// one object's tiering, scans and the program end to end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

#include "agents/download_check.h"
#include "agents/qel_tier.h"
#include "agents/tests/s3_test_store.h"
#include "common/printed_forms.h"
#include "container/compress.h"
#include "container/decompress.h"
#include "container/sha256.h"
#include "tests/support/killed_runs.h"
#include "tests/support/loopback_proxy.h"
#include "tests/support/open_files.h"
#include "tests/support/run_program.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_certificates.h"

namespace qel::tier {
namespace {

using testing_support::run_program;
using testing_support::S3TestStore;
using testing_support::ScratchDir;
using testing_support::slurp_file;

// Checks the ledger's chain the way an outside auditor would.
const char* CHECK_CHAIN =
    "import hashlib\n"
    "text = s3.get_object(Bucket=sys.argv[1], Key='.qel_tier_ledger.jsonl')['Body'].read().decode()\n"
    "prev = ''\n"
    "for line in text.splitlines():\n"
    "    r = json.loads(line)\n"
    "    chain = r.pop('chain')\n"
    "    prev = hashlib.sha256((prev + json.dumps(r, sort_keys=True)).encode()).hexdigest()\n"
    "    assert chain == prev, line\n"
    "print(len(text.splitlines()))\n";

// Full path of the built qel_tier program. Every test that runs the agent as a separate process
// starts it from here, so these tests need that binary to be built first.
std::string program() { return std::string(QEL_TEST_BINARY_DIR) + "/bin/qel_tier"; }

// A header line plus `rows` data lines. The name cycles through item0..item6 by i % 7 and the
// value is i * 3; for example, rows = 2 gives "id,name,value\n0,item0,0\n1,item1,3\n". Each row
// count yields different bytes and a different size, which later tests rely on to tell objects and
// versions apart.
std::string table_csv(int rows) {
  std::string csv = "id,name,value\n";
  for (int i = 0; i < rows; ++i) csv += std::to_string(i) + ",item" + std::to_string(i % 7) + "," + std::to_string(i * 3) + "\n";
  return csv;
}


// Runs the program twice on one bucket. The first run tiers the object, deletes it and writes one
// chained ledger line. The second run finds nothing to do.
TEST(QelTier, AcceptanceRunEndToEnd) {
  S3TestStore store;
  const std::string csv = table_csv(200);
  ScratchDir dir;
  store.boto3("s3.create_bucket(Bucket='lake')\ns3.put_object(Bucket='lake', Key='in/t.csv', Body=open('" +
              dir.write("t.csv", csv) + "', 'rb').read())\n");
  ::setenv("AWS_ACCESS_KEY_ID", "test", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "test", 1);
  // The same argv serves both runs. --older-than 0 lets the object pass the age test, and --now
  // fixes the scan's clock instead of leaving it to wall time.
  const std::vector<std::string> run = {program(), "--bucket", "lake", "--endpoint", store.endpoint(), "--once",
                                        "--older-than", "0", "--now", "4102444800", "--delete-original"};
  auto first = run_program(run);
  ASSERT_EQ(first.status, 0) << first.err;
  // Byte counts are matched as digits with thousands separators, and the ratio as a decimal
  // followed by "x".
  EXPECT_TRUE(std::regex_search(first.out, std::regex("\n?  tiered in/t\\.csv: [0-9,]+ -> [0-9,]+ \\([0-9.]+x\\)  "
                                                      "\\[original deleted\\]\n")))
      << first.out;
  // The pattern allows a negative figure, so the test does not depend on the container being
  // smaller than the original. The `$` makes the summary the last thing printed.
  EXPECT_TRUE(std::regex_search(first.out, std::regex("== tiered 1 object\\(s\\); reclaimed -?[0-9,]+ bytes ==\n$")))
      << first.out;

  // Fetches the container with boto3, a client independent of the agent, and decodes it. The
  // decoded bytes must equal the CSV that was uploaded.
  store.boto3("s3.download_file('lake', 'in/t.csv.qel', '" + dir.file("t.qel") + "')\n");
  decompress(dir.file("t.qel"), dir.file("t.back"));
  EXPECT_EQ(slurp_file(dir.file("t.back")), csv);
  // The prefix matches both in/t.csv and in/t.csv.qel. A count of one therefore means the original
  // is gone and only its container remains.
  EXPECT_EQ(store.boto3("print(s3.list_objects_v2(Bucket='lake', Prefix='in/t.csv')['KeyCount'])"), "1\n");
  // end='' stops print from adding a newline, so the regex below sees the ledger's own final LF
  // and nothing more.
  const std::string ledger = store.boto3("print(s3.get_object(Bucket='lake', Key='.qel_tier_ledger.jsonl')"
                                         "['Body'].read().decode(), end='')");
  // regex_match must cover the whole object: exactly one record, with its members in this order.
  // The ratio has one or two decimals, the sha256 and chain are 64 hex digits, and the etag is 32
  // hex digits.
  EXPECT_TRUE(std::regex_match(
      ledger,
      std::regex("\\{\"key\": \"in/t.csv\", \"qel_key\": \"in/t.csv.qel\", \"action\": \"tiered\", "
                 "\"orig_bytes\": [0-9]+, \"compressed_bytes\": [0-9]+, \"ratio\": [0-9]+\\.[0-9]{1,2}, "
                 "\"sha256\": \"[0-9a-f]{64}\", \"etag\": \"[0-9a-f]{32}\", \"codec\": \"qcolumnar\", \"ts\": [0-9]+, "
                 "\"original_deleted\": true, \"chain\": \"[0-9a-f]{64}\"\\}\n")))
      << ledger;
  // CHECK_CHAIN recomputes each chain as sha256(previous chain + the record without its chain,
  // dumped with sorted keys) and prints the line count. Output "1\n" means one line whose chain
  // checks out.
  EXPECT_EQ(store.boto3(std::string("sys.argv[1:] = ['lake']\n") + CHECK_CHAIN), "1\n");

  // The object is recorded already, so the rerun prints only a zero summary. This shows a repeated
  // scan is a no-op.
  auto second = run_program(run);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "== tiered 0 object(s); reclaimed 0 bytes ==\n");
}

// An https store behind a proxy that tunnels (CONNECT): every reply the run
// judges (status, ETag, length) is the store's own, so the object is tiered
// as it is over plain http.
TEST(QelTier, HttpsStoreThroughAProxy) {
  // The certificates are written into the scratch folder. The store serves with them, and the
  // proxy environment below names their authority.
  ScratchDir dir;
  const auto certificates = testing_support::make_test_certificates(dir.path());
  S3TestStore store(false, certificates);
  const std::string csv = table_csv(200);
  store.boto3("s3.create_bucket(Bucket='lake')\ns3.put_object(Bucket='lake', Key='in/t.csv', Body=open('" +
              dir.write("t.csv", csv) + "', 'rb').read())\n");
  // The test is pointless if the proxy did not start, so it stops here rather than reporting
  // confusing failures later.
  testing_support::LoopbackProxy proxy;
  ASSERT_TRUE(proxy.running());
  {
    // Both scoped environments apply only inside this block. The proxy settings and keys reach the
    // child run and are undone before the checks that follow.
    testing_support::ScopedEnvironment through(proxy.environment(certificates.authority));
    testing_support::ScopedEnvironment keys({{"AWS_ACCESS_KEY_ID", "test"}, {"AWS_SECRET_ACCESS_KEY", "test"}});
    auto run = run_program({program(), "--bucket", "lake", "--endpoint", store.endpoint(), "--once", "--older-than",
                            "0", "--now", "4102444800"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("== tiered 1 object(s);"), std::string::npos) << run.out;
  }
  // Every line the proxy logged must be a CONNECT to the store's loopback port. The store's
  // replies therefore travelled through the tunnel untouched.
  for (const std::string& line : proxy.requests())
    EXPECT_EQ(line, "CONNECT 127.0.0.1:" + std::to_string(store.port()) + " HTTP/1.1");
  // The loop above passes on an empty list. This check proves the run really went through the
  // proxy.
  EXPECT_FALSE(proxy.requests().empty());
  store.boto3("s3.download_file('lake', 'in/t.csv.qel', '" + dir.file("t.qel") + "')\n");
  decompress(dir.file("t.qel"), dir.file("t.back"));
  EXPECT_EQ(slurp_file(dir.file("t.back")), csv);
}

// Checks append_ledger directly: how a ledger is started, grown, normalized and refused.
TEST(QelTier, LedgerChainsOnFromTheStoredLastLine) {
  S3TestStore store;
  s3::Client s3 = store.client();
  s3.create_bucket("ledger");
  const tiering::Record a{{"key", "\xc3\xa9.csv"}, {"action", "tiered"}, {"ratio", 4.0}};
  const tiering::Record b{{"key", "b.csv"}, {"action", "tiered"}, {"ratio", 3.33}};

  // With no records, append_ledger sends no request, so the HEAD below still finds no ledger
  // object.
  append_ledger(s3, "ledger", {});  // no request at all: the ledger is still missing
  EXPECT_THROW(s3.head_object("ledger", std::string(LEDGER_KEY)), s3::S3Error);

  // Two records are appended in one call. Their text becomes the reference for the step-by-step
  // appends that follow.
  append_ledger(s3, "ledger", {a, b});
  const std::string both = s3.get_object("ledger", std::string(LEDGER_KEY));
  EXPECT_NE(both.find("{\"key\": \"\\u00e9.csv\", \"action\": \"tiered\", \"ratio\": 4.0, \"chain\": "),
            std::string::npos)
      << both;
  // After the ledger is deleted, appending a and b in two calls must give the same bytes as one
  // call with both. Each call chains on from the last stored line.
  s3.delete_object("ledger", std::string(LEDGER_KEY));
  append_ledger(s3, "ledger", {a});
  append_ledger(s3, "ledger", {b});
  EXPECT_EQ(s3.get_object("ledger", std::string(LEDGER_KEY)), both);
  // Two lines, and the chain verifies end to end when checked from outside.
  EXPECT_EQ(store.boto3(std::string("sys.argv[1:] = ['ledger']\n") + CHECK_CHAIN), "2\n");

  // Blank lines go, CR endings stay on old lines, a missing final LF is added.
  const std::size_t cut = both.find('\n');
  // `first` is the first line without its LF. `second` is the second line without its final LF:
  // for "L1\nL2\n" (size 6, cut 2), substr(3, 6 - 2 - 2) gives "L2".
  const std::string first = both.substr(0, cut), second = both.substr(cut + 1, both.size() - cut - 2);
  // Stores a ledger with a CRLF ending, a line holding only a space, an empty line, and a last
  // line with no LF.
  s3.put_object("ledger", std::string(LEDGER_KEY), first + "\r\n \n\n" + second);
  append_ledger(s3, "ledger", {a});
  const std::string grown = s3.get_object("ledger", std::string(LEDGER_KEY));
  // After one append, the first line keeps its CR, the blank lines are gone, and an LF follows the
  // old last line. The +3 counts "\r\n" and that "\n".
  EXPECT_EQ(grown.substr(0, first.size() + second.size() + 3), first + "\r\n" + second + "\n");
  // Three LFs: one each for the two old lines and one for the new record.
  EXPECT_EQ(std::count(grown.begin(), grown.end(), '\n'), 3);

  // A last line without a chain text fails before anything is written.
  for (const std::string& bad : {std::string("{\"chain\": 5}\n"), std::string("not json\n"),
                                std::string("\xff\n")}) {
    // Each bad last line has something wrong: a chain that is a number, text that is not JSON, or
    // a byte that is not UTF-8. Each must make the append throw before any write, leaving the
    // stored bytes as they were.
    s3.put_object("ledger", std::string(LEDGER_KEY), bad);
    EXPECT_THROW(append_ledger(s3, "ledger", {a}), Error);
    EXPECT_EQ(s3.get_object("ledger", std::string(LEDGER_KEY)), bad);
  }
  // A missing bucket is no missing ledger.
  EXPECT_THROW(append_ledger(s3, "no-such-bucket", {a}), s3::S3Error);
}

// Tiers keys with spaces, '+', UTF-8, and a ".." segment, and watches an original that changes
// between its download and its deletion.
TEST(QelTier, ScansOddKeysAndChangedOriginals) {
  S3TestStore store;
  s3::Client s3 = store.client();
  s3.create_bucket("odd");
  const std::string csv = table_csv(50);
  // Four keys with the same body. Only three of them are expected to be tiered; keep.csv.gz never
  // gets a container.
  for (const char* key : {"a b+c.csv", "\xc3\xa9/x.log", "a/../b", "keep.csv.gz"}) s3.put_object("odd", key, csv);

  Settings settings;
  settings.bucket = "odd";
  settings.older_than = "0";
  // An include list holding only a comma and blanks.
  settings.include = " , ";
  settings.now = 4102444800.0;
  std::vector<std::string> lines;
  const Log log = [&](const std::string& line) { lines.push_back(line); };

  // A dry run reports the three objects it would tier, but its summary counts none and it writes
  // no ledger.
  settings.dry_run = true;
  auto dry = run_once(s3, settings, log);
  EXPECT_EQ(dry.size(), 3u);
  EXPECT_EQ(lines.back(), "== tiered 0 object(s); reclaimed 0 bytes ==");
  EXPECT_THROW(s3.head_object("odd", std::string(LEDGER_KEY)), s3::S3Error);

  // The original of "a/../b" changes between download and delete: it stays.
  settings.dry_run = false;
  settings.delete_original = true;
  lines.clear();
  // The hook runs once per object during the scan. Its second call rewrites "a/../b", which is
  // second in scan order, after that object has been downloaded. The static counter lives only in
  // this lambda, which is used just once.
  auto recs = run_once(s3, settings, log, [&] {
    static int calls = 0;
    if (++calls == 2) s3.put_object("odd", "a/../b", csv + "more\n");
  });
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0]["key"], "a b+c.csv");
  EXPECT_EQ(recs[1]["key"], "a/../b");
  // The changed object is tiered but its record has no original_deleted member. Its new bytes stay
  // in the bucket.
  EXPECT_FALSE(recs[1].contains("original_deleted"));
  EXPECT_TRUE(recs[0]["original_deleted"].get<bool>());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "  original changed since download, not deleted: a/../b (a later scan tiers its new version)"),
            lines.end());
  EXPECT_EQ(s3.get_object("odd", "a/../b"), csv + "more\n");
  // Every tiered key, however odd, has a container under key + ".qel".
  for (const char* key : {"a b+c.csv.qel", "\xc3\xa9/x.log.qel", "a/../b.qel"})
    EXPECT_NO_THROW(s3.head_object("odd", key)) << key;
  EXPECT_THROW(s3.head_object("odd", "a b+c.csv"), s3::S3Error);
  // No container is made for keep.csv.gz.
  EXPECT_THROW(s3.head_object("odd", "keep.csv.gz.qel"), s3::S3Error);
  // What the two deletions reclaimed, and nothing for the object that stays.
  long long reclaimed = 0;
  // Only indices 0 and 2 had their originals deleted. The object at index 1 was kept, so its
  // saving does not count toward the summary.
  for (std::size_t i : {0u, 2u})
    reclaimed += recs[i]["orig_bytes"].get<long long>() - recs[i]["compressed_bytes"].get<long long>();
  EXPECT_EQ(lines.back(), "== tiered 3 object(s); reclaimed " + with_commas(reclaimed) + " bytes ==");

  // The next scan tiers the version its container was not made from.
  lines.clear();
  // The next scan finds the new bytes under "a/../b". It first records that the old container was
  // kept, then tiers the new version; the sha256 proves which bytes the new container holds.
  recs = run_once(s3, settings, log);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["action"], "earlier_version_kept");
  EXPECT_EQ(recs[1]["action"], "tiered");
  EXPECT_EQ(recs[1]["sha256"], to_hex(sha256(csv + "more\n")));
  // This time the original matched its download, so it was deleted.
  EXPECT_THROW(s3.head_object("odd", "a/../b"), s3::S3Error);
  // Any key passes the name policy here: the earlier version's container,
  // listed now, is still taken for no object's container.
  lines.clear();
  // A third scan has nothing to do. The earlier version's container, now in the listing, is not
  // taken for an object to tier.
  EXPECT_TRUE(run_once(s3, settings, log).empty());
  EXPECT_EQ(lines, std::vector<std::string>{"== tiered 0 object(s); reclaimed 0 bytes =="});
}

// A failure partway through a scan must not lose the records of objects already tiered.
TEST(QelTier, FailedScanStillRecordsWhatItTiered) {
  S3TestStore store;
  s3::Client s3 = store.client();
  s3.create_bucket("fails");
  for (const char* key : {"1.csv", "2.csv", "3.csv"}) s3.put_object("fails", key, table_csv(20));
  Settings settings;
  settings.bucket = "fails";
  // A negative threshold passes any object up to one second ahead of the scan's clock, so all
  // three objects qualify without setting --now.
  settings.older_than = "-1";
  settings.delete_original = true;
  std::vector<std::string> lines;
  int calls = 0;
  EXPECT_THROW(run_once(s3, settings, [&](const std::string& l) { lines.push_back(l); },
                        [&] {
                          // The third hook call throws, so 1.csv and 2.csv are tiered before
                          // 3.csv's work stops.
                          if (++calls == 3) throw OSError("disk full");
                        }),
               OSError);
  ASSERT_FALSE(lines.empty());
  // The log ends with 2.csv's tiered line: the exception leaves no summary line. rfind(…, 0) == 0
  // is a prefix test.
  EXPECT_EQ(lines.back().rfind("  tiered 2.csv: ", 0), 0u);  // no summary line
  // Both completed objects have chained ledger lines even though run_once threw.
  EXPECT_EQ(store.boto3(std::string("sys.argv[1:] = ['fails']\n") + CHECK_CHAIN), "2\n");
  // The object being worked on when the failure hit keeps its original.
  EXPECT_NO_THROW(s3.head_object("fails", "3.csv"));
}

TEST(QelTier, ObjectsNewerThanTheThresholdWait) {
  S3TestStore store;
  s3::Client s3 = store.client();
  s3.create_bucket("age");
  s3.put_object("age", "x.csv", table_csv(5));
  // Takes the object's modification time as the store reports it in the listing, so the clocks
  // below are exact offsets from it.
  const double modified = epoch_seconds(s3.list_objects_v2("age", "").contents.at(0).last_modified);
  Settings settings;
  settings.bucket = "age";
  settings.older_than = "60";
  settings.dry_run = true;
  std::vector<std::string> lines;
  const Log log = [&](const std::string& l) { lines.push_back(l); };
  // A quarter second short of 60 s old, the object is not yet due.
  settings.now = modified + 60 - 0.25;
  EXPECT_TRUE(run_once(s3, settings, log).empty());
  // At exactly 60 s old it qualifies: the threshold is inclusive.
  settings.now = modified + 60;
  EXPECT_EQ(run_once(s3, settings, log).size(), 1u);
}

// The program takes any duration as its threshold: 0 passes every object
// not modified in the future, a negative one also objects modified up to
// that far ahead of the scan's clock (-5d: up to 5 days). Here the object
// was modified a minute after the scan's now.
TEST(QelTier, ThresholdsOfZeroOrLessPassTheAgeTest) {
  S3TestStore store;
  s3::Client s3 = store.client();
  s3.create_bucket("ahead");
  s3.put_object("ahead", "x.csv", table_csv(5));
  // The scan's clock is set a minute before this time, so the object appears to be modified 60 s
  // in the future.
  const double modified = epoch_seconds(s3.list_objects_v2("ahead", "").contents.at(0).last_modified);
  ::setenv("AWS_ACCESS_KEY_ID", "test", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "test", 1);
  // -59 allows only 59 s ahead, so it fails; -61 passes. The "=" form and the abbreviated
  // "--older" option must be accepted as well.
  const struct {
    std::vector<std::string> threshold;
    bool passes;
  } cases[] = {
      {{"--older-than", "0"}, false},   {{"--older-than", "-59"}, false}, {{"--older-than", "-61"}, true},
      {{"--older-than", "-5d"}, true},  {{"--older-than=-5d"}, true},     {{"--older", "-2w"}, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{program(), "--bucket", "ahead",   "--endpoint",
                                  store.endpoint(), "--once", "--dry-run", "--now",
                                  std::to_string(modified - 60)};
    argv.insert(argv.end(), c.threshold.begin(), c.threshold.end());
    const auto r = run_program(argv);
    // Traces the last argument, which is the threshold value or the whole "--older-than=-5d"
    // argument.
    SCOPED_TRACE(c.threshold.back());
    ASSERT_EQ(r.status, 0) << r.err;
    // A passing object shows up only as a "would tier" line; a dry run's summary always counts
    // zero.
    EXPECT_EQ(r.out, std::string(c.passes ? "  would tier: x.csv\n" : "") +
                         "== tiered 0 object(s); reclaimed 0 bytes ==\n");
  }
}

// --- Originals are deleted only once their records are in the ledger ---

const tiering::RecordMembers AGENT_RECORD{"key", "sha256", "orig_bytes", "etag"};

// A qel_tier child that a test kills; its output goes nowhere.
class TierChild {
 public:
  // The agent's own output is of no interest here: only its standard error
  // is kept, to say how it ended when it ends before a request is held.
  TierChild(const std::vector<std::string>& argv, const std::string& tmpdir)
      : child_(argv, {{{"TMPDIR", tmpdir}}, [] {
                        // Points descriptor 1 at /dev/null so the agent's standard output is
                        // dropped. Descriptor 2 is left as it was.
                        const int null = ::open("/dev/null", O_RDWR);
                        ::dup2(null, 1);
                      }}) {}
  // SIGKILL cannot be caught, so the agent gets no chance to clean up or finish its request.
  // Waiting reaps it before the test looks at the bucket.
  void kill() { child_.signal_and_wait(SIGKILL); }
  testing_support::WatchedChild& watched() { return child_; }

 private:
  testing_support::WatchedChild child_;
};

// A store and originals shared by the tests that kill, fault or race the agent, plus checks that
// hold after any such failure.
class TierAfterFailures : public ::testing::Test {
 protected:
  // The child programs read their keys from the environment, so they are set before each test.
  void SetUp() override {
    ::setenv("AWS_ACCESS_KEY_ID", "test", 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", "test", 1);
  }
  // Clears any fault rule so a failing assertion does not leave a request paused or altered.
  void TearDown() override { store.set_faults(nlohmann::json::array()); }

  // A bucket holding `originals`, each a small table of its own.
  void seed(const std::string& bucket) {
    s3.create_bucket(bucket);
    // Each original gets content(i), so in/a.csv and in/b.csv differ in both size and bytes.
    for (std::size_t i = 0; i < originals.size(); ++i) s3.put_object(bucket, originals[i], content(i));
  }
  // 20 rows for index 0 and 27 rows for index 1.
  std::string content(std::size_t i) const { return table_csv(20 + static_cast<int>(i) * 7); }

  // Always a single full scan with deletion and a fixed clock, as in the end-to-end run.
  std::vector<std::string> run_args(const std::string& bucket) const {
    return {program(), "--bucket", bucket, "--endpoint", store.endpoint(), "--once", "--older-than", "0",
            "--now", "4102444800", "--delete-original"};
  }

  // Counts "tiered" records by key. Other actions, such as earlier_version_kept, are ignored.
  std::map<std::string, int> tiered_lines(const std::string& bucket) {
    std::map<std::string, int> count;
    for (const std::string& line : ledger_lines(s3, bucket)) {
      const auto record = nlohmann::json::parse(line);
      if (record.value("action", "") == "tiered") ++count[record["key"].get<std::string>()];
    }
    return count;
  }

  // Whatever state a failure left: every original gone from the bucket has
  // a ledger record naming its container.
  void expect_no_deleted_original_unrecorded(const std::string& bucket, const std::string& when) {
    // Records keyed by object, read with the member names the agent writes.
    const auto recorded = tiering::tiered_records(ledger_lines(s3, bucket), AGENT_RECORD);
    for (const std::string& key : originals) {
      bool present = true;
      try {
        s3.head_object(bucket, key);
      } catch (const s3::S3Error&) {
        present = false;
      }
      // Each original must either still exist or be named by a tiered record; otherwise a deletion
      // ran ahead of its record.
      EXPECT_TRUE(present || recorded.count(key)) << when << ": " << key << " deleted without a record";
    }
  }

  // After a run that ends normally: every original tiered once, recorded
  // once in an intact chain, deleted, its container holding its bytes.
  void expect_all_tiered_once(const std::string& bucket, const std::string& when) {
    // The line count must equal the number of originals, so no object got a second record, and the
    // chain must verify.
    EXPECT_EQ(store.boto3("sys.argv[1:] = ['" + bucket + "']\n" + CHECK_CHAIN),
              std::to_string(originals.size()) + "\n")
        << when;
    const auto lines = tiered_lines(bucket);
    const auto requests = store.requests();
    for (std::size_t i = 0; i < originals.size(); ++i) {
      const std::string& key = originals[i];
      // A key with no record counts as 0, which fails just like a duplicate would.
      EXPECT_EQ(lines.count(key) ? lines.at(key) : 0, 1) << when << ": " << key;
      EXPECT_THROW(s3.head_object(bucket, key), s3::S3Error) << when << ": " << key << " still there";
      // The store's request log covers the whole test, including any killed run. So this also
      // proves the rerun did not upload a container a second time.
      EXPECT_EQ(std::count(requests.begin(), requests.end(), "PUT /" + bucket + "/" + key + ".qel"), 1)
          << when << ": " << key << " uploaded more than once";
      const std::string container = dir.write("c.qel", s3.get_object(bucket, key + ".qel"));
      std::ostringstream quiet;
      // The container stored for each key must decode to that key's own bytes.
      decompress(container, dir.file("c.out"), quiet);
      EXPECT_EQ(slurp_file(dir.file("c.out")), content(i)) << when << ": " << key;
    }
  }

  // The members are built in this order: the client comes from the store declared before it. `tmp`
  // serves as TMPDIR for child agents.
  S3TestStore store;
  s3::Client s3 = store.client();
  ScratchDir dir, tmp;
  const std::vector<std::string> originals = {"in/a.csv", "in/b.csv"};
};

TEST_F(TierAfterFailures, KilledAfterItsFirstDeleteTheNextRunCompletesTheWork) {
  seed("killed");
  // Holds the first DELETE of an original in this bucket; the delete itself is carried out.
  store.set_faults({{{"method", "DELETE"}, {"path", "^/killed/in/"}, {"times", 1}, {"action", "pause"}}});
  {
    TierChild child(run_args("killed"), tmp.path());
    // Waits until the store holds that request, then kills the agent while it waits for the reply.
    store.wait_until_held(child.watched());
    child.kill();
  }
  store.set_faults(nlohmann::json::array());
  EXPECT_THROW(s3.head_object("killed", originals[0]), s3::S3Error);  // the first delete went through
  expect_no_deleted_original_unrecorded("killed", "after the kill");
  // The second original's record is already in the ledger, so the new run deletes it without
  // tiering it again.
  auto next = run_program(run_args("killed"));
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_NE(next.out.find("  deleted original (recorded by an earlier run): in/b.csv\n"), std::string::npos)
      << next.out;
  expect_all_tiered_once("killed", "after the next run");
}

// Checks every point at which a kill could land, not just one chosen request.
TEST_F(TierAfterFailures, AKillAtAnyRequestLeavesNoDeletedOriginalUnrecorded) {
  // Every request of a run, in turn, is carried out and its reply held
  // while the agent is killed; then a run without faults finishes the work.
  seed("clean");
  // A clean run on another bucket counts how many requests one scan makes. That count bounds the
  // kill points below.
  const std::size_t before = store.requests().size();
  ASSERT_EQ(run_program(run_args("clean")).status, 0);
  const std::size_t requests_of_a_run = store.requests().size() - before;
  // Guards against a count too small to cover downloads, uploads, ledger access and deletes.
  ASSERT_GT(requests_of_a_run, 8u);
  for (std::size_t n = 0; n < requests_of_a_run; ++n) {
    const std::string bucket = "kill-" + std::to_string(n);
    seed(bucket);
    // `skip` n lets the first n requests on this bucket pass and holds the next one, for n = 0 up
    // to the count minus one. The path matches the bucket and every key in it.
    store.set_faults({{{"path", "^/" + bucket + "(/|$)"}, {"skip", n}, {"times", 1}, {"action", "pause"}}});
    {
      TierChild child(run_args(bucket), tmp.path());
      store.wait_until_held(child.watched());
      child.kill();
    }
    store.set_faults(nlohmann::json::array());
    const std::string when = "killed at request " + std::to_string(n + 1);
    // The label names the 1-based request at which the agent was killed.
    expect_no_deleted_original_unrecorded(bucket, when);
    auto next = run_program(run_args(bucket));
    ASSERT_EQ(next.status, 0) << when << "\n" << next.err;
    expect_all_tiered_once(bucket, when);
  }
}

TEST_F(TierAfterFailures, WhatAKilledRunLeftInTheTemporaryFolderIsGoneAfterTheNextRun) {
  // Killed while it downloads and while it uploads the container (its
  // working files then hold the original's bytes, with no name in the
  // temporary folder), and while it deletes an original, when they are gone
  // already: nothing stays, and the next run leaves nothing either.
  const std::vector<std::pair<std::string, std::string>> pauses = {
      {"GET", "/in/a\\.csv$"}, {"PUT", "/in/b\\.csv\\.qel$"}, {"DELETE", "/in/b\\.csv$"}};
  // Each bucket gets its own held request, so the cases do not touch each other.
  for (std::size_t i = 0; i < pauses.size(); ++i) {
    const std::string bucket = "scratch-" + std::to_string(i);
    seed(bucket);
    store.set_faults({{{"method", pauses[i].first},
                       {"path", "^/" + bucket + pauses[i].second},
                       {"times", 1},
                       {"action", "pause"}}});
    {
      TierChild child(run_args(bucket), tmp.path());
      store.wait_until_held(child.watched());
      // Lists the files under `tmp` that the killed agent's process has open.
      const std::vector<std::string> held = testing_support::open_files_in(tmp.path(), child.watched().pid());
      // During a download or an upload the agent holds working files; while it deletes, it holds
      // none.
      EXPECT_EQ(held.empty(), pauses[i].first == "DELETE") << pauses[i].first;
      // A held file must have no name left in the folder, so the kill cannot leave it behind.
      for (const std::string& file : held) EXPECT_TRUE(testing_support::has_no_name(file)) << file;
      child.kill();
    }
    store.set_faults(nlohmann::json::array());
    EXPECT_EQ(testing_support::entries_in(tmp.path()), std::vector<std::string>{}) << pauses[i].first;
    // run_program is given no environment here, so /usr/bin/env sets TMPDIR for the rerun.
    std::vector<std::string> in_tmp{"/usr/bin/env", "TMPDIR=" + tmp.path()};
    for (const std::string& a : run_args(bucket)) in_tmp.push_back(a);
    const auto next = run_program(in_tmp);
    ASSERT_EQ(next.status, 0) << pauses[i].first << "\n" << next.err;
    // The rerun also leaves the temporary folder empty.
    EXPECT_EQ(testing_support::entries_in(tmp.path()), std::vector<std::string>{}) << pauses[i].first;
  }
}

TEST_F(TierAfterFailures, ALedgerThatCannotBeReadOrWrittenKeepsEveryOriginal) {
  Settings settings;
  settings.older_than = "0";
  settings.delete_original = true;
  // The log is discarded; only the exception and the bucket state matter here.
  const Log quiet = [](const std::string&) {};
  struct Fault {
    const char* what;
    const char* method;
    const char* action;
  };
  // Faults on the ledger only. "cut_after" stores the write but cuts its reply, so the agent
  // cannot know the write landed.
  for (const Fault& f : {Fault{"PUT answered 500", "PUT", "500"}, Fault{"PUT cut off", "PUT", "cut"},
                         Fault{"PUT stored, its reply cut off", "PUT", "cut_after"},
                         Fault{"GET answered 500", "GET", "500"}, Fault{"GET cut off", "GET", "cut"}}) {
    settings.bucket = std::string("ledger-") + f.method + "-" + f.action;
    // S3 bucket names may not contain '_', and the "cut_after" action has one.
    std::replace(settings.bucket.begin(), settings.bucket.end(), '_', '-');
    seed(settings.bucket);
    store.set_faults(
        {{{"method", f.method}, {"path", "^/" + settings.bucket + "/\\.qel_tier_ledger"}, {"action", f.action}}});
    // Each fault must end the scan with an Error.
    EXPECT_THROW(run_once(s3, settings, quiet), Error) << f.what;
    store.set_faults(nlohmann::json::array());
    // With the ledger unreachable, no original may be deleted.
    for (const std::string& key : originals) EXPECT_NO_THROW(s3.head_object(settings.bucket, key)) << f.what;
    expect_no_deleted_original_unrecorded(settings.bucket, f.what);
    // A scan with no faults finishes the work. Even where a ledger write landed unseen, each
    // original must end up with exactly one record.
    run_once(s3, settings, quiet);
    expect_all_tiered_once(settings.bucket, f.what);
  }
}

// Checks that ledger lines written by another writer, between the scan's read and its write,
// survive.
TEST_F(TierAfterFailures, LinesAnotherWriterStoresBetweenTheLedgersReadAndWriteStay) {
  // The scan's read of the ledger is answered and held while another writer
  // appends; the scan's write then loses, and it reads again and chains on.
  struct Case {
    const char* what;
    bool ledger_before;            // a ledger object exists before the scan
    bool other_records_a_tiering;  // the other writer records in/a.csv as the scan will
  };
  const Case cases[] = {{"the ledger is made meanwhile", false, false},
                        {"the ledger grows meanwhile", true, false},
                        {"another agent records one of the same objects meanwhile", true, true}};
  const tiering::Record earlier{{"key", "old.csv"}, {"action", "tiered"}, {"sha256", std::string(64, 'a')}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bucket = "race-" + std::to_string(++n);
    seed(bucket);
    if (c.ledger_before) append_ledger(s3, bucket, {earlier});
    // Either a record of in/a.csv whose size, digest and ETag match the stored object, or an
    // unrelated one. In the first case the scan must accept the other writer's record and not add
    // its own.
    const tiering::Record other =
        c.other_records_a_tiering
            ? tiering::Record{{"key", originals[0]},
                              {"action", "tiered"},
                              {"orig_bytes", content(0).size()},
                              {"sha256", to_hex(sha256(content(0)))},
                              {"etag", bare_etag(s3.head_object(bucket, originals[0]).etag)},
                              {"original_deleted", true}}
            : tiering::Record{{"key", "other.csv"}, {"action", "tiered"}, {"sha256", std::string(64, 'b')}};
    // Holds the reply to the scan's first ledger read.
    store.set_faults(
        {{{"method", "GET"}, {"path", "^/" + bucket + "/\\.qel_tier_ledger"}, {"times", 1}, {"action", "pause"}}});
    Settings settings;
    settings.bucket = bucket;
    settings.older_than = "0";
    settings.delete_original = true;
    // The scan's failure is kept for the test to report: thrown out of its
    // thread, it would end the whole program.
    std::atomic<bool> scanned{false};
    std::string scan_failure;
    // The scan runs in a thread with its own client, so the test can write to the ledger while the
    // scan is held.
    std::thread scan([&] {
      try {
        s3::Client own = store.client();
        run_once(own, settings, [](const std::string&) {});
      } catch (const std::exception& e) {
        scan_failure = e.what();
      }
      scanned = true;
    });
    try {
      // The predicate returns a message once the scan has ended, so an unheld scan fails the wait
      // instead of hanging it.
      store.wait_until_held([&]() -> std::optional<std::string> {
        if (!scanned) return std::nullopt;
        return "the scan ended without its read of the ledger held" +
               (scan_failure.empty() ? std::string() : ": " + scan_failure);
      });
    } catch (...) {
      store.set_faults(nlohmann::json::array());
      scan.join();
      throw;
    }
    // The other writer's line lands between the scan's read and its write.
    append_ledger(s3, bucket, {other});
    store.set_faults(nlohmann::json::array());  // lets the held read go on
    scan.join();
    ASSERT_EQ(scan_failure, "") << c.what;

    const std::vector<std::string> lines = ledger_lines(s3, bucket);
    // The count is any earlier line, plus the other record, plus the scan's records. The scan adds
    // 2 when the other record is unrelated and 1 when it already covers in/a.csv. For example, an
    // earlier ledger and an unrelated other record give 1 + 3 = 4.
    const std::size_t expected = (c.ledger_before ? 1 : 0) + (c.other_records_a_tiering ? 2 : 3);
    EXPECT_EQ(store.boto3("sys.argv[1:] = ['" + bucket + "']\n" + CHECK_CHAIN), std::to_string(expected) + "\n");
    ASSERT_EQ(lines.size(), expected);
    // The other writer's line directly follows any earlier line, so the scan's lines were chained
    // on after it.
    EXPECT_EQ(nlohmann::json::parse(lines[c.ledger_before ? 1 : 0])["key"], other["key"]);
    const auto count = tiered_lines(bucket);
    for (const std::string& key : originals) {
      // Exactly one tiered record per original. In the shared-object case, in/a.csv's record is
      // the other writer's.
      EXPECT_EQ(count.at(key), 1) << key;
      EXPECT_THROW(s3.head_object(bucket, key), s3::S3Error) << key << " still there";
    }
  }
}

TEST_F(TierAfterFailures, TwoAgentsAtOnceRecordEveryObjectOnce) {
  const std::string bucket = "two";
  s3.create_bucket(bucket);
  std::vector<std::string> keys;
  for (int i = 0; i < 6; ++i) {
    keys.push_back("in/" + std::to_string(i) + ".csv");
    s3.put_object(bucket, keys.back(), table_csv(30 + i));
  }
  // The vector is sized before the threads start and is never resized, so each thread writes only
  // its own element.
  std::vector<testing_support::ProgramResult> runs(2);
  std::vector<std::thread> agents;
  for (auto& run : runs) agents.emplace_back([&] { run = run_program(run_args(bucket)); });
  for (auto& agent : agents) agent.join();
  for (const auto& run : runs) EXPECT_EQ(run.status, 0) << run.err;
  // Six lines for six objects: neither agent recorded an object the other had recorded.
  EXPECT_EQ(store.boto3("sys.argv[1:] = ['" + bucket + "']\n" + CHECK_CHAIN), "6\n");
  const auto count = tiered_lines(bucket);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(count.count(keys[i]) ? count.at(keys[i]) : 0, 1) << keys[i];
    EXPECT_THROW(s3.head_object(bucket, keys[i]), s3::S3Error) << keys[i] << " still there";
    const std::string container = dir.write("c.qel", s3.get_object(bucket, keys[i] + ".qel"));
    std::ostringstream quiet;
    decompress(container, dir.file("c.out"), quiet);
    EXPECT_EQ(slurp_file(dir.file("c.out")), table_csv(30 + i)) << keys[i];
  }
}

TEST_F(TierAfterFailures, AnObjectAlteredOnItsWayIsNeitherTieredNorDeleted) {
  // A store (or a proxy before it) flips one byte of the body and keeps
  // every header: the object stays, unrecorded, until its bytes arrive as
  // stored.
  seed("flip");
  // No "times" member is given: every GET of in/a.csv comes back with one byte flipped while this
  // rule is set.
  store.set_faults({{{"method", "GET"}, {"path", "^/flip/in/a\\.csv$"}, {"action", "flip"}}});
  const auto run = run_program(run_args("flip"));
  store.set_faults(nlohmann::json::array());
  EXPECT_EQ(run.status, 0) << run.err;
  // The agent compares the downloaded bytes against the listing and refuses the object, naming the
  // digest of what it got.
  EXPECT_NE(run.out.find("  !! download does not match the listing, not tiering: in/a.csv (the MD5 of the bytes is "),
            std::string::npos)
      << run.out;
  // The stored original is unharmed and no container was made for it.
  EXPECT_EQ(s3.get_object("flip", originals[0]), content(0));
  EXPECT_THROW(s3.head_object("flip", originals[0] + ".qel"), s3::S3Error);
  const auto count = tiered_lines("flip");
  EXPECT_EQ(count.count(originals[0]), 0u);
  // The other object is tiered normally in the same run.
  EXPECT_EQ(count.at(originals[1]), 1);

  // Once the bytes arrive as stored, a new run tiers in/a.csv, and each original still ends with
  // one record.
  ASSERT_EQ(run_program(run_args("flip")).status, 0);
  expect_all_tiered_once("flip", "once the bytes arrive as stored");
}

TEST_F(TierAfterFailures, ADownloadIsCheckedAgainstTheListing) {
  // in/a.csv is tiered first; in/b.csv, listed with it, then arrives as
  // each case has it.
  enum Outcome { tiered, untrusted, gone };
  struct Case {
    const char* what;
    std::string store_b;                                     // boto3 lines storing in/b.csv from the local file B
    nlohmann::json faults;                                   // on in/b.csv's download
    std::function<void(const std::string& bucket)> after_a;  // once in/a.csv is downloaded
    Outcome outcome;
  };
  // Each script uses sys.argv[1] as the bucket and sys.argv[2] as the file holding B.
  const std::string plain = "s3.put_object(Bucket=sys.argv[1], Key='in/b.csv', Body=open(sys.argv[2], 'rb').read())\n";
  // Uploads B in two halves. Per the case's own text, the resulting ETag is no MD5 of the bytes.
  const std::string multipart =
      "data = open(sys.argv[2], 'rb').read(); half = len(data) // 2\n"
      "up = s3.create_multipart_upload(Bucket=sys.argv[1], Key='in/b.csv')['UploadId']\n"
      "parts = [{'PartNumber': n + 1, 'ETag': s3.upload_part(Bucket=sys.argv[1], Key='in/b.csv', UploadId=up,\n"
      "          PartNumber=n + 1, Body=piece)['ETag']} for n, piece in enumerate((data[:half], data[half:]))]\n"
      "s3.complete_multipart_upload(Bucket=sys.argv[1], Key='in/b.csv', UploadId=up,\n"
      "                             MultipartUpload={'Parts': parts})\n";
  // Server-side encryption with S3's own key. Per the case's own text, the ETag stays the MD5.
  const std::string s3_key =
      "s3.put_object(Bucket=sys.argv[1], Key='in/b.csv', Body=open(sys.argv[2], 'rb').read(),\n"
      "              ServerSideEncryption='AES256')\n";
  // Builds a fault for in/b.csv's GET only, with the given action.
  const auto on_b = [](const char* action) {
    return nlohmann::json::array({{{"method", "GET"}, {"path", "/in/b\\.csv$"}, {"action", action}}});
  };
  const auto nothing = [](const std::string&) {};
  const std::string b = table_csv(120);  // parts of a multipart upload are at least 256 bytes here
  const Case cases[] = {
      {"as stored", plain, nlohmann::json::array(), nothing, tiered},
      {"one byte altered", plain, on_b("flip"), nothing, untrusted},
      {"cut short, its Content-Length saying so", plain, on_b("short"), nothing, untrusted},
      {"replaced after the listing", plain, nlohmann::json::array(),
       [&](const std::string& bucket) { s3.put_object(bucket, "in/b.csv", b + "9,x,9\n"); }, untrusted},
      {"deleted after the listing", plain, nlohmann::json::array(),
       [&](const std::string& bucket) { s3.delete_object(bucket, "in/b.csv"); }, gone},
      {"a multipart object as stored (its ETag is no MD5)", multipart, nlohmann::json::array(), nothing, tiered},
      {"under S3's own key, one byte altered (its ETag is the MD5)", s3_key, on_b("flip"), nothing, untrusted},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bucket = "check-" + std::to_string(++n);
    s3.create_bucket(bucket);
    s3.put_object(bucket, "in/a.csv", content(0));
    // Stores in/b.csv from the local file B, using the case's script.
    store.boto3("sys.argv[1:] = ['" + bucket + "', '" + dir.write("B", b) + "']\n" + c.store_b);
    store.set_faults(c.faults);
    Settings settings;
    settings.bucket = bucket;
    settings.older_than = "0";
    settings.delete_original = true;
    std::vector<std::string> lines;
    bool a_done = false;
    const auto records = run_once(
        s3, settings, [&](const std::string& l) { lines.push_back(l); },
        [&] {
          // std::exchange returns the old flag and sets it to true, so after_a runs only on the
          // first hook call.
          if (!std::exchange(a_done, true)) c.after_a(bucket);
        });
    store.set_faults(nlohmann::json::array());

    EXPECT_THROW(s3.head_object(bucket, "in/a.csv"), s3::S3Error) << "in/a.csv kept";
    const auto count = tiered_lines(bucket);
    EXPECT_EQ(count.at("in/a.csv"), 1);
    // in/b.csv is recorded only in the "tiered" outcome.
    EXPECT_EQ(count.count("in/b.csv"), c.outcome == tiered ? 1u : 0u);
    const bool b_untrusted = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("  !! download does not match the listing, not tiering: in/b.csv (", 0) == 0;
    });
    // The mismatch line appears only for untrusted downloads, and the "gone" skip line only when
    // the object was deleted.
    EXPECT_EQ(b_untrusted, c.outcome == untrusted);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "  skip (gone since the listing): in/b.csv"),
              c.outcome == gone ? 1 : 0);
    // When tiered, the original is deleted, and nothing more is checked for this case.
    if (c.outcome == tiered) {
      EXPECT_THROW(s3.head_object(bucket, "in/b.csv"), s3::S3Error) << "in/b.csv kept";
      continue;
    }
    // Whether untrusted or gone, no container is uploaded for in/b.csv.
    EXPECT_THROW(s3.head_object(bucket, "in/b.csv.qel"), s3::S3Error) << "in/b.csv.qel uploaded";
    if (c.outcome == untrusted) {
      EXPECT_NO_THROW(s3.head_object(bucket, "in/b.csv")) << "in/b.csv deleted";
      ASSERT_EQ(records.size(), 2u);
      // An untrusted download is returned as a record carrying only the key and a verify_failed
      // action.
      EXPECT_EQ(records[1], (tiering::Record{{"key", "in/b.csv"}, {"action", "verify_failed"}}));
    }
  }
}

TEST_F(TierAfterFailures, AContainerThatCannotBeLookedUpIsNeverWrittenOver) {
  // The key holds a newer object than its stored container: a probe that
  // fails must not pass for a missing container and let the upload replace
  // the only copy of the older object.
  seed("probe");
  // An older object's container sits where the new object's container would go.
  s3.put_object("probe", originals[0] + ".qel", "the container of an earlier object");
  Settings settings;
  settings.bucket = "probe";
  settings.older_than = "0";
  settings.delete_original = true;
  // Only the HEAD probe of that container fails.
  store.set_faults({{{"method", "HEAD"}, {"path", "^/probe/in/a\\.csv\\.qel$"}, {"action", "500"}}});
  std::vector<std::string> lines;
  run_once(s3, settings, [&](const std::string& l) { lines.push_back(l); });
  store.set_faults(nlohmann::json::array());
  // The object is skipped as soon as the probe fails, before any other log line.
  EXPECT_EQ(lines.front(), "  skip (its container could not be looked up): " + originals[0]);
  // The older container survives byte for byte, and the original is kept too.
  EXPECT_EQ(s3.get_object("probe", originals[0] + ".qel"), "the container of an earlier object");
  EXPECT_NO_THROW(s3.head_object("probe", originals[0]));
}

TEST_F(TierAfterFailures, StoredContainersWithoutARecordAreCheckedAndRecordedNotTieredAgain) {
  // What a run killed between uploading and recording, or an earlier
  // version killed between deleting and recording, left behind.
  s3.create_bucket("left");
  // Compresses the bytes with the columnar codec and reads the result back at once. Each call
  // overwrites src.csv and src.qel in `dir`.
  auto container_of = [&](const std::string& bytes) {
    CompressOptions o;
    o.quiet = true;
    compress("columnar", dir.write("src.csv", bytes), dir.file("src.qel"), o);
    return slurp_file(dir.file("src.qel"));
  };
  s3.put_object("left", "gone.csv.qel", container_of(content(0)));    // original deleted, unrecorded
  s3.put_object("left", "here.csv", content(1));
  s3.put_object("left", "here.csv.qel", container_of(content(1)));   // uploaded, unrecorded
  s3.put_object("left", "other.csv", content(2));
  s3.put_object("left", "other.csv.qel", container_of(content(0)));  // not this object's container
  s3.put_object("left", "junk.csv.qel", "not a container");
  s3.put_object("left", "notes.txt.qel", container_of(content(0)));  // outside the name policy
  // Marks where this scan's requests start in the store's log.
  const std::size_t before = store.requests().size();

  Settings settings;
  settings.bucket = "left";
  settings.older_than = "0";
  settings.delete_original = true;
  std::vector<std::string> lines;
  const Log log = [&](const std::string& l) { lines.push_back(l); };
  auto records = run_once(s3, settings, log);
  const auto recorded = tiering::tiered_records(ledger_lines(s3, "left"), AGENT_RECORD);
  // Only gone.csv and here.csv are recorded. The others are refused or fall outside the name
  // policy.
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded.at("gone.csv").digest, to_hex(sha256(content(0))));
  EXPECT_TRUE(recorded.at("gone.csv").original_deleted);
  EXPECT_EQ(recorded.at("here.csv").digest, to_hex(sha256(content(1))));
  EXPECT_TRUE(recorded.at("here.csv").original_deleted);
  // here.csv's container is verified and recorded, so its original is deleted.
  EXPECT_THROW(s3.head_object("left", "here.csv"), s3::S3Error);
  for (const char* kept : {"other.csv", "other.csv.qel", "junk.csv.qel"})
    EXPECT_NO_THROW(s3.head_object("left", kept)) << kept;
  const auto requests = store.requests();
  // No request of this scan stores a .qel object: stored containers are checked and recorded,
  // never uploaded again.
  for (std::size_t i = before; i < requests.size(); ++i)
    EXPECT_NE(requests[i].rfind("PUT /left/", 0) == 0 && requests[i].ends_with(".qel"), true) << requests[i];
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  !! stored container does not match the object, not recorded: "
                                                  "other.csv"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  !! stored container does not decode, not recorded: junk.csv.qel"),
            lines.end());
  // Both recorded; only the original of here.csv is deleted by this scan
  // (that of gone.csv went before).
  EXPECT_EQ(lines.back(), "== tiered 2 object(s); reclaimed " +
                              with_commas(static_cast<long long>(content(1).size()) -
                                          static_cast<long long>(container_of(content(1)).size())) +
                              " bytes ==");

  // Nothing more to record the next time.
  lines.clear();
  // A second scan finds both containers recorded and adds nothing.
  run_once(s3, settings, log);
  EXPECT_EQ(tiering::tiered_records(ledger_lines(s3, "left"), AGENT_RECORD).size(), 2u);
  EXPECT_EQ(lines.back(), "== tiered 0 object(s); reclaimed 0 bytes ==");
}

// A stored container whose original is gone, decoded where a file-size
// limit refuses what it decodes to (as a full $TMPDIR would): no verdict on
// it. The scan ends with that reason and status 1, never saying the
// container does not decode; nothing is recorded, and the container stays
// for a later scan to check.
TEST_F(TierAfterFailures, AStoredContainerThatCannotBeDecodedForWantOfRoomIsNoVerdict) {
  // 32 KiB is a limit the container fits under but its decoded CSV does not; both sides are
  // asserted below.
  constexpr rlim_t kFileSizeLimit = 32 * 1024;
  const std::string csv = table_csv(4000);
  CompressOptions o;
  o.quiet = true;
  compress("columnar", dir.write("src.csv", csv), dir.file("src.qel"), o);
  const std::string container = slurp_file(dir.file("src.qel"));
  ASSERT_LT(container.size(), kFileSizeLimit);
  ASSERT_GT(csv.size(), kFileSizeLimit);
  s3.create_bucket("roomless");
  s3.put_object("roomless", "gone.csv.qel", container);
  // TMPDIR points at `tmp` so that folder can be checked for leftovers afterward.
  std::vector<std::string> argv{"/usr/bin/env", "TMPDIR=" + tmp.path()};
  for (const std::string& a : run_args("roomless")) argv.push_back(a);
  // The first lambda caps the file size and ignores SIGXFSZ. A write past the limit then fails
  // with EFBIG instead of the signal killing the process.
  const auto r = testing_support::run_captured(
      argv,
      [&] {
        const struct rlimit limit { kFileSizeLimit, kFileSizeLimit };
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::signal(SIGXFSZ, SIG_IGN);
      },
      [] {});
  // Status 1 with no "does not decode" and no "recorded" in the output: the scan stopped without a
  // verdict on the container.
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out.find("does not decode"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("recorded"), std::string::npos) << r.out;
  // Standard error starts with the file-size failure the scan ended on.
  EXPECT_EQ(r.err.rfind("error: OSError: [Errno 27] File too large", 0), 0u) << r.err;
  // Nothing was recorded, the container is kept as stored, and the decode's working file did not
  // stay in `tmp`.
  EXPECT_TRUE(ledger_lines(s3, "roomless").empty());
  EXPECT_EQ(s3.get_object("roomless", "gone.csv.qel"), container);
  EXPECT_EQ(testing_support::entries_in(tmp.path()), std::vector<std::string>{});
}

// --- An object written again after it was tiered ---

// What a container stored under `key` decodes to.
std::string decoded_object(s3::Client& s3, const std::string& bucket, const std::string& key, ScratchDir& dir) {
  // Every call reuses d.qel and d.out in `dir`, so only the returned string carries the result.
  const std::string container = dir.write("d.qel", s3.get_object(bucket, key));
  std::ostringstream quiet;
  decompress(container, dir.file("d.out"), quiet);
  return slurp_file(dir.file("d.out"));
}

// The bytes a scan's "tiered" records say its deletions reclaim.
long long freed(const std::vector<tiering::Record>& records) {
  // Counts only tiered records with original_deleted true. A record without that member or with it
  // false adds nothing.
  long long bytes = 0;
  for (const auto& r : records)
    if (r.value("action", "") == "tiered" && r.value("original_deleted", false))
      bytes += r["orig_bytes"].get<long long>() - r["compressed_bytes"].get<long long>();
  return bytes;
}

TEST_F(TierAfterFailures, AnObjectWrittenAgainIsTieredAgainAndItsEarlierContainerKept) {
  // The object in/a.csv is written again at some moment around its
  // tiering; the first scan counts only what it did, the next one tiers the
  // new version and keeps the container of the first under its own name.
  enum When { after_download, after_record, after_deletion, between_scans };
  struct Case {
    const char* what;
    When when;
    bool delete_original;
    bool first_deletes;  // the first scan deletes the first version
  };
  const Case cases[] = {
      {"between its download and its deletion", after_download, true, false},
      {"after its record is stored, before its deletion", after_record, true, false},
      {"after it was deleted (its container the only copy)", after_deletion, true, true},
      {"between scans, originals kept", between_scans, false, false},
  };
  // `second` is `first` plus one row, so its size differs.
  const std::string first = content(0), second = content(0) + "99,item99,297\n";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bucket = "again-" + std::to_string(++n);
    s3.create_bucket(bucket);
    s3.put_object(bucket, "in/a.csv", first);
    // The ETag of the first version; the first scan's record must carry it.
    const std::string first_etag = bare_etag(s3.head_object(bucket, "in/a.csv").etag);
    Settings settings;
    settings.bucket = bucket;
    settings.older_than = "0";
    settings.delete_original = c.delete_original;
    std::vector<std::string> lines;
    const Log log = [&](const std::string& l) { lines.push_back(l); };
    std::string second_etag;
    // Also captures the new version's ETag for the second scan's record.
    const auto write_again = [&] {
      s3.put_object(bucket, "in/a.csv", second);
      second_etag = bare_etag(s3.head_object(bucket, "in/a.csv").etag);
    };

    std::vector<tiering::Record> records;
    // The ledger write is carried out and its reply held, so the object is written again after its
    // record exists but before any deletion.
    if (c.when == after_record) {
      // The ledger's write is stored and its reply held while the object is
      // written again.
      store.set_faults(
          {{{"method", "PUT"}, {"path", "^/" + bucket + "/\\.qel_tier_ledger"}, {"times", 1}, {"action", "pause"}}});
      std::atomic<bool> scanned{false};
      std::string scan_failure;
      std::thread scan([&] {
        try {
          s3::Client own = store.client();
          records = run_once(own, settings, log);
        } catch (const std::exception& e) {
          scan_failure = e.what();
        }
        scanned = true;
      });
      try {
        // Fails the wait with the scan's error if the scan ends without the write being held.
        store.wait_until_held([&]() -> std::optional<std::string> {
          if (!scanned) return std::nullopt;
          return "the scan ended without its write of the ledger held: " + scan_failure;
        });
      } catch (...) {
        store.set_faults(nlohmann::json::array());
        scan.join();
        throw;
      }
      write_again();
      store.set_faults(nlohmann::json::array());
      scan.join();
      ASSERT_EQ(scan_failure, "");
    } else {
      // The hook rewrites the object just after it is downloaded, and only in the after_download
      // case.
      records = run_once(s3, settings, log, [&] {
        if (c.when == after_download) write_again();
      });
    }
    // In these cases the rewrite happens after the first scan has returned.
    if (c.when == after_deletion || c.when == between_scans) write_again();
    ASSERT_EQ(records.size(), 1u);
    // The first scan recorded the version it actually downloaded.
    EXPECT_EQ(records[0]["etag"], first_etag);
    // Only when the first scan deleted the first version is anything reclaimed. Otherwise the
    // original it would have deleted had already changed.
    EXPECT_EQ(lines.back(),
              "== tiered 1 object(s); reclaimed " + with_commas(c.first_deletes ? freed(records) : 0) + " bytes ==");
    EXPECT_EQ(s3.get_object(bucket, "in/a.csv"), second);

    Settings dry = settings;
    dry.dry_run = true;
    lines.clear();
    run_once(s3, dry, log);
    // A dry run already tells the new version apart from the recorded one.
    EXPECT_EQ(lines.front(), "  would tier: in/a.csv (a new version)");

    lines.clear();
    records = run_once(s3, settings, log);
    // The earlier container's new name is the key, ".earlier-", the first 16 hex digits of the
    // first version's sha256, then ".qel".
    const std::string kept = "in/a.csv.earlier-" + to_hex(sha256(first)).substr(0, 16) + ".qel";
    ASSERT_EQ(records.size(), 2u);
    // The record describes the first version. Its ts is copied from itself because it comes from
    // the clock.
    EXPECT_EQ(records[0], (tiering::Record{{"key", "in/a.csv"},
                                           {"qel_key", kept},
                                           {"action", "earlier_version_kept"},
                                           {"orig_bytes", first.size()},
                                           {"sha256", to_hex(sha256(first))},
                                           {"etag", first_etag},
                                           {"ts", records[0]["ts"]}}));
    EXPECT_EQ(records[1]["action"], "tiered");
    EXPECT_EQ(records[1]["etag"], second_etag);
    // The new version's original is deleted only when deletion is asked for.
    EXPECT_EQ(records[1].value("original_deleted", false), c.delete_original);
    EXPECT_EQ(lines.front(), "  kept the container of an earlier version of in/a.csv as " + kept);
    EXPECT_EQ(lines.back(), "== tiered 1 object(s); reclaimed " + with_commas(freed(records)) + " bytes ==");
    // Both versions can be recovered: the old one under its earlier name, the new one under key +
    // ".qel".
    EXPECT_EQ(decoded_object(s3, bucket, kept, dir), first);
    EXPECT_EQ(decoded_object(s3, bucket, "in/a.csv.qel", dir), second);
    bool present = true;
    try {
      s3.head_object(bucket, "in/a.csv");
    } catch (const s3::S3Error&) {
      present = false;
    }
    EXPECT_EQ(present, !c.delete_original);
    // Three lines: the first tiering, the earlier version kept, and the second tiering.
    EXPECT_EQ(store.boto3("sys.argv[1:] = ['" + bucket + "']\n" + CHECK_CHAIN), "3\n");

    // Nothing left to do: the version there is the one recorded.
    lines.clear();
    EXPECT_TRUE(run_once(s3, settings, log).empty());
    std::vector<std::string> expected{"== tiered 0 object(s); reclaimed 0 bytes =="};
    // Kept originals are logged as already tiered; deleted ones no longer appear in the listing.
    if (!c.delete_original) expected.insert(expected.begin(), "  skip (already tiered): in/a.csv");
    EXPECT_EQ(lines, expected);
  }
}

TEST_F(TierAfterFailures, ARecordOfAnEarlierBuildTellsItsVersionBySizeAndDigest) {
  // Records written before versions were recorded carry no ETag: an object
  // of another size is another version; one of the recorded size is taken
  // for the version recorded, unless its digest, compared where it is
  // downloaded anyway (before a deletion the record asks for), says not.
  enum Outcome { skipped, deleted, tiered_again };
  struct Case {
    const char* what;
    std::string now;  // the object in the bucket
    bool delete_original;
    Outcome outcome;
  };
  const std::string recorded = content(0);
  std::string same_size = recorded;
  // Same length, different bytes. content(0) ends "19,item5,57\n", so its second-to-last character
  // '7' becomes '0'.
  same_size[same_size.size() - 2] = same_size[same_size.size() - 2] == '0' ? '1' : '0';
  const Case cases[] = {
      {"the recorded bytes", recorded, false, skipped},
      {"the recorded bytes, the record asking for a deletion", recorded, true, deleted},
      {"another size", recorded + "1,x,1\n", false, tiered_again},
      {"other bytes of the recorded size, a deletion asked for", same_size, true, tiered_again},
      {"other bytes of the recorded size, no deletion asked for", same_size, false, skipped},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bucket = "earlier-build-" + std::to_string(++n);
    s3.create_bucket(bucket);
    CompressOptions o;
    o.quiet = true;
    compress("columnar", dir.write("src.csv", recorded), dir.file("src.qel"), o);
    s3.put_object(bucket, "in/a.csv.qel", slurp_file(dir.file("src.qel")));
    s3.put_object(bucket, "in/a.csv", c.now);
    // The record has no etag, so only size and digest can identify the version.
    append_ledger(s3, bucket,
                  {tiering::Record{{"key", "in/a.csv"},
                                   {"qel_key", "in/a.csv.qel"},
                                   {"action", "tiered"},
                                   {"orig_bytes", recorded.size()},
                                   {"compressed_bytes", 100},
                                   {"ratio", 1.0},
                                   {"sha256", to_hex(sha256(recorded))},
                                   {"codec", "columnar"},
                                   {"ts", 1},
                                   {"original_deleted", true}}});
    Settings settings;
    settings.bucket = bucket;
    settings.older_than = "0";
    settings.delete_original = c.delete_original;
    std::vector<std::string> lines;
    const std::size_t before = store.requests().size();
    const auto records = run_once(s3, settings, [&](const std::string& l) { lines.push_back(l); });
    const auto requests = store.requests();
    // Whether this scan downloaded in/a.csv at all.
    const bool downloaded = std::count(requests.begin() + before, requests.end(), "GET /" + bucket + "/in/a.csv") > 0;
    switch (c.outcome) {
      case skipped:
        EXPECT_EQ(lines.front(), "  skip (already tiered): in/a.csv");
        EXPECT_TRUE(records.empty());
        // Skipped without a download: in this case the size matched and no deletion asked for the
        // bytes.
        EXPECT_FALSE(downloaded);
        EXPECT_EQ(s3.get_object(bucket, "in/a.csv"), c.now);
        break;
      case deleted:
        EXPECT_EQ(lines.front(), "  deleted original (recorded by an earlier run): in/a.csv");
        EXPECT_THROW(s3.head_object(bucket, "in/a.csv"), s3::S3Error);
        break;
      // The object is tiered again: the recorded version's container is kept under an earlier
      // name, and the current bytes get key + ".qel".
      case tiered_again:
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0]["action"], "earlier_version_kept");
        EXPECT_EQ(decoded_object(s3, bucket, records[0]["qel_key"].get<std::string>(), dir), recorded);
        EXPECT_EQ(decoded_object(s3, bucket, "in/a.csv.qel", dir), c.now);
        break;
    }
  }
}

TEST_F(TierAfterFailures, AKillAtAnyRequestOfTieringANewVersionLosesNoVersion) {
  // Both objects are tiered and deleted, then written again; every request
  // of the scan that tiers the new versions, in turn, is carried out and
  // its reply held while the agent is killed; a run without faults then
  // finishes the work. Each version stays in a container, once recorded.
  const auto again = [&](std::size_t i) { return content(i) + "7,again,7\n"; };
  // Seeds the bucket, tiers and deletes both objects with one run, then writes them again.
  const auto prepare = [&](const std::string& bucket) {
    seed(bucket);
    const auto first = run_program(run_args(bucket));
    ASSERT_EQ(first.status, 0) << first.err;
    for (std::size_t i = 0; i < originals.size(); ++i) s3.put_object(bucket, originals[i], again(i));
  };
  // A clean bucket prepared the same way counts the requests of the scan that tiers new versions.
  prepare("again-clean");
  const std::size_t before = store.requests().size();
  ASSERT_EQ(run_program(run_args("again-clean")).status, 0);
  const std::size_t requests_of_a_run = store.requests().size() - before;
  ASSERT_GT(requests_of_a_run, 12u);
  for (std::size_t n = 0; n < requests_of_a_run; ++n) {
    const std::string bucket = "again-kill-" + std::to_string(n);
    const std::string when = "killed at request " + std::to_string(n + 1);
    prepare(bucket);
    // Holds the (n+1)th request of the new-version scan on this bucket only.
    store.set_faults({{{"path", "^/" + bucket + "(/|$)"}, {"skip", n}, {"times", 1}, {"action", "pause"}}});
    {
      TierChild child(run_args(bucket), tmp.path());
      store.wait_until_held(child.watched());
      child.kill();
    }
    store.set_faults(nlohmann::json::array());
    auto next = run_program(run_args(bucket));
    ASSERT_EQ(next.status, 0) << when << "\n" << next.err;

    std::map<std::string, int> kept_lines;
    // Counts earlier_version_kept records by key.
    for (const std::string& line : ledger_lines(s3, bucket)) {
      const auto record = nlohmann::json::parse(line);
      if (record.value("action", "") == "earlier_version_kept") ++kept_lines[record["key"].get<std::string>()];
    }
    const auto tiered = tiered_lines(bucket);
    // Six lines: each original has two tiered records and one earlier_version_kept record.
    EXPECT_EQ(store.boto3("sys.argv[1:] = ['" + bucket + "']\n" + CHECK_CHAIN), "6\n") << when;
    for (std::size_t i = 0; i < originals.size(); ++i) {
      const std::string& key = originals[i];
      EXPECT_EQ(tiered.count(key) ? tiered.at(key) : 0, 2) << when << ": " << key;
      EXPECT_EQ(kept_lines[key], 1) << when << ": " << key;
      EXPECT_EQ(decoded_object(s3, bucket, key + ".qel", dir), again(i)) << when << ": " << key;
      // The container under the earlier-version name holds the first version's bytes. Both
      // versions therefore survive the kill at every point.
      EXPECT_EQ(decoded_object(s3, bucket, earlier_version_key(key, to_hex(sha256(content(i)))), dir), content(i))
          << when << ": " << key;
      EXPECT_THROW(s3.head_object(bucket, key), s3::S3Error) << when << ": " << key << " still there";
    }
  }
}

}  // namespace
}  // namespace qel::tier
