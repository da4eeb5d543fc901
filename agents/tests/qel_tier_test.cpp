// The tiering agent against a local S3-compatible store: the ledger object,
// one object's tiering, scans and the program end to end.
#include <gtest/gtest.h>

#include <regex>

#include "agents/qel_tier.h"
#include "agents/tests/s3_test_store.h"
#include "container/decompress.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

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

std::string program() { return std::string(QEL_TEST_BINARY_DIR) + "/bin/qel_tier"; }

std::string table_csv(int rows) {
  std::string csv = "id,name,value\n";
  for (int i = 0; i < rows; ++i) csv += std::to_string(i) + ",item" + std::to_string(i % 7) + "," + std::to_string(i * 3) + "\n";
  return csv;
}


TEST(QelTier, AcceptanceRunEndToEnd) {
  S3TestStore store;
  const std::string csv = table_csv(200);
  ScratchDir dir;
  store.boto3("s3.create_bucket(Bucket='lake')\ns3.put_object(Bucket='lake', Key='in/t.csv', Body=open('" +
              dir.write("t.csv", csv) + "', 'rb').read())\n");
  ::setenv("AWS_ACCESS_KEY_ID", "test", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "test", 1);
  const std::vector<std::string> run = {program(), "--bucket", "lake", "--endpoint", store.endpoint(), "--once",
                                        "--older-than", "0", "--now", "4102444800", "--delete-original"};
  auto first = run_program(run);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(std::regex_search(first.out, std::regex("\n?  tiered in/t\\.csv: [0-9,]+ -> [0-9,]+ \\([0-9.]+x\\)  "
                                                      "\\[original deleted\\]\n")))
      << first.out;
  EXPECT_TRUE(std::regex_search(first.out, std::regex("== tiered 1 object\\(s\\); reclaimed -?[0-9,]+ bytes ==\n$")))
      << first.out;

  store.boto3("s3.download_file('lake', 'in/t.csv.qel', '" + dir.file("t.qel") + "')\n");
  decompress(dir.file("t.qel"), dir.file("t.back"));
  EXPECT_EQ(slurp_file(dir.file("t.back")), csv);
  EXPECT_EQ(store.boto3("print(s3.list_objects_v2(Bucket='lake', Prefix='in/t.csv')['KeyCount'])"), "1\n");
  const std::string ledger = store.boto3("print(s3.get_object(Bucket='lake', Key='.qel_tier_ledger.jsonl')"
                                         "['Body'].read().decode(), end='')");
  EXPECT_TRUE(std::regex_match(
      ledger, std::regex("\\{\"key\": \"in/t.csv\", \"qel_key\": \"in/t.csv.qel\", \"action\": \"tiered\", "
                         "\"orig_bytes\": [0-9]+, \"compressed_bytes\": [0-9]+, \"ratio\": [0-9]+\\.[0-9]{1,2}, "
                         "\"sha256\": \"[0-9a-f]{64}\", \"codec\": \"qcolumnar\", \"ts\": [0-9]+, "
                         "\"original_deleted\": true, \"chain\": \"[0-9a-f]{64}\"\\}\n")))
      << ledger;
  EXPECT_EQ(store.boto3(std::string("sys.argv[1:] = ['lake']\n") + CHECK_CHAIN), "1\n");

  auto second = run_program(run);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "== tiered 0 object(s); reclaimed 0 bytes ==\n");
}

TEST(QelTier, LedgerChainsOnFromTheStoredLastLine) {
  S3TestStore store;
  s3::Client s3 = store.client();
  s3.create_bucket("ledger");
  const tiering::Record a{{"key", "\xc3\xa9.csv"}, {"action", "tiered"}, {"ratio", 4.0}};
  const tiering::Record b{{"key", "b.csv"}, {"action", "tiered"}, {"ratio", 3.33}};

  append_ledger(s3, "ledger", {});  // no request at all: the ledger is still missing
  EXPECT_THROW(s3.head_object("ledger", std::string(LEDGER_KEY)), s3::S3Error);

  append_ledger(s3, "ledger", {a, b});
  const std::string both = s3.get_object("ledger", std::string(LEDGER_KEY));
  EXPECT_NE(both.find("{\"key\": \"\\u00e9.csv\", \"action\": \"tiered\", \"ratio\": 4.0, \"chain\": "),
            std::string::npos)
      << both;
  s3.delete_object("ledger", std::string(LEDGER_KEY));
  append_ledger(s3, "ledger", {a});
  append_ledger(s3, "ledger", {b});
  EXPECT_EQ(s3.get_object("ledger", std::string(LEDGER_KEY)), both);
  EXPECT_EQ(store.boto3(std::string("sys.argv[1:] = ['ledger']\n") + CHECK_CHAIN), "2\n");

  // Blank lines go, CR endings stay on old lines, a missing final LF is added.
  const std::size_t cut = both.find('\n');
  const std::string first = both.substr(0, cut), second = both.substr(cut + 1, both.size() - cut - 2);
  s3.put_object("ledger", std::string(LEDGER_KEY), first + "\r\n \n\n" + second);
  append_ledger(s3, "ledger", {a});
  const std::string grown = s3.get_object("ledger", std::string(LEDGER_KEY));
  EXPECT_EQ(grown.substr(0, first.size() + second.size() + 3), first + "\r\n" + second + "\n");
  EXPECT_EQ(std::count(grown.begin(), grown.end(), '\n'), 3);

  // A last line without a chain text fails before anything is written.
  for (const std::string& bad : {std::string("{\"chain\": 5}\n"), std::string("not json\n"),
                                std::string("\xff\n")}) {
    s3.put_object("ledger", std::string(LEDGER_KEY), bad);
    EXPECT_THROW(append_ledger(s3, "ledger", {a}), Error);
    EXPECT_EQ(s3.get_object("ledger", std::string(LEDGER_KEY)), bad);
  }
  // A missing bucket is no missing ledger.
  EXPECT_THROW(append_ledger(s3, "no-such-bucket", {a}), s3::S3Error);
}

TEST(QelTier, ScansOddKeysAndChangedOriginals) {
  S3TestStore store;
  s3::Client s3 = store.client();
  s3.create_bucket("odd");
  const std::string csv = table_csv(50);
  for (const char* key : {"a b+c.csv", "\xc3\xa9/x.log", "a/../b", "keep.csv.gz"}) s3.put_object("odd", key, csv);

  Settings settings;
  settings.bucket = "odd";
  settings.older_than = "0";
  settings.include = " , ";
  settings.now = 4102444800.0;
  std::vector<std::string> lines;
  const Log log = [&](const std::string& line) { lines.push_back(line); };

  settings.dry_run = true;
  auto dry = run_once(s3, settings, log);
  EXPECT_EQ(dry.size(), 3u);
  EXPECT_EQ(lines.back(), "== tiered 0 object(s); reclaimed 0 bytes ==");
  EXPECT_THROW(s3.head_object("odd", std::string(LEDGER_KEY)), s3::S3Error);

  // The original of "a/../b" changes between download and delete: it stays.
  settings.dry_run = false;
  settings.delete_original = true;
  lines.clear();
  auto recs = run_once(s3, settings, log, [&] {
    static int calls = 0;
    if (++calls == 2) s3.put_object("odd", "a/../b", csv + "more\n");
  });
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0]["key"], "a b+c.csv");
  EXPECT_EQ(recs[1]["key"], "a/../b");
  EXPECT_FALSE(recs[1].contains("original_deleted"));
  EXPECT_TRUE(recs[0]["original_deleted"].get<bool>());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "  original changed since download, not deleted: a/../b (later scans skip it: its container "
                      "exists)"),
            lines.end());
  EXPECT_EQ(s3.get_object("odd", "a/../b"), csv + "more\n");
  for (const char* key : {"a b+c.csv.qel", "\xc3\xa9/x.log.qel", "a/../b.qel"})
    EXPECT_NO_THROW(s3.head_object("odd", key)) << key;
  EXPECT_THROW(s3.head_object("odd", "a b+c.csv"), s3::S3Error);
  EXPECT_THROW(s3.head_object("odd", "keep.csv.gz.qel"), s3::S3Error);

  lines.clear();
  EXPECT_TRUE(run_once(s3, settings, log).empty());
  EXPECT_EQ(lines, (std::vector<std::string>{"  skip (already tiered): a/../b",
                                             "== tiered 0 object(s); reclaimed 0 bytes =="}));
}

TEST(QelTier, FailedScanStillRecordsWhatItTiered) {
  S3TestStore store;
  s3::Client s3 = store.client();
  s3.create_bucket("fails");
  for (const char* key : {"1.csv", "2.csv", "3.csv"}) s3.put_object("fails", key, table_csv(20));
  Settings settings;
  settings.bucket = "fails";
  settings.older_than = "-1";
  settings.delete_original = true;
  std::vector<std::string> lines;
  int calls = 0;
  EXPECT_THROW(run_once(s3, settings, [&](const std::string& l) { lines.push_back(l); },
                        [&] {
                          if (++calls == 3) throw OSError("disk full");
                        }),
               OSError);
  EXPECT_EQ(lines.back().rfind("  tiered 2.csv: ", 0), 0u);  // no summary line
  EXPECT_EQ(store.boto3(std::string("sys.argv[1:] = ['fails']\n") + CHECK_CHAIN), "2\n");
  EXPECT_NO_THROW(s3.head_object("fails", "3.csv"));
}

TEST(QelTier, ObjectsNewerThanTheThresholdWait) {
  S3TestStore store;
  s3::Client s3 = store.client();
  s3.create_bucket("age");
  s3.put_object("age", "x.csv", table_csv(5));
  const double modified = epoch_seconds(s3.list_objects_v2("age", "").contents.at(0).last_modified);
  Settings settings;
  settings.bucket = "age";
  settings.older_than = "60";
  settings.dry_run = true;
  std::vector<std::string> lines;
  const Log log = [&](const std::string& l) { lines.push_back(l); };
  settings.now = modified + 60 - 0.25;
  EXPECT_TRUE(run_once(s3, settings, log).empty());
  settings.now = modified + 60;
  EXPECT_EQ(run_once(s3, settings, log).size(), 1u);
}

}  // namespace
}  // namespace qel::tier
