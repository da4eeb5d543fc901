// The scan's policy pieces and the command line, without a store.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "agents/download_check.h"
#include "agents/qel_tier.h"
#include "common/ascii_text.h"
#include "common/errors.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/run_program.h"

namespace qel::tier {
namespace {

using testing_support::run_program;

TEST(TierPolicy, DurationTexts) {
  // The number is read as every real number of a command line is: a number
  // below the smallest double is no zero, but cut toward zero it is 0 s.
  const std::pair<const char*, long long> good[] = {
      {"7d", 604800}, {"12H", 12 * 3600}, {"  30m ", 1800}, {"90s", 90},     {"3600", 3600},  {"0", 0},
      {"1.5h", 5400}, {"2w", 2 * 604800}, {"7 d", 604800},  {"1.9s", 1},     {"-1d", -86400}, {"1e1m", 600},
      {".5m", 30},    {"+2h", 7200},      {"1e-400", 0},    {"-1e-400d", 0}, {"1E-400W", 0}};
  for (const auto& [text, seconds] : good) EXPECT_EQ(duration_seconds(text), seconds) << text;
  for (const char* bad : {"", "s", "10x", "5 days", "d7", "1.2.3h", "+-1d", "1e", "0x10s", "- 5"}) {
    EXPECT_THROW(duration_seconds(bad), InvalidValue) << bad;
    EXPECT_FALSE(duration_value(bad)) << bad;
  }
  // Durations, only past what a threshold holds (an infinity, however it is
  // spelt, and NaN, which lies in no range): their own refusal.
  const std::pair<const char*, long long> edges[] = {{"9.2e18", 9200000000000000000},
                                                     {"-9.2e18s", -9200000000000000000}};
  for (const auto& [text, seconds] : edges) EXPECT_EQ(duration_seconds(text), seconds) << text;
  for (const std::string far : {"-1e30d", "-9223372036854775808", "9.3e18", "1e400s", "2e13w", "inf", "-INF", "infd",
                                "Infinity", "1e400", "-1e400m", "nan", "NaNs"}) {
    EXPECT_TRUE(duration_value(far)) << far;
    try {
      duration_seconds(far);
      ADD_FAILURE() << far << " taken";
    } catch (const InvalidValue& e) {
      EXPECT_EQ(std::string(e.what()), "duration out of range: '" + far + "' (-9.2e18 to 9.2e18 seconds)");
    }
  }
}

TEST(TierPolicy, NamePolicy) {
  const std::vector<std::string> csv_log = {"*.csv", "*.log"};
  struct Case {
    const char* key;
    std::vector<std::string> includes;
    bool tiered;
  };
  const Case cases[] = {
      {".qel_tier_ledger.jsonl", {"*.jsonl"}, false},
      {"logs/.qel_tier_ledger.jsonl", {"*.jsonl"}, true},
      {"a/b/data.csv.gz", {}, false},
      {"a/b/data.csv.qel", {"*"}, false},
      {"data.GZ", {}, true},
      {"a/b/data.csv", csv_log, true},
      {"a/b.csv/readme", csv_log, false},
      {"a/b/DATA.CSV", csv_log, false},
      {"folder/", csv_log, false},
      {"folder/", {"*"}, true},
      {".hidden.csv", csv_log, true},
      {"x1.csv", {"x[!0-9].csv"}, false},
      {"xa.csv", {"x[!0-9].csv"}, true},
      {"a\\b.csv", {"a\\b.csv"}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(should_tier(c.key, c.includes), c.tiered) << c.key;
}

TEST(TierPolicy, TimesKeepTheirFraction) {
  EXPECT_DOUBLE_EQ(epoch_seconds("1970-01-01T00:00:10.250Z"), 10.25);
  EXPECT_DOUBLE_EQ(epoch_seconds("2026-12-14T10:00:00+01:00"), epoch_seconds("2026-12-14T09:00:00Z"));
  EXPECT_THROW(epoch_seconds("yesterday"), InvalidValue);
}

std::string program() { return std::string(QEL_TEST_BINARY_DIR) + "/bin/qel_tier"; }

TEST(TierCommandLine, UsageHelpAndStatuses) {
  auto no_bucket = run_program({program()});
  EXPECT_EQ(no_bucket.status, 2);
  EXPECT_NE(no_bucket.err.find("--bucket"), std::string::npos);

  auto help = run_program({program(), "--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* option : {"--bucket", "--endpoint", "--region", "--access-key", "--secret-key", "--prefix",
                             "--older-than", "--include", "--delete-original", "--interval", "--once", "--dry-run",
                             "age threshold, e.g. 7d / 12h / 30m / 0", "seconds between scans (loop mode)",
                             "Transparent S3 cold-tiering to QEL", "qel-tier"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  EXPECT_EQ(help.out.find("--now"), std::string::npos);

  for (std::vector<std::string> bad : {std::vector<std::string>{"--bucket", "b", "--interval", "1.5"},
                                       {"--bucket", "b", "--now", "soon"},
                                       {"--bucket", "b", "--unknown"},
                                       {"--bucket", "b", "--d"},
                                       {"--bucket"}}) {
    bad.insert(bad.begin(), program());
    EXPECT_EQ(run_program(bad).status, 2) << bad[bad.size() - 1];
  }
}

TEST(TieringLedger, RecordsAnotherWriterStoredAreLeftOut) {
  const tiering::RecordMembers members{"key", "sha256", "orig_bytes", "etag"};
  const std::string a(64, 'a'), b(64, 'b');
  const auto line = [&](const tiering::Record& record) {
    std::string previous;
    return tiering::chained_lines({record}, previous).front();
  };
  const std::vector<std::string> ledger = {
      line({{"key", "x.csv"}, {"action", "tiered"}, {"sha256", a}}),
      line({{"key", "gone.csv"}, {"action", "tiered"}, {"sha256", a}, {"original_deleted", true}}),
      line({{"key", "y.csv"}, {"action", "verify_failed"}, {"sha256", a}}),
      line({{"key", "v.csv"}, {"action", "tiered"}, {"sha256", a}, {"etag", "e1"}}),
      "not json",
  };
  struct Case {
    const char* what;
    tiering::Record record;
    bool new_to_the_ledger;
  };
  const Case cases[] = {
      {"same key and digest", {{"key", "x.csv"}, {"action", "tiered"}, {"sha256", a}, {"ts", 5}}, false},
      {"says less than the ledger", {{"key", "gone.csv"}, {"action", "tiered"}, {"sha256", a}}, false},
      {"says the original goes, which the ledger does not",
       {{"key", "x.csv"}, {"action", "tiered"}, {"sha256", a}, {"original_deleted", true}},
       true},
      {"another digest (the object replaced and tiered again)",
       {{"key", "x.csv"}, {"action", "tiered"}, {"sha256", b}},
       true},
      {"a key recorded by no tiered line", {{"key", "y.csv"}, {"action", "tiered"}, {"sha256", a}}, true},
      {"no digest to compare", {{"key", "x.csv"}, {"action", "tiered"}}, true},
      {"the same version", {{"key", "v.csv"}, {"action", "tiered"}, {"sha256", a}, {"etag", "e1"}}, false},
      {"the same bytes written again (another version)",
       {{"key", "v.csv"}, {"action", "tiered"}, {"sha256", a}, {"etag", "e2"}},
       true},
      {"a version where the ledger names none",
       {{"key", "x.csv"}, {"action", "tiered"}, {"sha256", a}, {"etag", "e1"}},
       true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tiering::not_yet_recorded(ledger, {c.record}, members).size(), c.new_to_the_ledger ? 1u : 0u) << c.what;
}

TEST(DownloadCheck, BytesAreTheObjectListed) {
  const std::string md5 = "0123456789abcdef0123456789abcdef", other = "ffffffffffffffffffffffffffffffff";
  s3::ListEntry listed;
  listed.key = "k.csv";
  listed.size = 10;
  listed.etag = "\"" + md5 + "\"";
  struct Case {
    const char* what;
    std::function<void(s3::ListEntry&, s3::ObjectInfo&)> change;
    bool trusted;
  };
  const Case cases[] = {
      {"as listed", [](s3::ListEntry&, s3::ObjectInfo&) {}, true},
      {"fewer bytes than listed", [](s3::ListEntry&, s3::ObjectInfo& got) { got.size = 9; }, false},
      {"another Content-Length", [](s3::ListEntry&, s3::ObjectInfo& got) { got.content_length = 11; }, false},
      {"no Content-Length", [](s3::ListEntry&, s3::ObjectInfo& got) { got.content_length.reset(); }, true},
      {"another ETag than listed", [&](s3::ListEntry&, s3::ObjectInfo& got) { got.etag = other; }, false},
      {"no ETag in the reply", [](s3::ListEntry&, s3::ObjectInfo& got) { got.etag.clear(); }, false},
      {"ETags with and without quotes, upper-case digits",
       [&](s3::ListEntry& l, s3::ObjectInfo& got) {
         l.etag = ascii_upper(md5);
         got.etag = "\"" + ascii_upper(md5) + "\"";
       },
       true},
      {"other bytes under a plain MD5 ETag", [&](s3::ListEntry&, s3::ObjectInfo& got) { got.md5 = other; }, false},
      {"other bytes under S3's own key (its ETag is the MD5)",
       [&](s3::ListEntry&, s3::ObjectInfo& got) {
         got.md5 = other;
         got.server_side_encryption = "AES256";
       },
       false},
      {"a listing without ETag: the reply's is still checked",
       [&](s3::ListEntry& l, s3::ObjectInfo& got) {
         l.etag.clear();
         got.md5 = other;
       },
       false},
      // Under these an S3 ETag is no MD5: only sizes and ETag equality hold.
      {"a multipart ETag",
       [&](s3::ListEntry& l, s3::ObjectInfo& got) {
         l.etag = got.etag = "\"" + md5 + "-3\"";
         got.md5 = other;
       },
       true},
      {"a KMS key",
       [&](s3::ListEntry&, s3::ObjectInfo& got) {
         got.md5 = other;
         got.server_side_encryption = "aws:kms";
       },
       true},
      {"a KMS key, dual-layer",
       [&](s3::ListEntry&, s3::ObjectInfo& got) {
         got.md5 = other;
         got.server_side_encryption = "aws:kms:dsse";
       },
       true},
      {"a customer key",
       [&](s3::ListEntry&, s3::ObjectInfo& got) {
         got.md5 = other;
         got.customer_key_algorithm = "AES256";
       },
       true},
      {"a KMS key and fewer bytes than listed",
       [&](s3::ListEntry&, s3::ObjectInfo& got) {
         got.server_side_encryption = "aws:kms";
         got.size = 3;
       },
       false},
  };
  for (const Case& c : cases) {
    s3::ListEntry l = listed;
    s3::ObjectInfo got;
    got.size = 10;
    got.content_length = 10;
    got.etag = listed.etag;
    got.md5 = md5;
    c.change(l, got);
    EXPECT_EQ(download_mismatch(l, got).has_value(), !c.trusted) << c.what;
  }
}

TEST(TierCommandLine, BadThresholdFailsBeforeAnyRequest) {
  // Nothing listens on the endpoint: a listing request would fail differently.
  const testing_support::ClosedLoopbackPort nobody;
  auto once = run_program({program(), "--buck=b", "--endpoint", nobody.url(""), "--once", "--older", "5 days"});
  EXPECT_EQ(once.status, 2);
  EXPECT_EQ(once.out, "");
  EXPECT_EQ(once.err,
            "Usage: qel-tier [OPTIONS]\nqel-tier: error: --older-than: invalid duration: '5 days' (seconds, "
            "or a number followed by s, m, h, d or w)\n");

  // In loop mode too: a threshold no scan could use, or a negative pause,
  // is refused before the first scan instead of failing every one.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--older-than", "x"}, std::vector<std::string>{"--interval", "-1"},
        std::vector<std::string>{"--older-than", "7days"}}) {
    std::vector<std::string> argv{program(), "--bucket", "b", "--endpoint", nobody.url("")};
    argv.insert(argv.end(), bad.begin(), bad.end());
    // A loop that took the threshold would scan on without end: watched,
    // and given up on after the suite's limit.
    testing_support::WatchedChild loop(argv);
    const std::optional<int> status = loop.end_within(testing_support::kGenerousWait);
    ASSERT_TRUE(status) << bad[0] << ": " << loop.account();
    EXPECT_EQ(*status, 2) << loop.account();
    const std::string err = loop.standard_error();
    EXPECT_EQ(err.rfind("Usage: qel-tier [OPTIONS]\nqel-tier: error: " + bad[0] + ": ", 0), 0u) << err;
    EXPECT_EQ(err.find("scan error"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace qel::tier
