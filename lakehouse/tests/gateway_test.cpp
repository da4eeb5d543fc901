// The cold-tier gateway: the Range grammar, materialisation and both caches,
// the HTTP replies as real clients see them (curl, a raw socket), directory
// tiering with its read-back check, and the program's serve and tier.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arrow/builder.h>
#include <gtest/gtest.h>

#include "common/file_io.h"
#include "common/file_trust.h"
#include "common/json_text.h"
#include "common/memory_budget.h"
#include "common/printed_forms.h"
#include "container/constants.h"
#include "container/sha256.h"
#include "lakehouse/byte_range.h"
#include "lakehouse/cold_tier_gateway.h"
#include "lakehouse/conversion_memory.h"
#include "lakehouse/parquet_bridge.h"
#include "lakehouse/schema_sidecar.h"
#include "lakehouse/tier_directory.h"
#include "readers/arrow_status.h"
#include "readers/duckdb_connection.h"
#include "server/http_server.h"
#include "server/reply_file.h"
#include "tests/support/arrow_tables.h"
#include "tests/support/ext4_image.h"
#include "tests/support/file_event_action.h"
#include "tests/support/gateway_process.h"
#include "tests/support/generous_wait.h"
#include "tests/support/http_replies.h"
#include "tests/support/line_reporting_child.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/loopback_request.h"
#include "tests/support/open_files.h"
#include "tests/support/process_limits.h"
#include "tests/support/process_memory.h"
#include "tests/support/quick_container.h"
#include "tests/support/redirected_descriptor.h"
#include "tests/support/run_program.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/scratch_dir.h"

namespace fs = std::filesystem;

namespace qel {
namespace {

using testing_support::curl_reply;
using testing_support::generous_wait_seconds;
using testing_support::HttpReply;
using testing_support::kGenerousWait;
using testing_support::LineReportingChild;
using testing_support::make_table;
using testing_support::more_names_of;
using testing_support::ProgramResult;
using testing_support::run_program;
using testing_support::ScratchDir;
using testing_support::slurp_file;
using testing_support::split_http_reply;
using testing_support::status_line;
using testing_support::write_parquet;

const std::string kRawClient = std::string(QEL_TEST_SOURCE_DIR) + "/server/tests/raw_client.py";
const std::string& kGateway = testing_support::kGatewayProgram;
const std::string kUnreadReplies = std::string(QEL_TEST_SOURCE_DIR) + "/server/tests/unread_replies.py";

std::shared_ptr<arrow::Table> sample_table() {
  return make_table({{"id", arrow::int64(), "[1, 2, 3, 4]"},
                     {"city", arrow::utf8(), R"(["Oslo", "Lima", "Pune", "Oslo"])"},
                     {"amount", arrow::float64(), "[1.5, 2.25, -3.0, 4.125]"}});
}

std::shared_ptr<arrow::Table> table_of_bytes(const ScratchDir& dir, const std::string& bytes) {
  const std::string path = dir.file("read-back.parquet");
  write_file_atomic(path, bytes);
  auto table = read_table(path);
  fs::remove(path);
  return table;
}

std::size_t parquet_files_in(const std::string& dir, bool non_empty_only) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.size() > 8 && name.substr(name.size() - 8) == ".parquet" && (!non_empty_only || fs::file_size(e)))
      ++n;
  }
  return n;
}

constexpr std::int64_t kWholeSecond = 1000000000;

// A file system whose timestamps are whole seconds, as ext4 with 128-byte
// inodes keeps them (mounted where the test may mount: see why_not()).
class WholeSecondFileSystem : public testing_support::Ext4Image {
 public:
  WholeSecondFileSystem() : Ext4Image(Times::whole_seconds) {}
};

// Requests sent at once on connections of their own, their replies read
// later (each whole: the server closes after it), for tests that keep some
// requests waiting and look at others meanwhile. Closed with the object.
class OpenRequests {
 public:
  OpenRequests(int port, const std::vector<std::string>& targets) {
    for (const std::string& target : targets) {
      const int fd = testing_support::send_on_new_connection(port, "GET " + target + " HTTP/1.0\r\n\r\n");
      if (fd < 0) ADD_FAILURE() << "cannot send " << target.substr(0, 80) << ": " << std::strerror(errno);
      fds_.push_back(fd);
    }
  }
  OpenRequests(const OpenRequests&) = delete;
  OpenRequests& operator=(const OpenRequests&) = delete;
  ~OpenRequests() {
    for (const int fd : fds_)
      if (fd >= 0) ::close(fd);
  }

  std::size_t size() const { return fds_.size(); }
  // The requests whose replies have begun to come, once at least
  // `at_least` of them have (or `limit` passed).
  std::vector<std::size_t> answered(std::size_t at_least, std::chrono::seconds limit) const {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::vector<pollfd> polled;
      for (const int fd : fds_) polled.push_back({fd, POLLIN, 0});
      ::poll(polled.data(), polled.size(), 100);
      std::vector<std::size_t> ready;
      for (std::size_t i = 0; i < polled.size(); ++i)
        if (polled[i].revents != 0) ready.push_back(i);
      if (ready.size() >= at_least || std::chrono::steady_clock::now() > give_up) return ready;
    }
  }
  // The whole reply to request `i`, read until the server closes; what came
  // within `limit`.
  std::string reply(std::size_t i, std::chrono::seconds limit = kGenerousWait) const {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    std::string got;
    char buffer[65536];
    for (;;) {
      pollfd polled{fds_[i], POLLIN, 0};
      if (::poll(&polled, 1, 100) > 0) {
        const ssize_t n = ::recv(fds_[i], buffer, sizeof buffer, 0);
        if (n <= 0) return got;
        got.append(buffer, static_cast<std::size_t>(n));
      } else if (std::chrono::steady_clock::now() > give_up) {
        return got;
      }
    }
  }

 private:
  std::vector<int> fds_;
};

// The soft limit of open files raised to the hard one; false when even that
// is below `needed`.
bool open_files_allowed(rlim_t needed) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < needed) return false;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

TEST(ByteRange, EveryFormOfTheGrammar) {
  using R = std::optional<std::pair<std::int64_t, std::int64_t>>;
  struct Case {
    std::optional<std::string> value;
    std::int64_t total;
    R expected;
  };
  const std::vector<Case> served = {
      {std::nullopt, 100, std::nullopt},  {"", 100, std::nullopt},        {"items=0-9", 100, std::nullopt},
      {"Bytes=0-9", 100, std::nullopt},   {"bytes =0-9", 100, std::nullopt}, {"bytes=0-0", 100, R({0, 0})},
      {"bytes=-8", 100, R({92, 99})},     {"bytes=10", 100, R({10, 99})}, {"bytes=100-", 200, R({100, 199})},
      {"bytes= 5 - 9", 100, R({5, 9})},   {"bytes=0-999", 100, R({0, 99})}, {"bytes=-500", 100, R({0, 99})},
      {"bytes=+5-+9", 100, R({5, 9})},
  };
  for (const Case& c : served) EXPECT_EQ(parse_byte_range(c.value, c.total), c.expected) << c.value.value_or("-");
  for (const char* malformed : {"bytes=0-1,5-6", "bytes=-", "bytes=", "bytes=-0", "bytes=a-9", "bytes=0-x",
                                "bytes=-5-9"})
    EXPECT_THROW(parse_byte_range(std::string(malformed), 100), InvalidValue) << malformed;
  for (const char* outside : {"bytes=100-", "bytes=50-10", "bytes=5--3", "bytes=99999999999999999999-"}) {
    bool raised = false;
    try {
      parse_byte_range(std::string(outside), 100);
    } catch (const RangeNotSatisfiable&) {
      raised = true;
    }
    EXPECT_TRUE(raised) << outside;
  }
  EXPECT_THROW(parse_byte_range(std::string("bytes=0-0"), 0), RangeNotSatisfiable);
}

// Numbers are integers of any length: past 64 bits they still clamp an end,
// give a longer suffix the whole entity, and put a start beyond the entity.
TEST(ByteRange, NumbersBeyondSixtyFourBits) {
  using R = std::optional<std::pair<std::int64_t, std::int64_t>>;
  const std::string huge = "99999999999999999999999999999999999999";
  const struct {
    std::string value;
    std::int64_t total;
    R expected;  // absent: not satisfiable
  } cases[] = {
      {"bytes=0-18446744073709551615", 100, R({0, 99})},
      {"bytes=0-18446744073709551616", 100, R({0, 99})},
      {"bytes=0-9223372036854775807", 100, R({0, 99})},
      {"bytes=0-" + huge, 100, R({0, 99})},
      {"bytes=0- +" + huge + " ", 100, R({0, 99})},
      {"bytes=7-" + huge, INT64_MAX, R({7, INT64_MAX - 1})},
      {"bytes=-9223372036854775808", 100, R({0, 99})},
      {"bytes=-18446744073709551616", 100, R({0, 99})},
      {"bytes=-" + huge, 100, R({0, 99})},
      {"bytes=-" + huge, INT64_MAX, R({0, INT64_MAX - 1})},
      {"bytes=-00000000000000000000000008", 100, R({92, 99})},
      {"bytes=000000000000000000000000005-0000000000000000000000009", 100, R({5, 9})},
      {"bytes=" + huge, 100, std::nullopt},
      {"bytes=" + huge + "-", 100, std::nullopt},
      {"bytes=18446744073709551616-18446744073709551617", 100, std::nullopt},
      {"bytes=9223372036854775807-", INT64_MAX, std::nullopt},
      {"bytes=+" + huge + "-5", 100, std::nullopt},
      {"bytes=5--" + huge, 100, std::nullopt},
      {"bytes=-" + huge, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value + " of " + std::to_string(c.total));
    if (c.expected) {
      EXPECT_EQ(parse_byte_range(c.value, c.total), c.expected);
    } else {
      EXPECT_THROW(parse_byte_range(c.value, c.total), RangeNotSatisfiable);
    }
  }
  // A negative suffix of any length is still no positive length.
  EXPECT_THROW(parse_byte_range("bytes=--" + huge, 100), InvalidValue);
  EXPECT_THROW(parse_byte_range("bytes=0-" + huge + "x", 100), InvalidValue);
}

// A conversion is estimated by the text its sidecar says its table holds,
// whatever its container's size or its cells suggest; without that size,
// by the larger of those.
TEST(ConversionEstimate, TheTextASidecarGivesCounts) {
  constexpr std::uint64_t kLongTexts = 100000 * 1004;  // a hundred thousand texts of 1,001 characters
  const std::uint64_t by_cells = estimated_conversion_bytes(390, 100000, 1);
  EXPECT_GT(estimated_conversion_bytes(390, 100000, 1, kLongTexts), by_cells + 2 * kLongTexts);
  // A container of text that hardly compresses: its text is no larger for it.
  EXPECT_LT(estimated_conversion_bytes(10 << 20, 1000, 2, 12 << 20), estimated_conversion_bytes(10 << 20, 1000, 2));
  EXPECT_EQ(estimated_conversion_bytes(0, 0, 0, UINT64_MAX), UINT64_MAX);
}

TEST(GatewayKey, LeadingSlashesAndQueryGoRefusalsHold) {
  EXPECT_EQ(gateway_key("//x.parquet?v=2"), "x.parquet");
  EXPECT_EQ(gateway_key("/a%2Fb?x?y"), "a%2Fb");
  EXPECT_EQ(gateway_key("/"), "");
  for (const char* key : {"sub/x.parquet", "..x.parquet", "a..b.parquet", "C:x.parquet", "a\\b"})
    EXPECT_TRUE(gateway_key_refused(key)) << key;
  for (const char* key : {"x.parquet", "", "a.b.parquet"}) EXPECT_FALSE(gateway_key_refused(key)) << key;
}

class GatewayCaches : public ::testing::Test {
 protected:
  ScratchDir root;
  ScratchDir cache;

  void SetUp() override {
    write_parquet(*sample_table(), root.file("sales.parquet"));
    to_qel(root.file("sales.parquet"), root.file("sales.parquet.qel"));
    fs::remove(root.file("sales.parquet"));
  }
};

TEST_F(GatewayCaches, MissThenMemoryHitThenDiskHitInANewGateway) {
  Bytes first;
  {
    ColdTierGateway gateway(root.path(), "127.0.0.1", 0, cache.path());
    first = gateway.materialize("sales.parquet");
    ASSERT_TRUE(first);
    EXPECT_TRUE(same_table_values(*table_of_bytes(root, *first), *sample_table()));
    EXPECT_EQ(gateway.misses(), 1u);
    EXPECT_EQ(gateway.hits(), 0u);
    EXPECT_EQ(slurp_file(gateway.cache_path("sales.parquet")), *first);
    EXPECT_EQ(testing_support::file_mode(gateway.cache_path("sales.parquet")) & 0777, 0600u);
    Bytes second = gateway.materialize("sales.parquet");
    EXPECT_EQ(second.get(), first.get()) << "a memory hit returns the cached bytes themselves";
    EXPECT_EQ(gateway.hits(), 1u);
    EXPECT_EQ(gateway.misses(), 1u);
  }
  ColdTierGateway again(root.path(), "127.0.0.1", 0, cache.path());
  const std::string cached = again.cache_path("sales.parquet");
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(5);
  fs::last_write_time(publication_path(cached), long_ago);
  const auto written = fs::last_write_time(cached);
  Bytes third = again.materialize("sales.parquet");
  EXPECT_EQ(*third, *first);
  EXPECT_EQ(again.hits(), 1u);
  EXPECT_EQ(again.misses(), 0u);
  // The hit is marked on the record, for the eviction order; the cache
  // file's own time, which tells a write to it, stays.
  EXPECT_GT(fs::last_write_time(publication_path(cached)), fs::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_EQ(fs::last_write_time(cached), written);
  EXPECT_TRUE(again.mem_value("sales.parquet"));
}

TEST_F(GatewayCaches, PlainFileAbsentAndPrecedence) {
  ColdTierGateway gateway(root.path(), "127.0.0.1", 0, cache.path());
  root.write("plain.bin", "plain bytes");
  EXPECT_EQ(*gateway.materialize("plain.bin"), "plain bytes");
  EXPECT_EQ(gateway.misses(), 1u);
  EXPECT_EQ(gateway.materialize("nothing.parquet"), nullptr);
  EXPECT_EQ(gateway.misses(), 1u);
  EXPECT_FALSE(path_exists(gateway.cache_path("nothing.parquet")));
  // A plain file beside the container: the container's table is served.
  root.write("sales.parquet", "not parquet at all");
  EXPECT_NE(*gateway.materialize("sales.parquet"), "not parquet at all");
  // The empty key names the served folder itself: the failure propagates and
  // nothing is cached.
  EXPECT_THROW(gateway.materialize(""), Error);
  EXPECT_FALSE(path_exists(gateway.cache_path("")));
}

TEST_F(GatewayCaches, ZeroBudgetKeepsNoCacheFileAndOneMemoryEntry) {
  ColdTierGateway gateway(root.path(), "127.0.0.1", 0, cache.path(), 0);
  root.write("a.bin", "aaaa");
  root.write("b.bin", "bbbbbb");
  for (const char* key : {"sales.parquet", "a.bin", "b.bin"}) {
    ASSERT_TRUE(gateway.materialize(key)) << key;
    EXPECT_EQ(parquet_files_in(cache.path(), true), 0u) << key;
    EXPECT_EQ(gateway.mem_entries(), 1u);
    EXPECT_TRUE(gateway.mem_value(key));
  }
  EXPECT_EQ(gateway.mem_bytes(), 6);
}

TEST_F(GatewayCaches, EvictionRemovesOldestFirstToTheBudgetAndSparesOtherNames) {
  // Budget 1 MiB; three 400 KiB cache files of any origin, ages 3, 2, 1
  // hours, there when the gateway starts (what its folder holds is read
  // then).
  const std::string block(400 * 1024, 'x');
  const auto now = fs::file_time_type::clock::now();
  int age = 3;
  for (const char* name : {"old.parquet", "mid.parquet", "new.parquet"}) {
    cache.write(name, block);
    fs::last_write_time(cache.file(name), now - std::chrono::hours(age--));
  }
  cache.write("leftover.parquet.123.tmp", std::string(4 << 20, 'y'));
  ColdTierGateway(root.path(), "127.0.0.1", 0, cache.path(), 1).evict_if_needed();  // 1,228,800 > 1,048,576
  EXPECT_FALSE(path_exists(cache.file("old.parquet")));
  EXPECT_TRUE(path_exists(cache.file("mid.parquet")));
  EXPECT_TRUE(path_exists(cache.file("new.parquet")));
  EXPECT_TRUE(path_exists(cache.file("leftover.parquet.123.tmp")));
  // Exactly at the budget: nothing is removed.
  cache.write("fill.parquet", std::string(1048576 - 2 * block.size(), 'z'));
  ColdTierGateway(root.path(), "127.0.0.1", 0, cache.path(), 1).evict_if_needed();
  EXPECT_EQ(parquet_files_in(cache.path(), false), 3u);
}

TEST_F(GatewayCaches, MemoryCacheTrimsLeastRecentlyUsed) {
  ColdTierGateway gateway(root.path(), "127.0.0.1", 0, cache.path(), 1);
  const std::string half(600 * 1024, 'h');
  root.write("a.bin", half);
  root.write("b.bin", half);
  gateway.materialize("a.bin");
  gateway.materialize("b.bin");  // 1.2 MB > 1 MiB: a goes
  EXPECT_FALSE(gateway.mem_value("a.bin"));
  EXPECT_TRUE(gateway.mem_value("b.bin"));
  EXPECT_EQ(gateway.mem_bytes(), static_cast<std::int64_t>(half.size()));
}

// A cache file changed in place right after a request found it good is
// never served: neither from the cache folder nor as the open file that
// earlier replies still hold (which answers its key while they send). The
// change may fall in the same tick of the file clock as the check, so the
// file's stamp may read as before where timestamps are coarse. The cache is
// in `cache_dir`, file times read in steps of `time_step_ns`.
void expect_a_change_right_after_a_check_seen(const std::string& root, const std::string& cache_dir,
                                              std::int64_t time_step_ns) {
  const std::vector<std::pair<const char*, std::function<void(std::string&)>>> edits = {
      {"a byte flipped", [](std::string& b) { b[b.size() / 2] = static_cast<char>(b[b.size() / 2] ^ 1); }},
      {"the last byte changed", [](std::string& b) { b.back() = static_cast<char>(b.back() ^ 0x40); }},
  };
  ColdTierGateway gateway(root, "127.0.0.1", 0, cache_dir);
  gateway.read_file_times_in_steps_of(time_step_ns);
  // As a reply fetches it: from the cache file, never into the memory cache.
  const GatewayEntity made = gateway.fetch("sales.parquet", false);
  ASSERT_TRUE(made.file && !made.data);
  const std::string published = made.file->read(0, made.file->size());
  const std::string entry = gateway.cache_path("sales.parquet");
  for (const auto& [what, edit] : edits) {
    SCOPED_TRACE(what);
    for (int round = 0; round < 20; ++round) {
      const GatewayEntity found = gateway.fetch("sales.parquet", false);
      ASSERT_TRUE(found.file);
      ASSERT_TRUE(found.file->read(0, published.size()) == published);
      std::string bytes = published;
      edit(bytes);
      const int fd = ::open(entry.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
      ::close(fd);
      const GatewayEntity again = gateway.fetch("sales.parquet", false);
      ASSERT_TRUE(again.file);
      ASSERT_EQ(again.file->size(), published.size());
      EXPECT_TRUE(again.file->read(0, published.size()) == published) << "round " << round;
    }
  }
}

TEST_F(GatewayCaches, AChangeRightAfterACheckIsSeen) {
  expect_a_change_right_after_a_check_seen(root.path(), cache.path(), 1);
}

// The same where the file system stamps whole seconds (a change in the
// second of the last one leaves the stamp as it was): read so here, and on
// such a file system where the test can mount one.
TEST_F(GatewayCaches, AChangeRightAfterACheckIsSeenInWholeSecondTimes) {
  expect_a_change_right_after_a_check_seen(root.path(), cache.path(), kWholeSecond);
}

TEST_F(GatewayCaches, AChangeRightAfterACheckIsSeenOnAFileSystemOfWholeSeconds) {
  const WholeSecondFileSystem coarse;
  if (!coarse.mounted()) GTEST_SKIP() << coarse.why_not();
  expect_a_change_right_after_a_check_seen(root.path(), coarse.folder("cache"), 1);
}

// What a reply would send of an entity: its file's bytes, or its own.
std::string served_bytes(const GatewayEntity& entity) {
  if (entity.file) return entity.file->read(0, static_cast<std::size_t>(entity.file->size()));
  return entity.data ? *entity.data : "(nothing)";
}

// Waits until the wall clock is early in a second, so that the few writes
// a test makes next fall in one second of a file system's clock (where
// times are whole seconds, a change in the second of the last one then
// leaves the stamp as it was, which is the case tested).
void early_in_a_second() {
  for (;;) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_nsec < 200'000'000) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A moment long past, whole in seconds.
constexpr time_t kLongAgo = 1'700'000'000;

// Sets the modification time of the file at `path` back to kLongAgo, as
// `cp -p`, `rsync -t --inplace` and `touch -r` give a file the time of its
// source: its stamp then looks old, but its change time is now.
void set_modification_time_back(const std::string& path) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {kLongAgo, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << std::strerror(errno);
}

// A plain file rewritten in place with bytes of the same size right after it
// was served (in the same second, where file times are whole seconds) is
// served as it is now, to the library and to a reply, three times in turn;
// also where each write is followed by setting its modification time back
// to the same moment (the rewrite then leaves size, inode and modification
// time as they were, and the change time in the same second). The served
// folder is `root_dir`, file times read in steps of `time_step_ns`.
void expect_a_plain_rewrite_seen(const std::string& root_dir, std::int64_t time_step_ns) {
  for (const bool set_back : {false, true}) {
    SCOPED_TRACE(set_back ? "modification time set back after each write" : "as written");
    ScratchDir cache;
    ColdTierGateway gateway(root_dir, "127.0.0.1", 0, cache.path());
    gateway.read_file_times_in_steps_of(time_step_ns);
    const std::string plain = root_dir + "/plain.bin";
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const std::string before = "version " + std::to_string(round) + " before";
      const std::string after = "version " + std::to_string(round) + " after!";
      ASSERT_EQ(before.size(), after.size());
      early_in_a_second();
      write_file_atomic(plain, before);
      if (set_back) set_modification_time_back(plain);
      ASSERT_EQ(*gateway.materialize("plain.bin"), before);
      ASSERT_EQ(served_bytes(gateway.fetch("plain.bin", false)), before);
      const int fd = ::open(plain.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, after.data(), after.size(), 0), static_cast<ssize_t>(after.size()));
      ::close(fd);
      if (set_back) set_modification_time_back(plain);
      EXPECT_EQ(*gateway.materialize("plain.bin"), after) << "for the library";
      EXPECT_EQ(served_bytes(gateway.fetch("plain.bin", false)), after) << "for a reply";
    }
  }
}

TEST_F(GatewayCaches, APlainFileRewrittenRightAfterItWasServedIsServedAsItIsNow) {
  for (const std::int64_t step : {std::int64_t{1}, kWholeSecond}) {
    SCOPED_TRACE("file times in steps of " + std::to_string(step) + " ns");
    expect_a_plain_rewrite_seen(root.path(), step);
  }
}

TEST_F(GatewayCaches, APlainFileRewrittenRightAfterItWasServedIsServedAsItIsNowOnAFileSystemOfWholeSeconds) {
  const WholeSecondFileSystem coarse;
  if (!coarse.mounted()) GTEST_SKIP() << coarse.why_not();
  expect_a_plain_rewrite_seen(coarse.folder("root"), 1);
}

// A publication computes the digest of what it writes, and marking a hit
// for the eviction order moves nothing that tells a write: the hits after
// either check no bytes. A byte of the cache file is changed here, its
// modification time set back as it was (which no write of the gateway's
// own leaves), so that a check would find it changed and make the name
// again.
TEST_F(GatewayCaches, APublicationOrAMarkOfUseCostsNoCheck) {
  for (const std::int64_t step : {std::int64_t{1}, kWholeSecond}) {
    SCOPED_TRACE("file times in steps of " + std::to_string(step) + " ns");
    ScratchDir own_cache;
    ColdTierGateway gateway(root.path(), "127.0.0.1", 0, own_cache.path());
    gateway.read_file_times_in_steps_of(step);
    ASSERT_TRUE(gateway.fetch("sales.parquet", false).file);
    const std::string entry = gateway.cache_path("sales.parquet");
    const auto change_unseen = [&](std::size_t at) {
      struct stat st {};
      ASSERT_EQ(::stat(entry.c_str(), &st), 0) << std::strerror(errno);
      const int fd = ::open(entry.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      char byte = 0;
      ASSERT_EQ(::pread(fd, &byte, 1, static_cast<off_t>(at)), 1);
      byte = static_cast<char>(byte ^ 1);
      ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(at)), 1);
      const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
      ASSERT_EQ(::futimens(fd, times), 0) << std::strerror(errno);
      ::close(fd);
    };
    change_unseen(10);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(gateway.fetch("sales.parquet", false).file);
    EXPECT_EQ(gateway.misses(), 1u) << "right after the publication";
    EXPECT_EQ(gateway.hits(), 3u);
    fs::last_write_time(publication_path(entry), fs::file_time_type::clock::now() - std::chrono::hours(5));
    ASSERT_TRUE(gateway.fetch("sales.parquet", false).file);
    EXPECT_GT(fs::last_write_time(publication_path(entry)), fs::file_time_type::clock::now() - std::chrono::hours(1));
    change_unseen(11);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(gateway.fetch("sales.parquet", false).file);
    EXPECT_EQ(gateway.misses(), 1u) << "after the mark of use";
    EXPECT_EQ(gateway.hits(), 7u);
  }
}

// A cache file is served only while its record says what it holds: a record
// removed while the gateway runs, or another name's record put in its
// place, makes the next request a miss, and the name is published again
// with its record. Before, what was found of the file when it was first
// checked (or published) kept answering without its record.
TEST_F(GatewayCaches, ACacheFileWhoseRecordWasRemovedOrReplacedIsAMiss) {
  root.write("other.bin", "other bytes");
  struct Case {
    const char* what;
    std::function<void(const std::string& record, const std::string& others)> change;
  };
  const Case cases[] = {
      {"removed", [](const std::string& record, const std::string&) { fs::remove(record); }},
      {"another name's in its place",
       [](const std::string& record, const std::string& others) { write_file_atomic(record, slurp_file(others)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir own_cache;
    ColdTierGateway gateway(root.path(), "127.0.0.1", 0, own_cache.path());
    for (const char* key : {"sales.parquet", "other.bin", "sales.parquet"}) ASSERT_TRUE(gateway.fetch(key, false).file);
    ASSERT_EQ(gateway.misses(), 2u);
    const std::string record = publication_path(gateway.cache_path("sales.parquet"));
    c.change(record, publication_path(gateway.cache_path("other.bin")));
    ASSERT_TRUE(gateway.fetch("sales.parquet", false).file);
    EXPECT_EQ(gateway.misses(), 3u) << "served without its record";
    const std::optional<CachePublication> published = read_publication(gateway.cache_path("sales.parquet"));
    ASSERT_TRUE(published) << "published again without a record";
    EXPECT_EQ(published->key, "sales.parquet");
    EXPECT_TRUE(gateway.fetch("sales.parquet", false).file);
    EXPECT_EQ(gateway.misses(), 3u);
  }
}

// What is known of checked cache files goes with them: after many names
// evicted in turn it covers no more files than the folder holds, and no
// check leaves a record behind.
TEST_F(GatewayCaches, WhatIsKnownOfCacheFilesGoesWithThem) {
  ColdTierGateway gateway(root.path(), "127.0.0.1", 0, cache.path(), 1);
  for (int k = 0; k < 12; ++k) {
    const std::string name = "p" + std::to_string(k) + ".bin";
    root.write(name, std::string(400 * 1024, static_cast<char>('a' + k)));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(gateway.fetch(name, false).file) << name;
  }
  EXPECT_LE(gateway.checked_states().remembered(), parquet_files_in(cache.path(), false));
  EXPECT_EQ(gateway.checked_states().under_way(), 0u);
}

// Entries of empty files take no bytes, but each takes memory: the memory
// cache holds no more of them than its budget has room for.
TEST_F(GatewayCaches, EntriesOfEmptyFilesAreHeldToTheBudget) {
  ColdTierGateway gateway(root.path(), "127.0.0.1", 0, cache.path(), 1);
  constexpr int kFiles = 1200;
  const auto name_of = [](int k) {
    std::string name = std::to_string(k);
    name.resize(250, 'e');
    return name;
  };
  // Written first: a file just written is copied once it has settled.
  for (int k = 0; k < kFiles; ++k) root.write(name_of(k), "");
  for (int k = 0; k < kFiles; ++k) ASSERT_TRUE(gateway.materialize(name_of(k))) << k;
  EXPECT_EQ(gateway.mem_bytes(), 0);
  EXPECT_LT(gateway.mem_entries(), static_cast<std::size_t>(kFiles));
}

TEST(GatewayCacheFolder, DefaultIsPrivatePerUserAndPerRoot) {
  ScratchDir tmp;
  ScratchDir a;
  ScratchDir b;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  {
    ColdTierGateway ga(a.path());
    ColdTierGateway gb(b.path() + "/");
    EXPECT_NE(ga.cache_dir(), gb.cache_dir());
    EXPECT_EQ(fs::path(ga.cache_dir()).parent_path(), fs::path(gb.cache_dir()).parent_path());
    EXPECT_EQ(testing_support::file_mode(ga.cache_dir()) & 0777, 0700u);
    EXPECT_EQ(testing_support::file_mode(fs::path(ga.cache_dir()).parent_path().string()) & 0777, 0700u);
  }
  // A planted symbolic link or an open folder is refused.
  const std::string base = tmp.path() + "/qel_coldtier_cache-" + std::to_string(::geteuid());
  fs::remove_all(base);
  fs::create_directory_symlink(a.path(), base);
  EXPECT_THROW(ColdTierGateway(a.path()), OSError);
  fs::remove(base);
  fs::create_directory(base);
  fs::permissions(base, fs::perms::all);
  EXPECT_THROW(ColdTierGateway(a.path()), OSError);
  ::unsetenv("TMPDIR");
}

// An explicit cache folder another user could plant files in is refused, as
// the default one is: one not ours, or one others may write in. One of ours
// that only we may write, or a link to it, is used.
TEST(GatewayCacheFolder, AnExplicitFolderOthersCouldPlantInIsRefused) {
  ScratchDir root, base;
  struct Case {
    const char* what;
    fs::perms mode;
    bool another_owner;
    const char* refusal;  // nullptr: used
  };
  const Case cases[] = {
      {"ours, 0700", fs::perms::owner_all, false, nullptr},
      {"ours, 0755",
       fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
           fs::perms::others_exec,
       false, nullptr},
      {"ours, 0777", fs::perms::all, false, "writable by other users"},
      {"ours, 1777", fs::perms::all | fs::perms::sticky_bit, false, "writable by other users"},
      {"ours, 0770", fs::perms::owner_all | fs::perms::group_all, false, "writable by other users"},
      {"another user's, 0755",
       fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
           fs::perms::others_exec,
       true, "belongs to another user"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string folder = base.file("cache" + std::to_string(++n));
    fs::create_directory(folder);
    fs::permissions(folder, c.mode);
    if (c.another_owner) {
      // Root hands a folder to another user; anyone else, or root where no
      // other user can own a file (a user namespace mapping root alone),
      // finds one in "/" when it is another user's.
      if (::geteuid() != 0 || ::chown(folder.c_str(), 65534, 65534) != 0) {
        const std::string why = ::geteuid() != 0 ? "not root" : std::strerror(errno);
        struct stat st {};
        if (::stat("/", &st) != 0 || st.st_uid == ::geteuid())
          GTEST_SKIP() << "no folder of another user here: \"/\" is ours, and chown to 65534 fails (" << why << ")";
        folder = "/";
      }
    }
    if (!c.refusal) {
      EXPECT_EQ(ColdTierGateway(root.path(), "127.0.0.1", 0, folder).cache_dir(), folder);
      const std::string link = base.file("link" + std::to_string(n));
      fs::create_directory_symlink(folder, link);
      EXPECT_EQ(ColdTierGateway(root.path(), "127.0.0.1", 0, link).cache_dir(), link);
      continue;
    }
    try {
      ColdTierGateway gateway(root.path(), "127.0.0.1", 0, folder);
      ADD_FAILURE() << "used " << folder;
    } catch (const OSError& e) {
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
    // The program ends at once, serving nothing (stopped should it serve).
    LineReportingChild program({kGateway, "serve", root.path(), "--port", "0", "--cache", folder});
    EXPECT_EQ(program.first_line(), "");
    const std::string account = program.account();
    EXPECT_EQ(program.signal_and_wait_at_most(SIGTERM, kGenerousWait), 1) << account;
    EXPECT_NE(account.find("error: OSError: cache folder "), std::string::npos) << account;
    EXPECT_NE(account.find(c.refusal), std::string::npos) << account;
  }
}

// Folders the gateway makes for its cache, the missing parents included,
// are its own alone (0700) whatever the umask: under 002, the default for
// users whose group is their own, they were writable by the group and so
// refused, and left behind. What it makes on the way to a folder it then
// cannot make is removed again.
TEST(GatewayCacheFolder, FoldersItMakesArePrivateWhateverTheUmask) {
  ScratchDir root, base;
  int n = 0;
  const auto octal = [](unsigned mode) {
    std::ostringstream text;
    text << std::oct << mode;
    return text.str();
  };
  for (const mode_t mask : {mode_t{002}, mode_t{000}, mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE("umask " + octal(mask));
    const std::string made = base.file("new" + std::to_string(++n));
    const std::string folder = made + "/parent/c";
    const mode_t before = ::umask(mask);
    std::string used;
    try {
      used = ColdTierGateway(root.path(), "127.0.0.1", 0, folder).cache_dir();
    } catch (const OSError& e) {
      used = e.what();
    }
    ::umask(before);
    EXPECT_EQ(used, folder);
    for (const std::string& path : {made, made + "/parent", folder})
      EXPECT_EQ(octal(testing_support::file_mode(path) & 07777), "700") << path;
  }
  {
    // The program as a user with umask 002 runs it: it serves.
    const std::string folder = base.file("by-program/c");
    const mode_t before = ::umask(002);
    LineReportingChild program({kGateway, "serve", root.path(), "--port", "0", "--cache", folder}, {{}, true});
    ::umask(before);
    EXPECT_NE(program.first_line().find("serving"), std::string::npos) << program.account();
    EXPECT_EQ(program.signal_and_wait_at_most(SIGTERM, kGenerousWait), 0) << program.account();
    EXPECT_EQ(octal(testing_support::file_mode(folder) & 07777), "700");
  }
  // A last name too long for a folder: the folders made before it go again.
  const std::string made = base.file("made");
  EXPECT_THROW(ColdTierGateway(root.path(), "127.0.0.1", 0, made + "/parent/" + std::string(300, 'c')), OSError);
  EXPECT_FALSE(path_exists(made));
  const ProgramResult program =
      run_program({kGateway, "serve", root.path(), "--port", "0", "--cache", made + "/" + std::string(300, 'c')});
  EXPECT_EQ(program.status, 1);
  EXPECT_FALSE(path_exists(made));
}

// The library refuses cache and allowance sizes that bytes cannot count
// (the command line bounds its options itself).
TEST(GatewayLimits, SizesOutOfRangeAreRefused) {
  ScratchDir root, cache;
  constexpr std::int64_t kMost = INT64_MAX >> 20;
  const struct {
    std::int64_t cache_mb;
    std::int64_t conversion_mb;
    bool refused;
  } cases[] = {
      {0, 0, false},           {kMost, kMost, false},   {-1, 1024, true},        {2048, -1, true},
      {kMost + 1, 1024, true}, {2048, kMost + 1, true}, {INT64_MAX, 1024, true}, {INT64_MIN, 1024, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cache_mb) + " MiB, " + std::to_string(c.conversion_mb) + " MiB");
    if (c.refused) {
      EXPECT_THROW(ColdTierGateway(root.path(), "127.0.0.1", 0, cache.path(), c.cache_mb, c.conversion_mb),
                   InvalidValue);
    } else {
      const ColdTierGateway gateway(root.path(), "127.0.0.1", 0, cache.path(), c.cache_mb, c.conversion_mb);
      EXPECT_EQ(gateway.max_cache(), c.cache_mb << 20);
      EXPECT_EQ(gateway.conversion_memory()->limit(), static_cast<std::uint64_t>(c.conversion_mb) << 20);
    }
  }
}

// --- HTTP, seen by real clients ---

std::string raw_request(int port, const std::string& request) {
  return run_program({"/usr/bin/python3", kRawClient, std::to_string(port)}, "", request).out;
}

class GatewayHttp : public ::testing::Test {
 protected:
  ScratchDir root;
  ScratchDir cache;
  std::string entity;
  std::unique_ptr<ColdTierGateway> gateway;
  std::string url;

  void SetUp() override {
    for (int i = 0; i < 100; ++i) entity.push_back(static_cast<char>('A' + i % 26));
    root.write("x.parquet", entity);
    gateway = std::make_unique<ColdTierGateway>(root.path(), "127.0.0.1", 0, cache.path());
    url = gateway->start();
  }
};

TEST_F(GatewayHttp, TheReplyTable) {
  struct Case {
    std::string method;
    std::string path;
    std::string range;
    std::string status_line;
    std::vector<std::string> headers;  // in order, after Server and Date
    std::string body;
  };
  const std::string html = "Content-Type: text/html;charset=utf-8";
  const std::vector<Case> cases = {
      {"GET", "/x.parquet", "", "HTTP/1.0 200 OK", {"Content-Length: 100", "Accept-Ranges: bytes"}, entity},
      {"GET", "/x.parquet", "bytes=-8", "HTTP/1.0 206 Partial Content",
       {"Content-Range: bytes 92-99/100", "Accept-Ranges: bytes", "Content-Length: 8"}, entity.substr(92)},
      {"GET", "/x.parquet", "bytes= 5 - 9", "HTTP/1.0 206 Partial Content",
       {"Content-Range: bytes 5-9/100", "Accept-Ranges: bytes", "Content-Length: 5"}, entity.substr(5, 5)},
      {"GET", "/x.parquet", "bytes=0-0", "HTTP/1.0 206 Partial Content",
       {"Content-Range: bytes 0-0/100", "Accept-Ranges: bytes", "Content-Length: 1"}, "A"},
      {"HEAD", "/x.parquet", "bytes=0-9", "HTTP/1.0 206 Partial Content",
       {"Content-Range: bytes 0-9/100", "Accept-Ranges: bytes", "Content-Length: 10"}, ""},
      {"GET", "/x.parquet", "bytes=100-", "HTTP/1.0 416 Range Not Satisfiable",
       {"Content-Range: bytes */100", "Content-Length: 0"}, ""},
      {"GET", "/x.parquet", "bytes=0-18446744073709551615", "HTTP/1.0 206 Partial Content",
       {"Content-Range: bytes 0-99/100", "Accept-Ranges: bytes", "Content-Length: 100"}, entity},
      {"GET", "/x.parquet", "bytes=-9223372036854775808", "HTTP/1.0 206 Partial Content",
       {"Content-Range: bytes 0-99/100", "Accept-Ranges: bytes", "Content-Length: 100"}, entity},
      {"HEAD", "/x.parquet", "bytes=-123456789012345678901234567890", "HTTP/1.0 206 Partial Content",
       {"Content-Range: bytes 0-99/100", "Accept-Ranges: bytes", "Content-Length: 100"}, ""},
      {"GET", "/x.parquet", "bytes=123456789012345678901234567890-", "HTTP/1.0 416 Range Not Satisfiable",
       {"Content-Range: bytes */100", "Content-Length: 0"}, ""},
      {"GET", "/x.parquet", "items=0-9", "HTTP/1.0 200 OK", {"Content-Length: 100", "Accept-Ranges: bytes"}, entity},
      {"GET", "//x.parquet?v=2", "", "HTTP/1.0 200 OK", {"Content-Length: 100", "Accept-Ranges: bytes"}, entity},
      {"GET", "/x.parquet", "bytes=0-1,5-6", "HTTP/1.0 400 malformed Range", {"Connection: close", html}, "*"},
      {"GET", "/x.parquet", "bytes=-", "HTTP/1.0 400 malformed Range", {"Connection: close", html}, "*"},
      {"GET", "/..x.parquet", "bytes=0-0", "HTTP/1.0 403 Forbidden", {"Connection: close", html}, "*"},
      {"GET", "/sub/x.parquet", "", "HTTP/1.0 403 Forbidden", {"Connection: close", html}, "*"},
      {"GET", "/C:x.parquet", "", "HTTP/1.0 403 Forbidden", {"Connection: close", html}, "*"},
      {"GET", "/missing.parquet", "bytes=0-0", "HTTP/1.0 404 Not Found", {"Connection: close", html}, "*"},
      {"HEAD", "/missing.parquet", "", "HTTP/1.0 404 Not Found", {"Connection: close", html}, "*"},
      {"POST", "/x.parquet", "", "HTTP/1.0 501 Not Implemented", {"Connection: close", html}, "*"},
  };
  for (const Case& c : cases) {
    std::string request = c.method + " " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!c.range.empty()) request += "Range: " + c.range + "\r\n";
    request += "\r\n";
    const HttpReply reply = split_http_reply(raw_request(gateway->port(), request));
    SCOPED_TRACE(c.method + " " + c.path + " " + c.range);
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < reply.head.size();) {
      const std::size_t end = reply.head.find("\r\n", at);
      lines.push_back(reply.head.substr(at, end - at));
      at = end + 2;
    }
    ASSERT_GE(lines.size(), 3u) << reply.head;
    EXPECT_EQ(lines[0], c.status_line);
    EXPECT_EQ(lines[1].rfind("Server: ", 0), 0u);
    EXPECT_EQ(lines[2].rfind("Date: ", 0), 0u);
    std::vector<std::string> rest(lines.begin() + 3, lines.end());
    if (c.body == "*") {
      // Error replies: Connection and Content-Type in this order, then the
      // page's Content-Length; the body is a small HTML page.
      ASSERT_GE(rest.size(), 3u);
      EXPECT_EQ(std::vector<std::string>(rest.begin(), rest.begin() + 2), c.headers);
      EXPECT_EQ(rest[2].rfind("Content-Length: ", 0), 0u);
      if (c.method == "HEAD") {
        EXPECT_EQ(reply.body, "");
      } else {
        EXPECT_EQ(rest[2], "Content-Length: " + std::to_string(reply.body.size()));
        EXPECT_NE(reply.body.find("<html"), std::string::npos);
      }
    } else {
      EXPECT_EQ(rest, c.headers);
      EXPECT_EQ(reply.body, c.body);
    }
  }
}

TEST_F(GatewayHttp, CurlWithRawPathsAndNamesOfFolders) {
  HttpReply ok = curl_reply(url + "//x.parquet?v=2", {"-H", "Range: bytes=-8"});
  EXPECT_EQ(ok.head.rfind("HTTP/1.0 206 Partial Content\r\n", 0), 0u) << ok.head;
  EXPECT_EQ(ok.head.find("Content-Type"), std::string::npos);
  EXPECT_EQ(ok.body, entity.substr(92));
  EXPECT_EQ(curl_reply(url + "/..x.parquet").head.rfind("HTTP/1.0 403", 0), 0u);
  EXPECT_EQ(
      curl_reply(url + "/x.parquet", {"-H", "Range: bytes=0-1,5-6"}).head.rfind("HTTP/1.0 400 malformed Range", 0), 0u);
  // The empty key names the served folder, and a folder in it is no file
  // either: each is refused, and the server goes on.
  fs::create_directory(root.file("sub"));
  for (const char* target : {"/", "/?q", "/sub"})
    for (const char* method : {"GET", "HEAD"})
      EXPECT_EQ(status_line(raw_request(gateway->port(), std::string(method) + " " + target + " HTTP/1.0\r\n\r\n")),
                "HTTP/1.0 403 Forbidden")
          << method << " " << target;
  EXPECT_EQ(curl_reply(url + "/x.parquet").body, entity);
}

TEST_F(GatewayHttp, AContainerItCannotVouchForIsRefusedAndKept) {
  auto table = make_table({{"A", arrow::int64(), "[1, 2, 3]"}, {"B", arrow::utf8(), R"(["foo", "bar", "baz"])"}});
  write_parquet(*table, root.file("t.parquet"));
  to_qel(root.file("t.parquet"), root.file("t.parquet.qel"));
  fs::remove(root.file("t.parquet"));
  const std::string sidecar = slurp_file(root.file("t.parquet.qel.schema.json"));
  const std::string older = sidecar.substr(0, sidecar.find(R"(, "check": ")")) + "}";  // before sidecars had one
  auto with = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  write_parquet(*make_table({{"A", arrow::int64(), "[1, 2]"}, {"B", arrow::utf8(), R"(["x", "y"])"}}),
                root.file("other.parquet"));
  to_qel(root.file("other.parquet"), root.file("other.parquet.qel"));

  // Served with its sidecar: three rows, columns A and B.
  EXPECT_TRUE(same_table_values(*table_of_bytes(root, curl_reply(url + "/t.parquet").body), *table));
  struct Damage {
    const char* what;
    std::optional<std::string> sidecar;  // absent: none
  };
  const Damage damages[] = {
      {"no sidecar", std::nullopt},
      {"\"header\" misspelt", with(sidecar, "\"header\"", "\"hepder\"")},
      {"a column renamed", with(sidecar, "\"name\": \"A\"", "\"name\": \"C\"")},
      {"the row count changed in an older sidecar", with(older, "\"rows\": 3", "\"rows\": 2")},
      {"a column dropped", with(older, R"(, {"name": "B", "type": "string"})", "")},
      {"a type its cells do not parse", with(older, "\"type\": \"string\"", "\"type\": \"int64\"")},
      {"a malformed member", with(older, "\"rows\": 3", "\"rows\": \"3\"")},
      {"another container's sidecar", slurp_file(root.file("other.parquet.qel.schema.json"))},
      {"not JSON", sidecar.substr(0, 40)},
  };
  int n = 0;
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    const std::string name = "case" + std::to_string(++n) + ".parquet";
    fs::copy_file(root.file("t.parquet.qel"), root.file(name + ".qel"));
    if (damage.sidecar) root.write(name + ".qel.schema.json", *damage.sidecar);
    for (const char* method : {"GET", "HEAD"}) {
      const HttpReply reply = curl_reply(url + "/" + name, {"-X", method});
      EXPECT_EQ(reply.head.rfind("HTTP/1.0 500 ", 0), 0u) << method << "\n" << reply.head;
    }
    EXPECT_EQ(slurp_file(root.file(name + ".qel")), slurp_file(root.file("t.parquet.qel")));
    if (damage.sidecar) {
      EXPECT_EQ(slurp_file(root.file(name + ".qel.schema.json")), *damage.sidecar);
    }
    EXPECT_FALSE(path_exists(gateway->cache_path(name)));
  }
  // An older sidecar that fits is served, and so is everything else.
  root.write("t.parquet.qel.schema.json", older);
  ColdTierGateway fresh(root.path(), "127.0.0.1", 0, cache.path() + "/fresh");
  EXPECT_TRUE(same_table_values(*table_of_bytes(root, *fresh.materialize("t.parquet")), *table));
  EXPECT_EQ(curl_reply(url + "/x.parquet").body, entity);
}

// A FIFO in the served folder, as the plain file, the container or its
// sidecar, is never waited on: the plain name is refused as a folder is
// (403), a container cannot be served (500); the gateway goes on serving.
TEST_F(GatewayHttp, AFifoInTheFolderIsAnsweredAtOnce) {
  write_parquet(*sample_table(), root.file("t.parquet"));
  to_qel(root.file("t.parquet"), root.file("fifo-sidecar.parquet.qel"));
  fs::remove(root.file("fifo-sidecar.parquet.qel.schema.json"));
  fs::remove(root.file("t.parquet"));
  for (const char* fifo : {"plain.parquet", "container.parquet.qel", "fifo-sidecar.parquet.qel.schema.json"})
    ASSERT_EQ(::mkfifo(root.file(fifo).c_str(), 0600), 0) << fifo;
  for (const char* method : {"GET", "HEAD"})
    EXPECT_EQ(status_line(raw_request(gateway->port(), std::string(method) + " /plain.parquet HTTP/1.0\r\n\r\n")),
              "HTTP/1.0 403 Forbidden")
        << method;
  for (const char* refused : {"/container.parquet", "/fifo-sidecar.parquet"}) {
    const HttpReply reply = curl_reply(url + refused);
    EXPECT_EQ(reply.head.rfind("HTTP/1.0 500 Container Cannot Be Served", 0), 0u) << refused << "\n" << reply.head;
  }
  EXPECT_EQ(curl_reply(url + "/x.parquet").body, entity);
}

// A name no file can have (longer than a file name may be, or than a path)
// is 404, a target past the limit 414; and a report line quotes a long name
// cut short, once.
TEST_F(GatewayHttp, NamesNoFileCanHave) {
  const struct {
    std::string target;
    const char* method;
    std::string status_line;
  } cases[] = {
      {"/" + std::string(251, 'a'), "GET", "HTTP/1.0 404 Not Found"},
      {"/" + std::string(252, 'a'), "GET", "HTTP/1.0 404 Not Found"},
      {"/" + std::string(300, 'a') + ".parquet", "GET", "HTTP/1.0 404 Not Found"},
      {"/" + std::string(300, 'a') + ".parquet", "HEAD", "HTTP/1.0 404 Not Found"},
      {"/" + std::string(5000, 'a') + ".parquet", "GET", "HTTP/1.0 404 Not Found"},
      {"/" + std::string(MAX_GATEWAY_TARGET_BYTES - 1, 'a'), "GET", "HTTP/1.0 404 Not Found"},
      {"/" + std::string(MAX_GATEWAY_TARGET_BYTES, 'a'), "GET", "HTTP/1.0 414 URI Too Long"},
      {"/" + std::string(60000, 'a') + ".parquet", "GET", "HTTP/1.0 414 URI Too Long"},
      {"/x.parquet?" + std::string(MAX_GATEWAY_TARGET_BYTES, 'q'), "HEAD", "HTTP/1.0 414 URI Too Long"},
  };
  ScratchDir scratch;
  const std::string errors = scratch.file("errors.txt");
  {
    const testing_support::RedirectedDescriptor to_file(2, errors, O_WRONLY | O_TRUNC);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.method) + " of " + std::to_string(c.target.size()) + " bytes");
      const std::string reply =
          raw_request(gateway->port(), std::string(c.method) + " " + c.target + " HTTP/1.0\r\n\r\n");
      EXPECT_EQ(status_line(reply), c.status_line);
    }
    // A container of a long name that cannot be served: one short line.
    const std::string name = std::string(240, 'n') + ".parquet";
    ASSERT_EQ(::mkfifo(root.file(name + ".qel").c_str(), 0600), 0);
    EXPECT_EQ(status_line(raw_request(gateway->port(), "GET /" + name + " HTTP/1.0\r\n\r\n")),
              "HTTP/1.0 500 Container Cannot Be Served");
  }
  const std::string noted = slurp_file(errors);
  EXPECT_EQ(std::count(noted.begin(), noted.end(), '\n'), 1) << noted;
  EXPECT_NE(noted.find("parquet_gateway: not serving '" + std::string(100, 'n') + "'... (248 bytes): "),
            std::string::npos)
      << noted;
  EXPECT_LT(noted.size(), 1000u) << noted;
  EXPECT_EQ(curl_reply(url + "/x.parquet").body, entity);
}

TEST_F(GatewayHttp, StopIsIdempotentAndStartAgainKeepsThePort) {
  // The test holds the port throughout: between the stop and the start the
  // system gives it to no other test.
  const testing_support::ClosedLoopbackPort held;
  ColdTierGateway own(root.path(), "127.0.0.1", held.port(), cache.path());
  const std::string own_url = own.start();
  EXPECT_EQ(own_url, held.url(""));
  own.stop();
  own.stop();
  EXPECT_EQ(own.start(), own_url);
  EXPECT_EQ(curl_reply(own_url + "/x.parquet").body, entity);
  ColdTierGateway never_started(root.path(), "127.0.0.1", 0, cache.path());
  never_started.stop();
}

TEST_F(GatewayHttp, ContainerServedToARangeReader) {
  // A container-backed name reads as a plain Parquet file: whole, and its
  // footer's tail by a suffix range.
  write_parquet(*sample_table(), root.file("sales.parquet"));
  to_qel(root.file("sales.parquet"), root.file("sales.parquet.qel"));
  fs::remove(root.file("sales.parquet"));
  const HttpReply whole = curl_reply(url + "/sales.parquet");
  ASSERT_GT(whole.body.size(), 12u);
  EXPECT_TRUE(same_table_values(*table_of_bytes(root, whole.body), *sample_table()));
  const HttpReply tail = curl_reply(url + "/sales.parquet", {"-H", "Range: bytes=-8"});
  EXPECT_EQ(tail.body, whole.body.substr(whole.body.size() - 8));
  EXPECT_EQ(tail.body.substr(4), "PAR1");
}

// Served Parquet carries the Arrow schema: pyarrow reads back the names and
// types the sidecar says (large_string stays large_string), and the values
// are the source file's.
TEST(GatewayPeers, PyarrowReadsTheTypesTheSidecarNames) {
  ScratchDir root;
  ScratchDir cache;
  write_parquet(*testing_support::every_sidecar_type_table(), root.file("types.parquet"));
  const auto source = read_table(root.file("types.parquet"));
  to_qel(root.file("types.parquet"), root.file("types.parquet.qel"));
  fs::remove(root.file("types.parquet"));
  const auto sidecar = load_schema(root.file("types.parquet.qel"));
  ASSERT_TRUE(sidecar);
  std::string sidecar_types;
  for (const auto& column : (*sidecar)["columns"])
    sidecar_types += column["name"].get<std::string>() + ": " + column["type"].get<std::string>() + "\n";
  ASSERT_NE(sidecar_types.find("large_string: large_string\n"), std::string::npos) << sidecar_types;

  ColdTierGateway gateway(root.path(), "127.0.0.1", 0, cache.path());
  const ProgramResult fetched =
      run_program({"/usr/bin/curl", "-sS", "--max-time", generous_wait_seconds(), "-o", cache.file("served.parquet"),
                   gateway.start() + "/types.parquet"});
  ASSERT_EQ(fetched.status, 0) << fetched.err;
  EXPECT_EQ(testing_support::pyarrow_schema_lines(cache.file("served.parquet")), sidecar_types);
  EXPECT_TRUE(same_table_values(*read_table(cache.file("served.parquet")), *source));
}

// A Parquet file written by DuckDB, tiered, then read through the gateway
// by a range-reading client (hyparquet) and downloaded whole for pyarrow
// and DuckDB to compare with the source.
TEST(GatewayPeers, RangeClientPyarrowAndDuckDBSeeTheSourceTable) {
  const std::string modules = std::string(QEL_TEST_SOURCE_DIR) + "/.deps/node/node_modules";
  ASSERT_TRUE(fs::exists(modules + "/hyparquet")) << "run scripts/bootstrap";
  ScratchDir root;
  ScratchDir kept;
  ScratchDir cache;
  DuckDBConnection db;
  const auto scalar = [&](const std::string& sql) {
    DuckDBResult result;
    db.query(sql, result);
    return result_rows_text(result);
  };
  const std::string source = kept.file("t.parquet");
  db.execute("COPY (SELECT i AS id, (i * 0.25)::DOUBLE AS x, 'n' || (i % 7) AS s FROM range(0, 3000) t(i)) TO '" +
             source + "' (FORMAT parquet, ROW_GROUP_SIZE 1000)");
  fs::copy_file(source, root.file("t.parquet"));
  ASSERT_EQ(tier_dir_to_qel(root.path(), 700).files, 1);
  ASSERT_FALSE(path_exists(root.file("t.parquet")));
  ColdTierGateway gateway(root.path(), "127.0.0.1", 0, cache.path());
  const std::string url = gateway.start() + "/t.parquet";

  const ProgramResult node = run_program({"/usr/bin/env", "node", std::string(QEL_TEST_SOURCE_DIR) +
                                          "/lakehouse/tests/range_read.mjs", modules, url});
  ASSERT_EQ(node.status, 0) << node.err;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < node.out.size();) {
    const std::size_t end = node.out.find('\n', at);
    lines.push_back(node.out.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 3001u);
  EXPECT_EQ(lines[0].rfind("statuses HEAD:200,GET:206", 0), 0u) << lines[0];
  EXPECT_EQ(lines[0].find(":200", 15), std::string::npos) << "every GET is answered with a range: " << lines[0];
  EXPECT_EQ(lines[1], R"({"id":0,"x":0,"s":"n0"})");
  EXPECT_EQ(lines[1235], R"({"id":1234,"x":308.5,"s":"n2"})");
  EXPECT_EQ(lines[3000], R"({"id":2999,"x":749.75,"s":"n3"})");

  const std::string downloaded = kept.file("downloaded.parquet");
  ASSERT_EQ(run_program({"/usr/bin/curl", "-s", "--max-time", generous_wait_seconds(), "-o", downloaded, url}).status, 0);
  const ProgramResult py = run_program(
      {"/usr/bin/env", "python3", "-c",
       "import sys, pyarrow.parquet as pq\n"
       "a, b = pq.read_table(sys.argv[1]), pq.read_table(sys.argv[2])\n"
       "print(a.column_names == b.column_names and [f.type for f in a.schema] == [f.type for f in b.schema]"
       " and a.to_pylist() == b.to_pylist())",
       source, downloaded});
  EXPECT_EQ(py.out, "True\n") << py.err;
  EXPECT_EQ(scalar("SELECT count(*) FROM '" + downloaded + "'"), "[(3000,)]");
  EXPECT_EQ(scalar("SELECT count(*) FROM (SELECT * FROM '" + source + "' EXCEPT ALL SELECT * FROM '" + downloaded +
                   "')"),
            "[(0,)]");
  EXPECT_EQ(scalar("SELECT count(*) FROM (SELECT * FROM '" + downloaded + "' EXCEPT ALL SELECT * FROM '" + source +
                   "')"),
            "[(0,)]");
}

// --- tiering ---

TEST(TierDirectory, VerifiedFilesGoAMismatchStaysAndTheWalkEnds) {
  ScratchDir root;
  fs::create_directories(root.file("sub/deeper"));
  fs::create_directories(root.file(".hidden"));
  write_parquet(*sample_table(), root.file("a.parquet"));
  write_parquet(*sample_table(), root.file("sub/deeper/b.parquet"));
  write_parquet(*sample_table(), root.file(".skip.parquet"));
  write_parquet(*sample_table(), root.file(".hidden/c.parquet"));
  write_parquet(*make_table({{"s", arrow::utf8(), R"(["x", null, "y"])"}}), root.file("sub/nulls.parquet"));
  // A link cycle and a second link to one folder.
  fs::create_directory_symlink("..", root.file("sub/loop"));
  fs::create_directory_symlink("sub", root.file("again"));

  const std::vector<std::string> found = find_parquet_files(root.path());
  EXPECT_EQ(found.size(), 3u);

  const TierResult result = tier_dir_to_qel(root.path());
  EXPECT_EQ(result.files, 2);
  EXPECT_FALSE(path_exists(root.file("a.parquet")));
  EXPECT_TRUE(path_exists(root.file("a.parquet.qel")));
  EXPECT_TRUE(path_exists(root.file("a.parquet.qel.schema.json")));
  EXPECT_FALSE(path_exists(root.file("sub/deeper/b.parquet")));
  EXPECT_TRUE(path_exists(root.file("sub/nulls.parquet")));
  EXPECT_FALSE(path_exists(root.file("sub/nulls.parquet.qel")));
  EXPECT_FALSE(path_exists(root.file("sub/nulls.parquet.qel.schema.json")));
  EXPECT_TRUE(path_exists(root.file(".skip.parquet")));
  EXPECT_TRUE(path_exists(root.file(".hidden/c.parquet")));
  EXPECT_EQ(result.qel_bytes, static_cast<std::int64_t>(file_size(root.file("a.parquet.qel")) +
                                                        file_size(root.file("sub/deeper/b.parquet.qel"))));
  // The tiered folder is served again under the Parquet names.
  ScratchDir cache;
  ColdTierGateway gateway(root.path(), "127.0.0.1", 0, cache.path());
  EXPECT_TRUE(same_table_values(*table_of_bytes(cache, *gateway.materialize("a.parquet")), *sample_table()));
}

// What a run killed at any point leaves at a Parquet file's container name,
// or a container of other data there (x.parquet tiered, then a new x.parquet
// with other rows): the next run finishes the first, writes again what holds
// nothing of its own, keeps the last beside its Parquet file and goes on with
// the other files, ending with status 1 only when it kept one.
TEST(TierDirectory, ANameAlreadyTakenIsFinishedWrittenAgainOrKept) {
  enum Outcome { finished, written_again, kept };
  struct Case {
    const char* what;
    std::function<void(const ScratchDir&)> make;
    Outcome outcome;
  };
  const auto newer = make_table({{"n", arrow::int64(), "[7, 8]"}});
  const Case cases[] = {
      {"killed between linking the container and removing the Parquet file",
       [](const ScratchDir& root) {
         const std::string kept_copy = read_file(root.file("x.parquet"));
         ASSERT_EQ(tier_dir_to_qel(root.path()).files, 2);
         root.write("x.parquet", kept_copy);
       },
       finished},
      {"killed before the sidecar was written",
       [](const ScratchDir& root) {
         to_qel(root.file("x.parquet"), root.file("x.parquet.qel"));
         fs::remove(root.file("x.parquet.qel.schema.json"));
       },
       written_again},
      {"a sidecar of another container beside it",
       [](const ScratchDir& root) {
         to_qel(root.file("x.parquet"), root.file("x.parquet.qel"));
         root.write("x.parquet.qel.schema.json",
                    R"({"columns": [{"name": "id", "type": "int64"}], "rows": 4, "header": false, "cluster_by": null, )"
                    R"("check": "0000000000000000000000000000000000000000000000000000000000000000"})");
       },
       written_again},
      {"a container of other data (x.parquet tiered, then written again with other rows)",
       [&](const ScratchDir& root) {
         ASSERT_EQ(tier_dir_to_qel(root.path()).files, 2);
         write_parquet(*newer, root.file("x.parquet"));
       },
       kept},
      {"a container of other data without its sidecar",
       [&](const ScratchDir& root) {
         write_parquet(*newer, root.file("other.parquet"));
         to_qel(root.file("other.parquet"), root.file("x.parquet.qel"));
         fs::remove(root.file("other.parquet"));
         fs::remove(root.file("x.parquet.qel.schema.json"));
       },
       kept},
      {"a file that is no container", [](const ScratchDir& root) { root.write("x.parquet.qel", "not a container"); },
       kept},
      {"a folder", [](const ScratchDir& root) { fs::create_directories(root.file("x.parquet.qel")); }, kept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir root;
    fs::create_directories(root.file("sub"));
    write_parquet(*sample_table(), root.file("x.parquet"));
    write_parquet(*sample_table(), root.file("sub/y.parquet"));
    c.make(root);
    const bool taken_is_file = fs::is_regular_file(root.file("x.parquet.qel"));
    const std::string taken = taken_is_file ? read_file(root.file("x.parquet.qel")) : "";
    const std::uint64_t x_bytes = file_size(root.file("x.parquet"));
    const bool y_waits = path_exists(root.file("sub/y.parquet"));

    const ProgramResult r = run_program({kGateway, "tier", root.path()});
    EXPECT_EQ(r.status, c.outcome == kept ? 1 : 0) << r.err;
    EXPECT_FALSE(path_exists(root.file("sub/y.parquet")));  // the rest is tiered either way
    if (c.outcome == kept) {
      EXPECT_NE(r.out.find("  !! stored container does not hold this file's table, not tiering: " +
                           root.file("x.parquet") + "\n"),
                std::string::npos)
          << r.out;
      EXPECT_EQ(r.err,
                "error: 1 Parquet file(s) kept beside a container that does not hold their table (named "
                "above); move one of each pair aside and tier again\n");
      EXPECT_TRUE(path_exists(root.file("x.parquet")));
      if (taken_is_file) {
        EXPECT_EQ(read_file(root.file("x.parquet.qel")), taken);
      }
      EXPECT_NE(r.out.find("\ntiered " + std::string(y_waits ? "1" : "0") + " file(s): "), std::string::npos) << r.out;
      continue;
    }
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(path_exists(root.file("x.parquet")));
    EXPECT_TRUE(same_table_values(*from_qel_table(root.file("x.parquet.qel")), *sample_table()));
    if (c.outcome == finished) {
      EXPECT_EQ(read_file(root.file("x.parquet.qel")), taken);  // not converted again
      EXPECT_NE(r.out.find("  finishing an earlier tiering (its container holds this table): " +
                           root.file("x.parquet") + "\n"),
                std::string::npos)
          << r.out;
      EXPECT_NE(r.out.find("\ntiered 1 file(s): " + with_commas(static_cast<long long>(x_bytes)) + " -> " +
                           with_commas(static_cast<long long>(taken.size())) + " B = "),
                std::string::npos)
          << r.out;
    } else {
      EXPECT_NE(r.out.find("\ntiered 2 file(s): "), std::string::npos) << r.out;
    }
  }
}

TEST(TierDirectory, AContainerThatAppearsWhileConvertingIsKept) {
  // The tier writes nothing of its own over a name taken meanwhile.
  ScratchDir root;
  root.write("x.parquet.qel", "taken meanwhile");
  EXPECT_THROW(
      write_table_container(sample_table(), root.file("x.parquet.qel"), std::nullopt, {}, ExistingContainer::Refuse),
      FileExists);
  EXPECT_EQ(read_file(root.file("x.parquet.qel")), "taken meanwhile");
  EXPECT_FALSE(path_exists(root.file("x.parquet.qel.schema.json")));
}

// A FIFO at a container's or a sidecar's name is never waited on: tier
// keeps the Parquet file beside a FIFO container, writes again a container
// whose sidecar is a FIFO, and ends with the other files tiered.
TEST(TierDirectory, AFifoAtAContainerOrSidecarNameIsNeverWaitedOn) {
  ScratchDir root;
  for (const char* name : {"c.parquet", "s.parquet", "plain.parquet"})
    write_parquet(*sample_table(), root.file(name));
  ASSERT_EQ(::mkfifo(root.file("c.parquet.qel").c_str(), 0600), 0);
  to_qel(root.file("s.parquet"), root.file("s.parquet.qel"));
  fs::remove(root.file("s.parquet.qel.schema.json"));
  ASSERT_EQ(::mkfifo(root.file("s.parquet.qel.schema.json").c_str(), 0600), 0);
  testing_support::WatchedChild tier({kGateway, "tier", root.path()}, {{}, [] {
                                        const int null = ::open("/dev/null", O_WRONLY);
                                        ::dup2(null, 1);
                                      }});
  const std::optional<int> status = tier.end_within(testing_support::kGenerousWait);
  ASSERT_TRUE(status) << "tier waits: " << tier.account();
  EXPECT_EQ(*status, 1) << tier.account();  // it kept c.parquet beside the FIFO
  EXPECT_TRUE(path_exists(root.file("c.parquet")));
  EXPECT_FALSE(path_exists(root.file("s.parquet")));
  EXPECT_FALSE(path_exists(root.file("plain.parquet")));
  EXPECT_TRUE(same_table_values(*from_qel_table(root.file("s.parquet.qel")), *sample_table()));
}

// A FIFO named as a Parquet file, in the folder or below it, is never
// opened (that would wait for a writer): tier says so and goes on.
TEST(TierDirectory, AFifoNamedAsAParquetFileIsNeverOpened) {
  ScratchDir root;
  fs::create_directories(root.file("sub"));
  write_parquet(*sample_table(), root.file("a.parquet"));
  for (const char* fifo : {"f.parquet", "sub/g.parquet"}) ASSERT_EQ(::mkfifo(root.file(fifo).c_str(), 0600), 0);
  const ProgramResult tier = run_program({kGateway, "tier", root.path()});
  EXPECT_EQ(tier.status, 0) << tier.err;
  for (const char* fifo : {"f.parquet", "sub/g.parquet"}) {
    EXPECT_NE(tier.out.find("  !! not a regular file, not tiering: " + root.file(fifo) + "\n"), std::string::npos)
        << tier.out;
    EXPECT_FALSE(path_exists(root.file(fifo) + ".qel"));
  }
  EXPECT_NE(tier.out.find("\ntiered 1 file(s): "), std::string::npos) << tier.out;
}

TEST(TierDirectory, ASidecarThatCannotBeWrittenTakesItsNewContainerWithIt) {
  // A container made new that cannot get its sidecar is removed again, so a
  // later tier is not refused by a container no one can serve.
  ScratchDir root;
  write_parquet(*sample_table(), root.file("x.parquet"));
  fs::create_directories(root.file("x.parquet.qel.schema.json/in_the_way"));
  EXPECT_EQ(tier_dir_to_qel(root.path()).failed, std::vector<std::string>{root.file("x.parquet")});
  EXPECT_FALSE(path_exists(root.file("x.parquet.qel")));
  EXPECT_TRUE(path_exists(root.file("x.parquet")));
  fs::remove_all(root.file("x.parquet.qel.schema.json"));
  EXPECT_EQ(tier_dir_to_qel(root.path()).files, 1);
}

// A new version put at a file's name once its container is made, before
// the run removes it (an editor's save renames one over it, a copy still
// running writes it in place), is kept as it is and reported, the
// container and sidecar of the version read go, and the next run tiers the
// new version. The run goes on with the other files and ends with status 1.
TEST(TierDirectory, ANewVersionPutInPlaceWhileATierRunsIsKeptAndTieredNextTime) {
  const auto other_values = make_table({{"n", arrow::int64(), "[7, 8, 9]"}});
  struct Case {
    const char* what;
    std::shared_ptr<arrow::Table> next;  // the new version's table
    bool renamed;                        // renamed over the file, else written in place
    const char* said;                    // what the run says became of the file
  };
  const Case cases[] = {
      {"renamed over it (an editor's save)", sample_table(), true, "(it was replaced by another file)"},
      {"written in place by a copy still running", other_values, false, "(it was cut short from "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool landed = false;
    for (int attempt = 0; attempt < 50 && !landed; ++attempt) {
      ScratchDir root;
      fs::create_directories(root.file("sub"));
      const std::string x = root.file("x.parquet");
      write_parquet(*sample_table(), x);
      write_parquet(*sample_table(), root.file("sub/y.parquet"));
      // The new version beside it, hidden from the walk.
      const std::string next = root.file(".next.parquet");
      // Renamed over it: the same values written otherwise (uncompressed),
      // other bytes, which only the file's identity tells apart.
      write_parquet(*c.next, next, 1 << 20,
                    c.renamed ? parquet::Compression::UNCOMPRESSED : parquet::Compression::SNAPPY);
      const std::string next_bytes = read_file(next);
      int landed_error = 0;
      // The moment the container takes its name its check begins (its
      // sidecar comes once it has passed); x.parquet is still there unless
      // the run removed it.
      testing_support::FileEventAction put_in_place(root.path(), IN_CREATE | IN_MOVED_TO, "x.parquet.qel", [&] {
        if (c.renamed) {
          if (::renameat2(AT_FDCWD, next.c_str(), AT_FDCWD, x.c_str(), RENAME_EXCHANGE) != 0) landed_error = errno;
          return;
        }
        // As cp writes over a file: the same file cut to nothing, then its
        // first half so far. Opened only while the name is still there.
        const int fd = ::open(x.c_str(), O_WRONLY | O_TRUNC);
        if (fd < 0) {
          landed_error = errno;
          return;
        }
        const std::string half = next_bytes.substr(0, next_bytes.size() / 2);
        if (::write(fd, half.data(), half.size()) != static_cast<ssize_t>(half.size())) landed_error = errno;
        ::close(fd);
      });
      const ProgramResult first = run_program({kGateway, "tier", root.path()});
      ASSERT_TRUE(put_in_place.finish()) << "the container was never made: " << first.out << first.err;
      if (landed_error == ENOENT) continue;  // the run had removed x.parquet already: try again
      ASSERT_EQ(landed_error, 0) << std::strerror(landed_error);
      landed = true;
      if (!c.renamed) testing_support::write_file_checked(x, next_bytes);  // the copy ends
      EXPECT_EQ(first.status, 1) << first.out << first.err;
      EXPECT_NE(first.out.find("  !! changed while it was tiered, not tiering: " + x + " " + c.said), std::string::npos)
          << first.out;
      EXPECT_TRUE(path_exists(x) && read_file(x) == next_bytes) << (path_exists(x) ? "another file" : "removed");
      EXPECT_FALSE(path_exists(x + ".qel"));
      EXPECT_FALSE(path_exists(x + ".qel.schema.json"));
      EXPECT_NE(first.out.find("\ntiered 1 file(s): "), std::string::npos) << first.out;  // sub/y.parquet
      EXPECT_FALSE(path_exists(root.file("sub/y.parquet")));
      EXPECT_EQ(first.err,
                "error: 1 Parquet file(s) could not be tiered and were left as they are (named above); tier again "
                "once they are complete\n");

      const ProgramResult second = run_program({kGateway, "tier", root.path()});
      EXPECT_EQ(second.status, 0) << second.out << second.err;
      EXPECT_NE(
          second.out.find("\ntiered 1 file(s): " + with_commas(static_cast<long long>(next_bytes.size())) + " -> "),
          std::string::npos)
          << second.out;
      EXPECT_FALSE(path_exists(x));
      EXPECT_TRUE(same_table_values(*from_qel_table(x + ".qel"), *c.next));
    }
    EXPECT_TRUE(landed) << "the new version never landed before the run removed x.parquet";
  }
}

// A file that cannot be tiered (cut short as a copy still running leaves
// it, removed before its turn) is named with its reason, the other files
// are tiered, and the run ends with its summary and status 1.
TEST(TierDirectory, AFileThatCannotBeTieredIsNamedAndTheOthersAreTiered) {
  bool landed = false;
  for (int attempt = 0; attempt < 20 && !landed; ++attempt) {
    ScratchDir root;
    fs::create_directories(root.file("sub/deeper"));
    const std::string removed = root.file("sub/deeper/d.parquet");
    for (const std::string& path :
         {root.file("a.parquet"), root.file("c.parquet"), root.file("sub/b.parquet"), removed})
      write_parquet(*sample_table(), path);
    const std::string cut = root.file("c.parquet");
    ASSERT_EQ(::truncate(cut.c_str(), static_cast<off_t>(file_size(cut) / 2)), 0);
    const std::string cut_bytes = read_file(cut);
    // A folder's own files come before those of its folders: d.parquet goes
    // once a.parquet is being tiered, long before its own turn.
    testing_support::FileEventAction remove_d(root.path(), IN_CREATE | IN_MOVED_TO, "a.parquet.qel.schema.json",
                                              [&] { fs::remove(removed); });
    const ProgramResult r = run_program({kGateway, "tier", root.path()});
    ASSERT_TRUE(remove_d.finish()) << r.out << r.err;
    // Removed only once its turn had come (held, or tiered): try again.
    if (path_exists(removed + ".qel") ||
        r.out.find("  !! changed while it was tiered, not tiering: " + removed) != std::string::npos)
      continue;
    landed = true;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("  !! FAILED, not tiering: " + cut + " (ValueError: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  !! FAILED, not tiering: " + removed +
                         " (FileNotFoundError: [Errno 2] No such file or "
                         "directory: "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\ntiered 2 file(s): "), std::string::npos) << r.out;
    EXPECT_EQ(r.err,
              "error: 2 Parquet file(s) could not be tiered and were left as they are (named above); tier again once "
              "they are complete\n");
    for (const char* name : {"a.parquet", "sub/b.parquet"}) {
      EXPECT_FALSE(path_exists(root.file(name))) << name;
      EXPECT_TRUE(same_table_values(*from_qel_table(root.file(name) + ".qel"), *sample_table())) << name;
    }
    EXPECT_EQ(read_file(cut), cut_bytes);
    EXPECT_FALSE(path_exists(cut + ".qel"));
    EXPECT_FALSE(path_exists(cut + ".qel.schema.json"));
  }
  EXPECT_TRUE(landed) << "d.parquet was removed only once its turn had come, each time";
}

TEST(TierDirectory, SummaryLine) {
  EXPECT_EQ(tier_summary_line(TierResult{}), "tiered 0 file(s): 0 -> 0 B = 0x smaller");
  TierResult r;
  r.files = 2;
  r.parquet_bytes = 1500000;
  r.qel_bytes = 300000;
  r.ratio = 5.0;
  EXPECT_EQ(tier_summary_line(r), "tiered 2 file(s): 1,500,000 -> 300,000 B = 5.0x smaller");
}

// --- the program ---

TEST(GatewayProgram, TierPrintsTheSummaryAndUsageIsStatusTwo) {
  ScratchDir root;
  write_parquet(*sample_table(), root.file("t.parquet"));
  write_parquet(*make_table({{"s", arrow::utf8(), R"(["x", null])"}}), root.file("n.parquet"));
  ProgramResult r = run_program({kGateway, "tier", root.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  !! VERIFY FAILED, not tiering: " + root.file("n.parquet") + "\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\ntiered 1 file(s): "), std::string::npos) << r.out;
  std::filesystem::create_directory(root.file("empty"));
  ProgramResult empty = run_program({kGateway, "tier", root.file("empty")});
  EXPECT_EQ(empty.out, "tiered 0 file(s): 0 -> 0 B = 0x smaller\n");
  const std::vector<std::vector<std::string>> usage_errors = {
      {}, {"serve"}, {"tier"}, {"serve", ".", "--port", "x"}, {"serve", ".", "--port", "70000"}, {"tier", ".", "--bogus"}};
  for (const std::vector<std::string>& args : usage_errors) {
    std::vector<std::string> argv{kGateway};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(run_program(argv).status, 2);
  }
  EXPECT_EQ(run_program({kGateway, "--help"}).status, 0);
}

TEST(GatewayProgram, ServeFailsWithStatusOneBeforePrintingAnything) {
  ScratchDir root;
  ScratchDir cache;
  ColdTierGateway holder(root.path(), "127.0.0.1", 0, cache.path());
  holder.start();
  {
    const std::string port = std::to_string(holder.port());
    ProgramResult r = run_program({kGateway, "serve", root.path(), "--port", port, "--cache", cache.path()});
    EXPECT_EQ(r.status, 1) << port;
    EXPECT_EQ(r.out, "") << port;
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
  }
  // A cache folder that cannot be made (under a plain file).
  root.write("file", "x");
  ProgramResult r = run_program({kGateway, "serve", root.path(), "--port", "0", "--cache", root.file("file/sub")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
}

// The gateway program serving `root` with its cache in `cache` (a budget of
// `cache_mb` MiB) and its temporary files in `tmp`.
// `extra` words follow the command line's; `wrapper` words, when given, run
// before it (a program that ends by running its arguments). Its output stays
// open: a conversion prints its lines there.
class GatewayChild : public testing_support::GatewayProcess {
 public:
  GatewayChild(const ScratchDir& root, const ScratchDir& cache, const ScratchDir& tmp, int cache_mb,
               const std::vector<std::string>& extra = {}, const std::vector<std::string>& wrapper = {})
      : GatewayProcess(root.path(), cache.path(),
                       {options(cache_mb, extra), wrapper, {{{"TMPDIR", tmp.path()}}, true}}) {}

 private:
  static std::vector<std::string> options(int cache_mb, const std::vector<std::string>& extra) {
    std::vector<std::string> words{"--max-cache-mb", std::to_string(cache_mb)};
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
  }
};

// Clients that ask at once for `paths` in turn and read no reply past its
// head (unread_replies.py), holding the replies until the object goes; and
// how far the gateway's memory rose meanwhile above where it stood after a
// first request (for a name it does not serve, so that what any first
// request sets up is not counted).
struct HeadsOnlyClients {
  HeadsOnlyClients(const GatewayChild& gateway, int count, const std::vector<std::string>& paths) {
    run_program({"/usr/bin/curl", "-sS", "--max-time", generous_wait_seconds(), "-o", "/dev/null", gateway.url("/absent.parquet")});
    const auto before = testing_support::resident_kib(gateway.pid());
    std::vector<std::string> argv{"python3", kUnreadReplies, gateway.port(), std::to_string(count)};
    argv.insert(argv.end(), paths.begin(), paths.end());
    clients = std::make_unique<LineReportingChild>(argv);
    const auto peak = testing_support::peak_resident_kib(gateway.pid());
    if (before && peak) growth_kib = *peak - *before;
  }

  std::unique_ptr<LineReportingChild> clients;
  long growth_kib = -1;
};

// Bytes of a test file that differ from page to page.
std::string paged_bytes(std::size_t size, char fill) {
  std::string bytes(size, fill);
  for (std::size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(i / 4096);
  return bytes;
}

// Many clients that ask for large files, alternating between two keys that
// evict each other from a small cache, and never read the replies: the
// gateway's memory grows by its cache and little else, since no reply holds
// a private copy and what is unsent waits in files. It grows by about two
// files (the memory cache's one entry, the other key's conversion); replies
// that held a copy each would take 200 files. The bound, a sixteenth of
// that, lies far from both, however the requests are scheduled.
TEST(GatewayProgram, UnreadRepliesCostBoundedMemory) {
  ScratchDir root, cache, tmp;
  constexpr std::size_t kFileBytes = 8 << 20;
  constexpr int kClients = 200;
  for (const char* name : {"r1.parquet", "r2.parquet"}) root.write(name, paged_bytes(kFileBytes, name[1]));
  const GatewayChild gateway(root, cache, tmp, 1);
  ASSERT_TRUE(gateway.serving()) << gateway.first_line();
  const HeadsOnlyClients unread(gateway, kClients, {"/r1.parquet", "/r2.parquet"});
  ASSERT_EQ(unread.clients->first_line(), "heads " + std::to_string(kClients));
  ASSERT_GE(unread.growth_kib, 0);
  EXPECT_LT(unread.growth_kib, static_cast<long>(kClients * (kFileBytes >> 10) / 16));
  // Every reply is whole for a client that reads it, also meanwhile.
  const ProgramResult r = run_program({"/usr/bin/curl", "-sS", "--max-time", generous_wait_seconds(), gateway.url("/r2.parquet")});
  EXPECT_TRUE(r.out == slurp_file(root.file("r2.parquet"))) << r.err;
}

// A gateway started over a disk cache that already holds the file, and many
// clients at once that read only the reply head: every reply is sent from
// the cache file, none of which a request reads into memory, so the gateway
// grows by a few MiB. A request that read the file (for its reply, or into
// the memory cache) made it grow by at least the file, the copy the memory
// cache kept, and by a copy for each request that came before that one was
// kept: up to 1.7 GiB with these 64 clients of a 32 MiB file. Half the file
// lies far from both, whatever the scheduling. Replies read in part or
// whole are the file's bytes.
TEST(GatewayProgram, RestartedOverItsCacheHeadOnlyClientsCostNoCopies) {
  ScratchDir root, cache, tmp;
  constexpr std::size_t kFileBytes = 32 << 20;
  constexpr int kClients = 64;
  constexpr int kCacheMiB = 40;  // the file fits either cache
  const std::string bytes = paged_bytes(kFileBytes, 'r');
  root.write("r1.parquet", bytes);
  {
    ColdTierGateway earlier_run(root.path(), "127.0.0.1", 0, cache.path(), kCacheMiB);
    ASSERT_TRUE(earlier_run.materialize("r1.parquet"));
    ASSERT_TRUE(path_exists(earlier_run.cache_path("r1.parquet")));
  }
  const GatewayChild gateway(root, cache, tmp, kCacheMiB);
  ASSERT_TRUE(gateway.serving()) << gateway.first_line();
  const HeadsOnlyClients unread(gateway, kClients, {"/r1.parquet"});
  ASSERT_EQ(unread.clients->first_line(), "heads " + std::to_string(kClients));
  ASSERT_GE(unread.growth_kib, 0);
  EXPECT_LT(unread.growth_kib, static_cast<long>((kFileBytes >> 10) / 2));
  EXPECT_TRUE(curl_reply(gateway.url("/r1.parquet")).body == bytes);
  EXPECT_EQ(curl_reply(gateway.url("/r1.parquet"), {"-H", "Range: bytes=-5000"}).body, bytes.substr(kFileBytes - 5000));
}

// While replies that clients leave unread still send from a cache file
// that eviction removed, later requests for its key are answered from it:
// keys that evict each other at once are materialised once each, however
// often they are asked for meanwhile.
TEST(GatewayReplies, AFileStillSendingAnswersItsKeyAgain) {
  ScratchDir root, cache;
  constexpr std::size_t kFileBytes = 8 << 20;  // beyond what the sockets' buffers take
  root.write("a.parquet", std::string(kFileBytes, 'a'));
  root.write("b.parquet", std::string(kFileBytes, 'b'));
  ColdTierGateway gateway(root.path(), "127.0.0.1", 0, cache.path(), 0);
  const std::string url = gateway.start();
  const std::string port = url.substr(url.rfind(':') + 1);
  LineReportingChild clients({"python3", kUnreadReplies, port, "20", "--in-turn", "/a.parquet", "/b.parquet"});
  ASSERT_EQ(clients.first_line(), "heads 20");
  EXPECT_EQ(gateway.misses(), 2u);
  EXPECT_EQ(gateway.hits(), 18u);
  EXPECT_EQ(parquet_files_in(cache.path(), true), 0u);
  const ProgramResult r = run_program({"/usr/bin/curl", "-sS", "--max-time", generous_wait_seconds(), url + "/a.parquet"});
  EXPECT_TRUE(r.out == std::string(kFileBytes, 'a')) << r.err;
}

// --- what the caches serve ---

// A reply's body, with the status line checked.
std::string body_of_ok_reply(const std::string& url) {
  const HttpReply reply = curl_reply(url);
  EXPECT_EQ(reply.head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << url << "\n" << reply.head;
  return reply.body;
}

// The folder every case of a changed cache entry serves: the sample table
// at sales.parquet, another table at other.parquet, both as containers.
class ServedTables {
 public:
  ServedTables() {
    for (const auto& [name, table] : {std::pair<std::string, std::shared_ptr<arrow::Table>>{"sales", sample_table()},
                                      {"other", make_table({{"n", arrow::int64(), "[7, 8, 9]"}})}}) {
      write_parquet(*table, root.file(name + ".parquet"));
      to_qel(root.file(name + ".parquet"), root.file(name + ".parquet.qel"));
      fs::remove(root.file(name + ".parquet"));
    }
  }
  ScratchDir root;
};

// A cache entry changed after it was published, in each way it can be, is
// never served: the reply is the table's own Parquet, made again, by the
// gateway that had checked the entry (and served it from disk) and by one
// started over the changed cache. A FIFO in the entry's place neither holds
// the request nor keeps SIGTERM from ending the gateway.
TEST(GatewayCacheEntries, OnlyWhatWasPublishedIsServed) {
  const ServedTables served;
  struct Change {
    const char* what;
    // Changes the entry of sales.parquet, given the cache files of sales and
    // other and a scratch folder outside the cache.
    std::function<void(const std::string& entry, const std::string& other, const ScratchDir& outside)> make;
  };
  const auto rewrite_in_place = [](const std::string& path, const std::function<void(std::string&)>& edit) {
    std::string bytes = slurp_file(path);
    edit(bytes);
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  };
  const Change changes[] = {
      {"a byte flipped in place",
       [&](const std::string& entry, const std::string&, const ScratchDir&) {
         rewrite_in_place(entry, [](std::string& b) { b[b.size() / 2] = static_cast<char>(b[b.size() / 2] ^ 1); });
       }},
      {"cut short", [&](const std::string& entry, const std::string&,
                        const ScratchDir&) { rewrite_in_place(entry, [](std::string& b) { b.pop_back(); }); }},
      {"appended to", [&](const std::string& entry, const std::string&,
                          const ScratchDir&) { rewrite_in_place(entry, [](std::string& b) { b += "PAR1"; }); }},
      {"replaced by another key's file",
       [](const std::string& entry, const std::string& other, const ScratchDir&) {
         fs::copy_file(other, entry, fs::copy_options::overwrite_existing);
       }},
      {"replaced, with its record, by another key's file and record",
       [](const std::string& entry, const std::string& other, const ScratchDir&) {
         for (const char* suffix : {"", ".published"})
           fs::copy_file(other + suffix, entry + suffix, fs::copy_options::overwrite_existing);
       }},
      {"a symbolic link to another key's file",
       [](const std::string& entry, const std::string& other, const ScratchDir&) {
         fs::remove(entry);
         fs::create_symlink(other, entry);
       }},
      {"a symbolic link to a copy of its own bytes elsewhere",
       [](const std::string& entry, const std::string&, const ScratchDir& outside) {
         const std::string copy = outside.file("copy" + std::to_string(outside.entry_count()) + ".parquet");
         fs::copy_file(entry, copy);
         fs::remove(entry);
         fs::create_symlink(copy, entry);
       }},
      {"a FIFO",
       [](const std::string& entry, const std::string&, const ScratchDir&) {
         fs::remove(entry);
         ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
       }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    ScratchDir cache, tmp, outside;
    const ColdTierGateway names(served.root.path(), "127.0.0.1", 0, cache.path());
    const std::string entry = names.cache_path("sales.parquet");
    const std::string other = names.cache_path("other.parquet");
    std::string published;
    {
      GatewayChild first(served.root, cache, tmp, 64);
      ASSERT_TRUE(first.serving()) << first.first_line();
      published = body_of_ok_reply(first.url("/sales.parquet"));
      ASSERT_TRUE(same_table_values(*table_of_bytes(outside, published), *sample_table()));
      body_of_ok_reply(first.url("/other.parquet"));
      ASSERT_EQ(slurp_file(entry), published);
      EXPECT_EQ(first.terminate(), 0);
    }
    // Served from disk by a gateway started over the cache, then changed.
    GatewayChild running(served.root, cache, tmp, 64);
    ASSERT_TRUE(running.serving()) << running.first_line();
    EXPECT_TRUE(body_of_ok_reply(running.url("/sales.parquet")) == published);
    change.make(entry, other, outside);
    EXPECT_TRUE(body_of_ok_reply(running.url("/sales.parquet")) == published) << "running gateway";
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(entry)) && slurp_file(entry) == published)
        << "made again in its place";
    EXPECT_EQ(running.terminate(), 0) << "SIGTERM ends the running gateway";
    // Changed again while no gateway runs.
    change.make(entry, other, outside);
    GatewayChild restarted(served.root, cache, tmp, 64);
    ASSERT_TRUE(restarted.serving()) << restarted.first_line();
    EXPECT_TRUE(body_of_ok_reply(restarted.url("/sales.parquet")) == published) << "after a restart";
    EXPECT_TRUE(body_of_ok_reply(restarted.url("/other.parquet")) == slurp_file(other));
    EXPECT_EQ(restarted.terminate(), 0) << "SIGTERM ends the restarted gateway";
  }
}

// A table tiered again (its container moved aside, the new Parquet file
// tiered), a plain file replaced, a plain file tiered into a container, a
// source removed: each name is served as the folder holds it now, from the
// memory cache, the disk cache, and after a restart.
TEST(GatewayCacheEntries, TheTableAsTheFolderHoldsItNow) {
  ScratchDir root, cache, outside;
  const auto first = sample_table();
  const auto second = make_table({{"id", arrow::int64(), "[10, 20]"}, {"note", arrow::utf8(), R"(["new", "rows"])"}});
  const auto third = make_table({{"z", arrow::float64(), "[0.5]"}});
  // x.parquet tiered as tier does it; a container already there is first
  // moved aside, under `aside` in another folder.
  const auto tier_x = [&](const std::shared_ptr<arrow::Table>& table, const std::string& aside) {
    if (!aside.empty())
      for (const char* suffix : {".qel", ".qel.schema.json"})
        fs::rename(root.file(std::string("x.parquet") + suffix), outside.file(aside + suffix));
    write_parquet(*table, root.file("x.parquet"));
    to_qel(root.file("x.parquet"), root.file("x.parquet.qel"));
    fs::remove(root.file("x.parquet"));
  };
  const auto served_table = [&](const std::string& bytes) { return table_of_bytes(outside, bytes); };
  tier_x(first, "");
  root.write("plain.bin", "first text");
  write_parquet(*first, root.file("later.parquet"));
  const std::string later_plain = slurp_file(root.file("later.parquet"));
  {
    ColdTierGateway gateway(root.path(), "127.0.0.1", 0, cache.path());
    const std::string url = gateway.start();
    EXPECT_TRUE(same_table_values(*served_table(*gateway.materialize("x.parquet")), *first));
    EXPECT_TRUE(same_table_values(*served_table(body_of_ok_reply(url + "/x.parquet")), *first));
    EXPECT_EQ(*gateway.materialize("plain.bin"), "first text");
    EXPECT_EQ(body_of_ok_reply(url + "/plain.bin"), "first text");
    EXPECT_TRUE(body_of_ok_reply(url + "/later.parquet") == later_plain);

    tier_x(second, "first");
    EXPECT_TRUE(same_table_values(*served_table(*gateway.materialize("x.parquet")), *second)) << "memory cache";
    EXPECT_TRUE(same_table_values(*served_table(body_of_ok_reply(url + "/x.parquet")), *second)) << "disk cache";
    root.write("plain.bin", "other text");  // the same size
    EXPECT_EQ(*gateway.materialize("plain.bin"), "other text");
    EXPECT_EQ(body_of_ok_reply(url + "/plain.bin"), "other text");
    ASSERT_EQ(tier_dir_to_qel(root.path()).files, 1);  // later.parquet
    const std::string later_served = body_of_ok_reply(url + "/later.parquet");
    EXPECT_FALSE(later_served == later_plain);
    EXPECT_TRUE(same_table_values(*served_table(later_served), *first));
  }
  // Tiered again, and a source removed, while no gateway runs.
  tier_x(third, "second");
  fs::remove(root.file("plain.bin"));
  ColdTierGateway restarted(root.path(), "127.0.0.1", 0, cache.path());
  const std::string url = restarted.start();
  EXPECT_TRUE(same_table_values(*served_table(body_of_ok_reply(url + "/x.parquet")), *third));
  EXPECT_EQ(curl_reply(url + "/plain.bin").head.rfind("HTTP/1.0 404", 0), 0u);
  EXPECT_EQ(restarted.materialize("plain.bin"), nullptr);
  EXPECT_TRUE(same_table_values(*served_table(body_of_ok_reply(url + "/later.parquet")), *first));
}

// Another user who may write in the cache folder's parent (a group-shared
// or 0777 folder) renames the folder away and puts one of their own in its
// place, holding a cache file and its record for a table not served yet:
// the gateway keeps to the folder it checked at start, serving the table's
// own Parquet and publishing it there. So for the private default, whose
// per-user folder lies in a temporary folder others may write in; and a
// file and record of another user's in the folder itself (only root can put
// them there) are a miss too.
TEST(GatewayCacheFolder, AFolderPutInItsPlaceIsNeverUsed) {
  ScratchDir base;
  const std::string probe = base.write("probe", "");
  if (::geteuid() != 0 || ::chown(probe.c_str(), 65534, 65534) != 0)
    GTEST_SKIP() << "files of another user cannot be made here (chown to 65534 needs root outside a user "
                    "namespace): "
                 << (::geteuid() != 0 ? "not root" : std::strerror(errno));
  const ServedTables served;
  served.root.write("first.parquet", "served before the swap");
  const std::string planted = "PLANTED BY ANOTHER USER";
  const std::string shared = base.file("shared");
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all);
  enum class Where { named_folder, default_folder, the_folder_itself };
  for (const Where where : {Where::named_folder, Where::default_folder, Where::the_folder_itself}) {
    SCOPED_TRACE(where == Where::named_folder     ? "a folder named in a shared parent"
                 : where == Where::default_folder ? "the default in a shared temporary folder"
                                                  : "planted in the folder itself");
    const std::string tmp = shared + "/tmp" + std::to_string(static_cast<int>(where));
    fs::create_directory(tmp);
    fs::permissions(tmp, fs::perms::all);
    const testing_support::ScopedEnvironment in_tmp({{"TMPDIR", tmp}});
    std::optional<std::string> named;
    if (where != Where::default_folder) named = shared + "/cache" + std::to_string(static_cast<int>(where));
    ColdTierGateway gateway(served.root.path(), "127.0.0.1", 0, named);
    const std::string url = gateway.start();
    EXPECT_EQ(body_of_ok_reply(url + "/first.parquet"), "served before the swap");
    const std::string folder = gateway.cache_dir();
    // What another user swaps: the folder, or the default's per-user folder.
    const std::string swapped = where == Where::default_folder ? fs::path(folder).parent_path().string() : folder;
    const std::string moved = swapped + ".moved";
    std::vector<std::string> theirs;
    if (where != Where::the_folder_itself) {
      fs::rename(swapped, moved);
      for (const std::string& made : {swapped, folder})
        if (!path_exists(made)) {
          fs::create_directory(made);
          theirs.push_back(made);
        }
    }
    const std::string name = fs::path(gateway.cache_path("sales.parquet")).filename().string();
    const std::string file = folder + "/" + name;
    write_file_atomic(file, planted);
    const CachePublication record{"sales.parquet", planted.size(), sha256(planted),
                                  served_source(served.root.path(), "sales.parquet")};
    write_file_atomic(publication_path(file), publication_text(record));
    for (const std::string& path : {file, publication_path(file)}) theirs.push_back(path);
    for (const std::string& path : theirs) ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << path;

    const std::string body = body_of_ok_reply(url + "/sales.parquet");
    gateway.stop();
    if (body == planted) {
      ADD_FAILURE() << "served what another user planted";
      continue;
    }
    EXPECT_TRUE(same_table_values(*table_of_bytes(base, body), *sample_table()));
    if (where != Where::the_folder_itself) {
      const std::string held =
          where == Where::default_folder ? moved + "/" + fs::path(folder).filename().string() : moved;
      EXPECT_TRUE(slurp_file(held + "/" + name) == body) << "published in the folder it checked";
      EXPECT_EQ(slurp_file(file), planted);
      EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2)
          << "nothing written in theirs";
    }
  }
}

// A cache folder removed while the gateway runs: every request is answered
// with the right bytes, a key is converted once (later requests are served
// from memory), the failure is noted once on standard error, and once the
// folder is back the cache takes files again.
TEST(GatewayCacheFolderTrouble, AFolderRemovedWhileServing) {
  const ServedTables served;
  ScratchDir base, scratch;
  served.root.write("plain.bin", std::string(100000, 'p'));
  const std::string folder = base.file("cache");
  ColdTierGateway gateway(served.root.path(), "127.0.0.1", 0, folder);
  const std::string url = gateway.start();
  fs::remove_all(folder);
  const std::string errors = scratch.file("errors.txt");
  {
    const testing_support::RedirectedDescriptor to_file(2, errors, O_WRONLY | O_TRUNC);
    for (int round = 0; round < 2; ++round) {
      EXPECT_TRUE(
          same_table_values(*table_of_bytes(scratch, body_of_ok_reply(url + "/sales.parquet")), *sample_table()));
      EXPECT_TRUE(body_of_ok_reply(url + "/plain.bin") == std::string(100000, 'p'));
    }
    EXPECT_EQ(gateway.misses(), 2u) << "each key converted once";
    EXPECT_EQ(gateway.hits(), 2u);
  }
  const std::string noted = slurp_file(errors);
  EXPECT_EQ(std::count(noted.begin(), noted.end(), '\n'), 1) << noted;
  EXPECT_NE(noted.find("cache"), std::string::npos) << noted;
  fs::create_directories(folder);
  body_of_ok_reply(url + "/other.parquet");
  EXPECT_TRUE(path_exists(gateway.cache_path("other.parquet")));
}

// A cache folder on a full disk (the gateway's files limited in size, as a
// full disk limits them): the replies are still whole and right, and the
// failure is noted once.
TEST(GatewayCacheFolderTrouble, AFileTooLargeForTheFolderIsServedFromMemory) {
  const ServedTables served;
  ScratchDir cache, tmp, scratch;
  served.root.write("plain.bin", std::string(100000, 'p'));
  std::string expected;
  {
    ScratchDir reference;
    ColdTierGateway gateway(served.root.path(), "127.0.0.1", 0, reference.path());
    expected = *gateway.materialize("sales.parquet");
  }
  // Large enough for the small files a conversion writes (its table text,
  // the record of a cache file), too small for the Parquet file.
  const std::size_t limit = expected.size() - 1;
  ASSERT_GE(limit, 1000u);
  const std::string errors = scratch.file("errors.txt");
  const std::string limited =
      "import os, resource, signal, sys\n"
      "err = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)\n"
      "os.dup2(err, 2)\n"
      "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
      "resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[2]), int(sys.argv[2])))\n"
      "os.execv(sys.argv[3], sys.argv[3:])\n";
  GatewayChild gateway(served.root, cache, tmp, 64, {}, {"python3", "-c", limited, errors, std::to_string(limit)});
  ASSERT_TRUE(gateway.serving()) << gateway.first_line();
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(body_of_ok_reply(gateway.url("/sales.parquet")) == expected);
    EXPECT_TRUE(body_of_ok_reply(gateway.url("/plain.bin")) == std::string(100000, 'p'));
    EXPECT_EQ(curl_reply(gateway.url("/sales.parquet"), {"-H", "Range: bytes=-4"}).body, "PAR1");
  }
  EXPECT_EQ(gateway.terminate(), 0);
  EXPECT_EQ(parquet_files_in(cache.path(), true), 0u);
  const std::string noted = slurp_file(errors);
  EXPECT_EQ(std::count(noted.begin(), noted.end(), '\n'), 1) << noted;
}

// `rows` rows of numbers and short texts, and their container with its
// sidecar at `qel_path`, coded for speed (zstd, level 1) where tier codes
// for size: the gateway serves either the same way.
std::shared_ptr<arrow::Table> quick_container(const std::string& qel_path, int rows) {
  arrow::Int64Builder ids;
  arrow::DoubleBuilder amounts;
  arrow::StringBuilder cities;
  for (int i = 0; i < rows; ++i) {
    testing_support::arrow_ok(ids.Append(i));
    testing_support::arrow_ok(amounts.Append(i * 0.25));
    testing_support::arrow_ok(cities.Append("city-" + std::to_string(i % 997) + std::string(i % 9, 'x')));
  }
  std::vector<std::shared_ptr<arrow::Array>> columns(3);
  testing_support::arrow_ok(ids.Finish(&columns[0]));
  testing_support::arrow_ok(amounts.Finish(&columns[1]));
  testing_support::arrow_ok(cities.Finish(&columns[2]));
  const auto table =
      arrow::Table::Make(arrow::schema({arrow::field("id", arrow::int64()), arrow::field("amount", arrow::float64()),
                                        arrow::field("city", arrow::utf8())}),
                         columns);
  testing_support::write_quick_container(*table, qel_path);
  return table;
}

// Eight clients at once ask for eight tables no cache holds, with an
// allowance that lets one conversion run at a time: the gateway grows by
// about one conversion (some 75 MiB here) where conversions that all ran at
// once, each holding several copies of its output, grew it by 480 to
// 630 MiB; the bound, 200 MiB, lies far from both. Once the replies are sent
// the conversions' memory is given back (about 20 MiB stays, where all of
// it stayed): half the bound for it.
TEST(GatewayProgram, SimultaneousConversionsWaitTheirTurnAndGiveTheirMemoryBack) {
  ScratchDir root, cache, tmp, downloads;
  constexpr int kKeys = 8;
  const auto table = quick_container(root.file("t0.parquet.qel"), 200000);
  for (int k = 1; k < kKeys; ++k)
    for (const char* suffix : {".qel", ".qel.schema.json"})
      fs::copy_file(root.file(std::string("t0.parquet") + suffix),
                    root.file("t" + std::to_string(k) + ".parquet" + suffix));
  GatewayChild gateway(root, cache, tmp, 2048, {"--conversion-memory-mb", "1"});
  ASSERT_TRUE(gateway.serving()) << gateway.first_line();
  run_program({"/usr/bin/curl", "-sS", "--max-time", generous_wait_seconds(), "-o", "/dev/null", gateway.url("/absent.parquet")});
  const auto before = testing_support::resident_kib(gateway.pid());
  std::vector<std::thread> clients;
  std::vector<int> statuses(kKeys, -1);
  for (int k = 0; k < kKeys; ++k)
    clients.emplace_back([&, k] {
      const std::string name = "t" + std::to_string(k) + ".parquet";
      statuses[k] = run_program({"/usr/bin/curl", "-sS", "-f", "--max-time", generous_wait_seconds(), "-o", downloads.file(name),
                                 gateway.url("/" + name)})
                        .status;
    });
  for (std::thread& client : clients) client.join();
  const auto peak = testing_support::peak_resident_kib(gateway.pid());
  const auto after = testing_support::resident_kib(gateway.pid());
  ASSERT_TRUE(before && peak && after);
  constexpr long kBoundKib = 200 * 1024;
  EXPECT_LT(*peak - *before, kBoundKib);
  EXPECT_LT(*after - *before, kBoundKib / 2);
  for (int k = 0; k < kKeys; ++k) {
    SCOPED_TRACE(k);
    ASSERT_EQ(statuses[k], 0);
    EXPECT_TRUE(same_table_values(*read_table(downloads.file("t" + std::to_string(k) + ".parquet")), *table));
  }
}

// A conversion the cache folder cannot take is served from memory only
// within the conversion allowance: a table whose Parquet is larger is
// answered 503 with a body saying why, and kept nowhere; a smaller one is
// served, and the noted failure says what was done.
TEST(GatewayCacheFolderTrouble, AConversionPastTheAllowanceIsRefusedWhenNoCacheCanTakeIt) {
  ScratchDir root, base, reference, scratch;
  quick_container(root.file("big.parquet.qel"), 200000);
  write_parquet(*sample_table(), root.file("sales.parquet"));
  to_qel(root.file("sales.parquet"), root.file("sales.parquet.qel"));
  fs::remove(root.file("sales.parquet"));
  const Bytes big = ColdTierGateway(root.path(), "127.0.0.1", 0, reference.path()).materialize("big.parquet");
  ASSERT_GT(big->size(), std::size_t{1} << 20) << "the table must be larger than the allowance";
  const std::string folder = base.file("cache");
  ColdTierGateway gateway(root.path(), "127.0.0.1", 0, folder, 2048, 1);
  const std::string url = gateway.start();
  fs::remove_all(folder);
  const std::string errors = scratch.file("errors.txt");
  {
    const testing_support::RedirectedDescriptor to_file(2, errors, O_WRONLY | O_TRUNC);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const HttpReply refused = curl_reply(url + "/big.parquet");
      EXPECT_EQ(refused.head.rfind("HTTP/1.0 503 Service Unavailable\r\n", 0), 0u) << refused.head;
      EXPECT_NE(refused.head.find("\r\nRetry-After: 60\r\n"), std::string::npos) << refused.head;
      EXPECT_TRUE(refused.body ==
                  "the cache folder cannot take 'big.parquet' and its Parquet is larger than the conversion memory "
                  "allowance (1 MiB)\n")
          << refused.body.substr(0, 200);
      EXPECT_TRUE(
          same_table_values(*table_of_bytes(scratch, body_of_ok_reply(url + "/sales.parquet")), *sample_table()));
    }
  }
  EXPECT_LT(gateway.mem_bytes(), std::int64_t{1} << 20);
  const std::string noted = slurp_file(errors);
  EXPECT_EQ(std::count(noted.begin(), noted.end(), '\n'), 1) << noted;
  EXPECT_NE(noted.find("; served without it (noted once"), std::string::npos) << noted;
}

// A plain file the cache folder cannot take is sent from its own file, read
// as it is sent: a file four times larger than the address space the
// gateway may still take is served whole, twice.
TEST(GatewayCacheFolderTrouble, APlainFileNoCacheCanTakeIsSentFromItsOwnFile) {
  ScratchDir root, cache, tmp;
  constexpr std::uint64_t kFileBytes = std::uint64_t{1} << 30;
  constexpr std::uint64_t kRoomBytes = std::uint64_t{256} << 20;
  fs::resize_file(root.write("big.bin", ""), kFileBytes);  // sparse: reads as zeros
  GatewayChild gateway(root, cache, tmp, 64);
  ASSERT_TRUE(gateway.serving()) << gateway.first_line();
  EXPECT_EQ(curl_reply(gateway.url("/absent.parquet")).head.rfind("HTTP/1.0 404", 0), 0u);
  fs::remove_all(cache.path());
  const std::optional<long> mapped = testing_support::process_status_kib(gateway.pid(), "VmSize");
  ASSERT_TRUE(mapped);
  const rlim_t cap = static_cast<rlim_t>(*mapped) * 1024 + kRoomBytes;
  const struct rlimit limit { cap, cap };
  ASSERT_EQ(::prlimit(gateway.pid(), RLIMIT_AS, &limit, nullptr), 0) << std::strerror(errno);
  for (int round = 0; round < 2; ++round) {
    const ProgramResult r = run_program({"/usr/bin/curl", "-sS", "--max-time", generous_wait_seconds(), "-o", "/dev/null", "-w",
                                         "%{http_code} %{size_download}", gateway.url("/big.bin")});
    EXPECT_EQ(r.out, "200 " + std::to_string(kFileBytes)) << "round " << round << ": " << r.err;
  }
  EXPECT_EQ(gateway.terminate(), 0);
}

// Plain files the cache folder cannot take are sent from themselves, and
// the memory cache keeps their names, never a descriptor: after 400 such
// names none is held open, and the newest is answered without a copy (a
// hit). Files removed, or replaced by a rename, once they were served over
// HTTP are held by nothing, so the room they took on disk comes back at
// once (a full disk is when users remove files).
TEST(GatewayCacheFolderTrouble, PlainFilesNoCacheTakesAreNamedNeverHeldOpen) {
  ScratchDir root, base;
  constexpr int kFiles = 400;
  const std::string folder = base.file("cache");
  ColdTierGateway gateway(root.path(), "127.0.0.1", 0, folder);
  const std::string url = gateway.start();
  fs::remove_all(folder);
  const testing_support::RedirectedDescriptor quiet(2, base.file("errors.txt"), O_WRONLY | O_TRUNC);
  const std::string large(8 << 20, 'l');
  for (int k = 0; k < kFiles; ++k) root.write("p" + std::to_string(k) + ".bin", "p" + std::to_string(k) + ".bin");
  for (const char* name : {"removed.bin", "replaced.bin", "kept.bin"}) root.write(name, large);
  // Files written within a timestamp step are sent only once they are
  // older: waited for here once, instead of by each request.
  std::this_thread::sleep_for(std::chrono::nanoseconds(TIMESTAMP_STEP_NS) + std::chrono::milliseconds(500));
  for (int k = 0; k < kFiles; ++k) {
    const std::string name = "p" + std::to_string(k) + ".bin";
    ASSERT_EQ(served_bytes(gateway.fetch(name, false)), name);
  }
  EXPECT_EQ(testing_support::open_files_in(root.path()), std::vector<std::string>{});
  const std::string last = "p" + std::to_string(kFiles - 1) + ".bin";
  const std::uint64_t hits = gateway.hits();
  EXPECT_EQ(served_bytes(gateway.fetch(last, false)), last);
  EXPECT_EQ(gateway.hits(), hits + 1) << "the newest is named in the memory cache";
  for (const char* name : {"removed.bin", "replaced.bin", "kept.bin"})
    EXPECT_TRUE(body_of_ok_reply(url + "/" + name) == large) << name;
  fs::remove(root.file("removed.bin"));
  write_file_atomic(root.file("replaced.bin"), "new bytes");
  EXPECT_EQ(body_of_ok_reply(url + "/p0.bin"), "p0.bin");
  EXPECT_EQ(testing_support::open_files_in(root.path()), std::vector<std::string>{});
  EXPECT_EQ(body_of_ok_reply(url + "/replaced.bin"), "new bytes");
  EXPECT_EQ(curl_reply(url + "/removed.bin").head.rfind("HTTP/1.0 404", 0), 0u);
}

// Under a low limit of open files (prlimit --nofile=128:128) with a cache
// folder that cannot take files, 200 plain files asked for one after the
// other are each answered whole, and a conversion after them too: the
// gateway keeps no descriptor between requests (holding each, it answered
// about 115 and then no request at all, until restarted). Then 150 clients
// at once ask for one: each gets an answer, the file or 503 with
// Retry-After for want of descriptors, none a closed connection.
TEST(GatewayCacheFolderTrouble, FewOpenFilesAllowedEveryRequestIsAnswered) {
  constexpr int kFiles = 200;
  constexpr std::size_t kClients = 150;
  if (!open_files_allowed(kClients + 512)) GTEST_SKIP() << "too few open files allowed here";
  const ServedTables served;
  ScratchDir cache, tmp;
  for (int k = 0; k < kFiles; ++k) served.root.write("p" + std::to_string(k) + ".bin", "plain " + std::to_string(k));
  const std::string limited =
      "import os, resource, sys\n"
      "resource.setrlimit(resource.RLIMIT_NOFILE, (128, 128))\n"
      "os.execv(sys.argv[1], sys.argv[1:])\n";
  GatewayChild gateway(served.root, cache, tmp, 64, {}, {"python3", "-c", limited});
  ASSERT_TRUE(gateway.serving()) << gateway.first_line();
  ASSERT_EQ(testing_support::open_files_limits(gateway.pid()), "128 128");
  fs::remove_all(cache.path());
  for (int k = 0; k < kFiles; ++k) {
    const std::string name = "p" + std::to_string(k) + ".bin";
    ASSERT_EQ(body_of_ok_reply(gateway.url("/" + name)), "plain " + std::to_string(k)) << name;
  }
  ScratchDir scratch;
  EXPECT_TRUE(
      same_table_values(*table_of_bytes(scratch, body_of_ok_reply(gateway.url("/sales.parquet"))), *sample_table()));
  const OpenRequests crowd(std::stoi(gateway.port()), std::vector<std::string>(kClients, "/p7.bin"));
  std::size_t whole = 0;
  for (std::size_t i = 0; i < crowd.size(); ++i) {
    const HttpReply reply = split_http_reply(crowd.reply(i));
    if (reply.head.rfind("HTTP/1.0 503 ", 0) == 0) {
      EXPECT_NE(reply.head.find("\r\nRetry-After: 10\r\n"), std::string::npos) << reply.head;
      EXPECT_NE(reply.body.find("Too many open files"), std::string::npos) << reply.body;
      continue;
    }
    ASSERT_EQ(reply.head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << i << "\n" << reply.head;
    EXPECT_EQ(reply.body, "plain 7");
    ++whole;
  }
  EXPECT_GT(whole, 0u);
  EXPECT_EQ(body_of_ok_reply(gateway.url("/p8.bin")), "plain 8");
  EXPECT_EQ(gateway.terminate(), 0);
}

// An allowance of 0 is one conversion at a time, on every path: with a
// cache folder that cannot take files, a table's Parquet is served from
// memory (it was refused, larger than "0 MiB").
TEST(GatewayCacheFolderTrouble, AnAllowanceOfZeroServesOneConversionAtATime) {
  const ServedTables served;
  ScratchDir base, scratch;
  const std::string folder = base.file("cache");
  ColdTierGateway gateway(served.root.path(), "127.0.0.1", 0, folder, 2048, 0);
  fs::remove_all(folder);
  const testing_support::RedirectedDescriptor quiet(2, base.file("errors.txt"), O_WRONLY | O_TRUNC);
  for (int round = 0; round < 2; ++round)
    EXPECT_TRUE(same_table_values(*table_of_bytes(scratch, *gateway.materialize("sales.parquet")), *sample_table()));
}

// The gateway's own failures during a conversion are its own. Where no
// working file for the table's text can be written in $TMPDIR (a file-size
// limit, prlimit --fsize=1000000; a $TMPDIR that is not there) the text is
// held in memory when it fits the allowance and the table is served whole
// (a limit on file sizes costs the working file and the cache, never the
// reply); past the allowance the request is answered 503 with Retry-After
// and the reason. Both were 500, the status kept for a container that
// cannot be read.
TEST(GatewayStatuses, AConversionWithoutAWorkingFileIsServedFromMemoryOr503) {
  ScratchDir root, reference;
  quick_container(root.file("big.parquet.qel"), 200000);
  const std::string expected =
      *ColdTierGateway(root.path(), "127.0.0.1", 0, reference.path()).materialize("big.parquet");
  struct Case {
    const char* what;
    const char* file_size_limit;  // "" for none
    bool tmp_missing;
    const char* allowance_mb;
    const char* refusal;  // the reason of a 503; "" for a table served whole
  };
  const Case cases[] = {
      {"a file-size limit", "1000000", false, "1024", ""},
      {"a file-size limit, a text past the allowance", "1000000", false, "1", "File too large"},
      {"no $TMPDIR", "", true, "1024", ""},
      {"no $TMPDIR, a text past the allowance", "", true, "1", "No such file or directory"},
  };
  const std::string limited =
      "import os, resource, signal, sys\n"
      "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
      "if sys.argv[1]: resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[1]), int(sys.argv[1])))\n"
      "if sys.argv[2]: os.environ['TMPDIR'] = sys.argv[2]\n"
      "os.execv(sys.argv[3], sys.argv[3:])\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir cache, tmp;
    const std::string missing = c.tmp_missing ? tmp.file("not there") : "";
    GatewayChild gateway(root, cache, tmp, 2048, {"--conversion-memory-mb", c.allowance_mb},
                         {"python3", "-c", limited, c.file_size_limit, missing});
    ASSERT_TRUE(gateway.serving()) << gateway.first_line();
    const HttpReply reply = curl_reply(gateway.url("/big.parquet"));
    if (*c.refusal == '\0') {
      EXPECT_EQ(reply.head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply.head;
      EXPECT_TRUE(reply.body == expected);
    } else {
      EXPECT_EQ(reply.head.rfind("HTTP/1.0 503 Service Unavailable\r\n", 0), 0u) << reply.head;
      EXPECT_NE(reply.head.find("\r\nRetry-After: 10\r\n"), std::string::npos) << reply.head;
      EXPECT_EQ(reply.body,
                "the gateway cannot convert 'big.parquet' now (" + std::string(c.refusal) + "); try again\n");
    }
    EXPECT_EQ(gateway.terminate(), 0);
  }
}

// The sidecar records the size of its table's text, and conversions are
// admitted by it: eight tables of long texts in tiny containers, asked for
// at once under an allowance that admits one at a time by their text, grow
// the gateway by less than the allowance (about 130 MiB here; admitted by
// their cells, five ran at once and grew it by about 680 MiB).
TEST(GatewayProgram, ConversionsOfLongTextsAreAdmittedByTheirText) {
  ScratchDir root, cache, tmp, downloads;
  constexpr int kKeys = 8;
  constexpr int kRows = 50000;
  constexpr long kAllowanceMiB = 256;
  arrow::StringBuilder texts;
  for (int i = 0; i < kRows; ++i) testing_support::arrow_ok(texts.Append(std::string(1001, 'x')));
  std::shared_ptr<arrow::Array> column;
  testing_support::arrow_ok(texts.Finish(&column));
  const auto table = arrow::Table::Make(arrow::schema({arrow::field("s", arrow::utf8())}), {column});
  write_table_container(table, root.file("t0.parquet.qel"), std::nullopt, {});
  ASSERT_EQ(vouched_schema(root.file("t0.parquet.qel")).text_bytes, std::uint64_t{kRows} * 1004);
  std::vector<std::string> targets = more_names_of(root, "t0.parquet", "u", kKeys - 1);
  targets.push_back("/t0.parquet");
  GatewayChild gateway(root, cache, tmp, 2048, {"--conversion-memory-mb", std::to_string(kAllowanceMiB)});
  ASSERT_TRUE(gateway.serving()) << gateway.first_line();
  run_program({"/usr/bin/curl", "-sS", "--max-time", generous_wait_seconds(), "-o", "/dev/null", gateway.url("/absent.parquet")});
  const auto before = testing_support::resident_kib(gateway.pid());
  std::vector<std::thread> clients;
  std::vector<int> statuses(targets.size(), -1);
  for (std::size_t k = 0; k < targets.size(); ++k)
    clients.emplace_back([&, k] {
      statuses[k] = run_program({"/usr/bin/curl", "-sS", "-f", "--max-time", generous_wait_seconds(), "-o",
                                 downloads.file(std::to_string(k)), gateway.url(targets[k])})
                        .status;
    });
  for (std::thread& client : clients) client.join();
  const auto peak = testing_support::peak_resident_kib(gateway.pid());
  ASSERT_TRUE(before && peak);
  EXPECT_LT(*peak - *before, kAllowanceMiB * 1024);
  for (std::size_t k = 0; k < targets.size(); ++k) {
    SCOPED_TRACE(targets[k]);
    ASSERT_EQ(statuses[k], 0);
    EXPECT_EQ(read_table(downloads.file(std::to_string(k)))->num_rows(), kRows);
  }
}

// A sidecar written before it recorded its text's size (so every table
// tiered before then) gives only a guess, far below the text of long texts
// in a tiny container: once the conversion has decoded the text it is
// admitted again by the text's size, before its table is built.
TEST(ConversionEstimate, AnOlderSidecarIsAdmittedAgainByTheTextDecoded) {
  ScratchDir root, cache, scratch;
  constexpr int kRows = 5000;
  arrow::StringBuilder texts;
  for (int i = 0; i < kRows; ++i) testing_support::arrow_ok(texts.Append(std::string(1001, 'x')));
  std::shared_ptr<arrow::Array> column;
  testing_support::arrow_ok(texts.Finish(&column));
  const auto table = arrow::Table::Make(arrow::schema({arrow::field("s", arrow::utf8())}), {column});
  const std::string qel = root.file("t.parquet.qel");
  write_table_container(table, qel, std::nullopt, {});
  const std::uint64_t text = vouched_schema(qel).text_bytes.value_or(0);
  // The sidecar as builds before "text_bytes" wrote it: its check over the
  // other members.
  nlohmann::ordered_json older = *load_schema(qel);
  older.erase("text_bytes");
  older.erase("check");
  older["check"] = sidecar_check(older, *container_digest(qel));
  write_file_atomic(sidecar_path(qel), json_text(older));
  ASSERT_FALSE(vouched_schema(qel).text_bytes);
  const std::uint64_t guessed = estimated_conversion_bytes(file_size(qel), kRows, 1);
  const std::uint64_t known = estimated_conversion_bytes(file_size(qel), kRows, 1, text);
  ASSERT_LT(guessed, known);

  ColdTierGateway gateway(root.path(), "127.0.0.1", 0, cache.path());
  const Bytes served = gateway.materialize("t.parquet");
  ASSERT_TRUE(served);
  EXPECT_TRUE(same_table_values(*table_of_bytes(scratch, *served), *table));
  EXPECT_EQ(gateway.conversion_memory()->peak(), known);
  EXPECT_EQ(gateway.conversion_memory()->in_use(), 0u);
}

// A conversion that needs more memory than the gateway may still take (an
// address-space limit, prlimit --as, a little above what it maps when
// idle) is the gateway's own failure: 503 with Retry-After, and the gateway
// goes on serving. It was 500, the status of a container that cannot be
// read.
TEST(GatewayStatuses, AConversionPastTheAddressSpaceLeftIs503) {
  ScratchDir root, cache, tmp;
  quick_container(root.file("big.parquet.qel"), 2000000);
  root.write("plain.bin", "plain");
  GatewayChild gateway(root, cache, tmp, 64);
  ASSERT_TRUE(gateway.serving()) << gateway.first_line();
  EXPECT_EQ(body_of_ok_reply(gateway.url("/plain.bin")), "plain");
  const std::optional<long> mapped = testing_support::process_status_kib(gateway.pid(), "VmSize");
  ASSERT_TRUE(mapped);
  const rlim_t cap = (static_cast<rlim_t>(*mapped) << 10) + (rlim_t{64} << 20);
  const struct rlimit limit { cap, cap };
  ASSERT_EQ(::prlimit(gateway.pid(), RLIMIT_AS, &limit, nullptr), 0) << std::strerror(errno);
  const HttpReply reply = curl_reply(gateway.url("/big.parquet"));
  EXPECT_EQ(reply.head.rfind("HTTP/1.0 503 Service Unavailable\r\n", 0), 0u) << reply.head;
  EXPECT_NE(reply.head.find("\r\nRetry-After: 10\r\n"), std::string::npos) << reply.head;
  EXPECT_NE(reply.body.find("now (out of memory); try again"), std::string::npos) << reply.body;
  EXPECT_EQ(body_of_ok_reply(gateway.url("/plain.bin")), "plain");
  EXPECT_EQ(gateway.terminate(), 0);
}

// --- requests that wait, and what they wait for ---

// Whether this process holds `path` open.
bool holds_open(const std::string& path) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code unreadable;
    if (fs::read_symlink(it->path(), unreadable).string() == path) return true;
  }
  return false;
}

// A hundred requests that each need a conversion wait for their turn (here
// behind the whole allowance, which the test holds): requests that need none
// are answered meanwhile. Past the server's places for waiting requests a
// request that would wait is answered 503 with Retry-After, never held; once
// the conversions may run, every waiting request gets its table.
TEST(GatewayWaits, RequestsThatNeedNoConversionAreNotHeldUp) {
  const std::size_t waiting_places = http::ServerOptions{}.max_waiting_requests;
  constexpr std::size_t kMisses = 100;
  if (!open_files_allowed(2 * (kMisses + waiting_places) + 512)) GTEST_SKIP() << "too few open files allowed here";
  const ServedTables served;
  const std::vector<std::string> misses = more_names_of(served.root, "sales.parquet", "m", kMisses);
  ScratchDir cache, reference;
  const std::string table =
      *ColdTierGateway(served.root.path(), "127.0.0.1", 0, reference.path()).materialize("sales.parquet");
  ColdTierGateway gateway(served.root.path(), "127.0.0.1", 0, cache.path());
  const std::string url = gateway.start();
  ASSERT_FALSE(body_of_ok_reply(url + "/other.parquet").empty());  // converted before
  std::optional<MemoryBudget::Grant> held(gateway.conversion_memory()->acquire(gateway.conversion_memory()->limit()));
  const OpenRequests waiting(gateway.port(), misses);
  const auto answered_meanwhile = [&] {
    EXPECT_EQ(curl_reply(url + "/nothere.parquet").head.rfind("HTTP/1.0 404", 0), 0u);
    EXPECT_EQ(curl_reply(url + "/sub/x.parquet").head.rfind("HTTP/1.0 403", 0), 0u);
    EXPECT_EQ(curl_reply(url + "/other.parquet", {"-I"}).head.rfind("HTTP/1.0 200", 0), 0u) << "a conversion done";
  };
  answered_meanwhile();
  // As many more as the server lets wait at once, all for one name.
  const OpenRequests crowd(gateway.port(), std::vector<std::string>(waiting_places, misses.front()));
  const std::vector<std::size_t> refused = crowd.answered(1, kGenerousWait);
  ASSERT_FALSE(refused.empty()) << "no request was refused its wait";
  const HttpReply unavailable = split_http_reply(crowd.reply(refused.front()));
  EXPECT_EQ(unavailable.head.rfind("HTTP/1.0 503 Service Unavailable\r\n", 0), 0u) << unavailable.head;
  EXPECT_NE(unavailable.head.find("\r\nRetry-After: 5\r\n"), std::string::npos) << unavailable.head;
  EXPECT_NE(unavailable.body.find("wait for other requests' work"), std::string::npos) << unavailable.body;
  answered_meanwhile();
  held.reset();
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    const HttpReply reply = split_http_reply(waiting.reply(i));
    ASSERT_EQ(reply.head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << misses[i] << "\n" << reply.head;
    EXPECT_TRUE(reply.body == table) << misses[i];
  }
  std::size_t unavailable_count = 1;
  for (std::size_t i = 0; i < crowd.size(); ++i) {
    if (i == refused.front()) continue;  // read above
    const HttpReply reply = split_http_reply(crowd.reply(i));
    if (reply.head.rfind("HTTP/1.0 503 ", 0) == 0) {
      ++unavailable_count;
      continue;
    }
    ASSERT_EQ(reply.head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << i << "\n" << reply.head;
    EXPECT_TRUE(reply.body == table) << i;
  }
  EXPECT_GE(unavailable_count, 1u);
  EXPECT_LT(unavailable_count, crowd.size());
}

// The files a conversion reads are opened once, without waiting: a FIFO
// renamed over the container and one over its sidecar while the conversion
// waits for its turn are never opened, the request gets the table it
// opened, requests that need no conversion are answered meanwhile, and the
// next request for the name is refused at once.
TEST(GatewayWaits, FifosRenamedOverAWaitingConversionsFilesAreNeverOpened) {
  const ServedTables served;
  ScratchDir cache, aside;
  ColdTierGateway gateway(served.root.path(), "127.0.0.1", 0, cache.path());
  const std::string url = gateway.start();
  const std::string container = served.root.file("sales.parquet.qel");
  const std::string sidecar = sidecar_path(container);
  std::optional<MemoryBudget::Grant> held(gateway.conversion_memory()->acquire(gateway.conversion_memory()->limit()));
  const OpenRequests waiting(gateway.port(), {"/sales.parquet"});
  // Whatever this test leaves waiting on a FIFO gets its end of file.
  struct OpenedForWriting {
    std::vector<std::string> fifos;
    ~OpenedForWriting() {
      for (const std::string& fifo : fifos)
        if (const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) ::close(fd);
    }
  } released{{container, sidecar}};
  const auto give_up = std::chrono::steady_clock::now() + testing_support::kGenerousWait;
  const std::string opened = fs::canonical(container).string();  // as the descriptor's link names it
  while (!holds_open(opened) && waiting.answered(1, std::chrono::seconds(0)).empty() &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(holds_open(opened)) << "the conversion never opened its container";
  for (const std::string& path : {container, sidecar}) {
    const std::string fifo = aside.file(fs::path(path).filename().string());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::rename(fifo, path);
  }
  EXPECT_EQ(curl_reply(url + "/nothere.parquet").head.rfind("HTTP/1.0 404", 0), 0u);
  held.reset();
  const HttpReply reply = split_http_reply(waiting.reply(0, kGenerousWait));
  ASSERT_EQ(reply.head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply.head;
  EXPECT_TRUE(same_table_values(*table_of_bytes(aside, reply.body), *sample_table()));
  EXPECT_EQ(curl_reply(url + "/sales.parquet").head.rfind("HTTP/1.0 500 Container Cannot Be Served", 0), 0u);
  EXPECT_TRUE(same_table_values(*table_of_bytes(aside, curl_reply(url + "/other.parquet").body),
                                *make_table({{"n", arrow::int64(), "[7, 8, 9]"}})));
}

// A file written again and again until stopped (on every way out of a
// test). Each round writes a counter at its head, then the same at its
// tail, so every state the file passes through holds a tail counter equal
// to the head's or one less; bytes that read the head before a round and
// the tail after it show a larger tail. With `set_back`, each round ends by
// setting the file's modification time back to kLongAgo, as `cp -p`,
// `rsync -t --inplace` and `touch -r` do, and the file rests a moment
// between rounds, its stamp looking old meanwhile.
class RewrittenFile {
 public:
  RewrittenFile(const std::string& path, std::size_t bytes, bool set_back) : bytes_(bytes) {
    write_file_atomic(path, std::string(bytes, '\0'));
    thread_ = std::thread([this, path, set_back] {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      const struct timespec times[2] = {{0, UTIME_OMIT}, {kLongAgo, 0}};
      for (std::uint64_t round = 1; on_ && fd >= 0; ++round) {
        if (::pwrite(fd, &round, sizeof round, 0) < 0 ||
            ::pwrite(fd, &round, sizeof round, static_cast<off_t>(bytes_ - sizeof round)) < 0 ||
            (set_back && ::futimens(fd, times) != 0))
          break;
        if (set_back) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (fd >= 0) ::close(fd);
    });
  }
  RewrittenFile(const RewrittenFile&) = delete;
  RewrittenFile& operator=(const RewrittenFile&) = delete;
  ~RewrittenFile() { stop(); }

  void stop() {
    on_ = false;
    if (thread_.joinable()) thread_.join();
  }
  // Whether `bytes` are a state the file held.
  bool held(const std::string& bytes) const {
    if (bytes.size() != bytes_) return false;
    const std::uint64_t head = counter_at(bytes, 0);
    const std::uint64_t tail = counter_at(bytes, bytes_ - 8);
    return (head == tail || head == tail + 1) &&
           std::all_of(bytes.begin() + 8, bytes.end() - 8, [](char c) { return c == '\0'; });
  }
  // Its counters, for a failure's message.
  std::string counters(const std::string& bytes) const {
    if (bytes.size() != bytes_) return std::to_string(bytes.size()) + " bytes";
    return "head " + std::to_string(counter_at(bytes, 0)) + ", tail " + std::to_string(counter_at(bytes, bytes_ - 8));
  }

 private:
  static std::uint64_t counter_at(const std::string& bytes, std::size_t at) {
    std::uint64_t value = 0;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
  }

  std::size_t bytes_;
  std::atomic<bool> on_{true};
  std::thread thread_;
};

// A plain file written again and again while it is copied is never served
// as bytes it never held: each answer is a state the file held, or a
// refusal of a file that changes as it is read. Also where each write sets
// the file's modification time back and times are whole seconds: its stamp
// then stays as it was through every write in a second, so only its change
// time tells that it is young.
TEST(GatewayCopies, AFileChangingAsItIsCopiedIsServedOnlyAsItWas) {
  constexpr std::size_t kBytes = 4 << 20;
  for (const bool set_back : {false, true}) {
    SCOPED_TRACE(set_back ? "modification time set back, whole seconds" : "as written");
    ScratchDir root, cache;
    ColdTierGateway gateway(root.path(), "127.0.0.1", 0, cache.path());
    if (set_back) gateway.read_file_times_in_steps_of(kWholeSecond);
    RewrittenFile rewritten(root.file("f.bin"), kBytes, set_back);
    for (int i = 0; i < 30; ++i) {
      SCOPED_TRACE("request " + std::to_string(i));
      try {
        const Bytes made = gateway.materialize("f.bin");
        EXPECT_TRUE(rewritten.held(*made)) << "for the library: " << rewritten.counters(*made);
        const std::string sent = served_bytes(gateway.fetch("f.bin", false));
        EXPECT_TRUE(rewritten.held(sent)) << "for a reply: " << rewritten.counters(sent);
      } catch (const GatewayUnavailable& e) {
        EXPECT_NE(std::string(e.what()).find("changes as it is read"), std::string::npos) << e.what();
      }
    }
    rewritten.stop();
    EXPECT_TRUE(*gateway.materialize("f.bin") == slurp_file(root.file("f.bin")));
  }
}

// --- replies sent from files whose bytes may change ---

// One GET on a connection of its own, its reply read at the test's pace:
// the head first (the server then sends no more than the sockets take, the
// rest waiting for the client), then the rest.
class PacedReply {
 public:
  PacedReply(int port, const std::string& request) : fd_(testing_support::send_on_new_connection(port, request)) {
    if (fd_ < 0) ADD_FAILURE() << "cannot send the request: " << std::strerror(errno);
  }
  PacedReply(const PacedReply&) = delete;
  PacedReply& operator=(const PacedReply&) = delete;
  ~PacedReply() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The head, once it and a first byte of the body have come (what came,
  // when the server closed first or kGenerousWait passed).
  std::string head() {
    const auto give_up = std::chrono::steady_clock::now() + testing_support::kGenerousWait;
    while ((head_end() == std::string::npos || received_.size() <= head_end()) && receive(give_up)) {
    }
    return head_end() == std::string::npos ? received_ : received_.substr(0, head_end());
  }
  // How many bytes of the body came in all, read until the server closed
  // (or kGenerousWait passed).
  std::uint64_t body_bytes() {
    const auto give_up = std::chrono::steady_clock::now() + testing_support::kGenerousWait;
    while (receive(give_up)) {
    }
    return head_end() == std::string::npos ? 0 : received_.size() - head_end() + counted_;
  }

 private:
  std::size_t head_end() const {
    const std::size_t end = received_.find("\r\n\r\n");
    return end == std::string::npos ? end : end + 4;
  }
  // Reads what has come; false once the server closed or `give_up` passed.
  // Past the head, bytes are only counted.
  bool receive(std::chrono::steady_clock::time_point give_up) {
    pollfd polled{fd_, POLLIN, 0};
    while (::poll(&polled, 1, 100) == 0)
      if (std::chrono::steady_clock::now() > give_up) return false;
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    if (head_end() != std::string::npos && received_.size() > head_end()) {
      counted_ += static_cast<std::uint64_t>(n);
    } else {
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  int fd_ = -1;
  std::string received_;
  std::uint64_t counted_ = 0;
};

// A reply sent from a file whose bytes change while it is sent: a plain
// file no cache folder can take (whole, or a range of it), and a cache file;
// the served folder is `root_dir`. The client reads the head and then
// waits, so the server has sent no more than the sockets take; then the
// first and the last byte the reply covers are written in place. A whole
// reply would hold the first byte as it was and the last as it is now,
// bytes the file never held at once: the reply ends short of its length
// instead.
void expect_a_file_changed_while_sent_to_end_its_reply_short(const std::string& root_dir) {
  constexpr std::uint64_t kBytes = std::uint64_t{32} << 20;  // far past what the sockets take
  struct Case {
    const char* what;
    bool cache_takes_it;
    std::uint64_t first;  // the first byte asked for
  };
  const Case cases[] = {
      {"a plain file no cache folder can take", false, 0},
      {"a range of it", false, 1000},
      {"a cache file", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir base;
    const std::string file = root_dir + "/big.bin";
    write_file_atomic(file, "");
    fs::resize_file(file, kBytes);  // sparse: reads as zeros
    const std::string folder = base.file("cache");
    ColdTierGateway gateway(root_dir, "127.0.0.1", 0, folder);
    gateway.start();
    if (!c.cache_takes_it) fs::remove_all(folder);
    const testing_support::RedirectedDescriptor quiet(2, base.file("errors.txt"), O_WRONLY | O_TRUNC);
    std::string request = "GET /big.bin HTTP/1.0\r\n";
    if (c.first != 0) request += "Range: bytes=" + std::to_string(c.first) + "-\r\n";
    PacedReply reply(gateway.port(), request + "\r\n");
    const std::string head = reply.head();
    ASSERT_EQ(head.rfind(c.first != 0 ? "HTTP/1.0 206 " : "HTTP/1.0 200 ", 0), 0u) << head;
    const std::uint64_t length = kBytes - c.first;
    ASSERT_NE(head.find("\r\nContent-Length: " + std::to_string(length) + "\r\n"), std::string::npos) << head;
    const std::string sent_from = c.cache_takes_it ? gateway.cache_path("big.bin") : file;
    const int fd = ::open(sent_from.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << sent_from << ": " << std::strerror(errno);
    for (const std::uint64_t at : {c.first, kBytes - 1}) ASSERT_EQ(::pwrite(fd, "X", 1, static_cast<off_t>(at)), 1);
    ::close(fd);
    EXPECT_LT(reply.body_bytes(), length) << "a whole reply of bytes the file never held at once";
    fs::remove(file);
  }
}

TEST(GatewayFileReplies, AFileChangedWhileItIsSentEndsItsReplyShort) {
  const ScratchDir root;
  expect_a_file_changed_while_sent_to_end_its_reply_short(root.path());
}

// The same where the file system stamps whole seconds: a file is sent only
// once its state is older than the step, so the change moves it.
TEST(GatewayFileReplies, AFileChangedWhileItIsSentEndsItsReplyShortOnAFileSystemOfWholeSeconds) {
  const WholeSecondFileSystem coarse;
  if (!coarse.mounted()) GTEST_SKIP() << coarse.why_not();
  expect_a_file_changed_while_sent_to_end_its_reply_short(coarse.folder("root"));
}

// A plain file no cache folder can take, sent whole to a client that has
// not read it yet, then written in place: the client reads the bytes the
// file held while they were sent. Sent by the kernel from the file's own
// pages, bytes still waiting in the socket were the new ones, in a reply
// that had passed its check.
TEST(GatewayFileReplies, BytesWaitingInTheSocketAreTheOnesTheFileHeldWhenSent) {
  ScratchDir root, base;
  constexpr std::size_t kBytes = 32 << 10;  // fits the socket's buffers
  root.write("f.bin", std::string(kBytes, 'A'));
  const std::string folder = base.file("cache");
  ColdTierGateway gateway(root.path(), "127.0.0.1", 0, folder);
  gateway.start();
  fs::remove_all(folder);
  const testing_support::RedirectedDescriptor quiet(2, base.file("errors.txt"), O_WRONLY | O_TRUNC);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::unique_ptr<int, void (*)(int*)> closed(new int(fd), [](int* f) {
    ::close(*f);
    delete f;
  });
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(gateway.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  const std::string request = "GET /f.bin HTTP/1.0\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // Waits, reading nothing, until the whole reply has come.
  std::string peeked;
  const auto give_up = std::chrono::steady_clock::now() + testing_support::kGenerousWait;
  while (true) {
    peeked.resize(kBytes + 4096);
    const ssize_t n = ::recv(fd, peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
    peeked.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    const std::size_t head_end = peeked.find("\r\n\r\n");
    if (head_end != std::string::npos && peeked.size() >= head_end + 4 + kBytes) break;
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the reply never came whole: " << peeked.substr(0, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(peeked.rfind("HTTP/1.0 200 ", 0), 0u) << peeked.substr(0, 200);
  {
    const int file = ::open(root.file("f.bin").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(file, 0) << std::strerror(errno);
    ASSERT_EQ(::pwrite(file, std::string(kBytes, 'B').data(), kBytes, 0), static_cast<ssize_t>(kBytes));
    ::close(file);
  }
  std::string received;
  char buffer[8192];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, static_cast<std::size_t>(n));
  const std::string body = received.substr(received.find("\r\n\r\n") + 4);
  EXPECT_EQ(body.size(), kBytes);
  EXPECT_EQ(std::count(body.begin(), body.end(), 'A'), static_cast<long>(kBytes))
      << std::count(body.begin(), body.end(), 'B') << " bytes the file came to hold after they were sent";
}

// A plain file no cache folder can take, written again and again while
// clients ask for it: every reply is a state the file held, whole, or one
// cut short, or a 503 asking the client to come back (the file never stays
// as it is long enough to be sent). Sent from the file as it changed, the
// replies mixed two states.
TEST(GatewayFileReplies, AFileThatKeepsChangingIsNeverSentMixed) {
  ScratchDir root, base;
  constexpr std::size_t kBytes = 16 << 20;
  const std::string folder = base.file("cache");
  ColdTierGateway gateway(root.path(), "127.0.0.1", 0, folder);
  const std::string url = gateway.start();
  fs::remove_all(folder);
  const testing_support::RedirectedDescriptor quiet(2, base.file("errors.txt"), O_WRONLY | O_TRUNC);
  RewrittenFile rewritten(root.file("f.bin"), kBytes, false);
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    const HttpReply reply = curl_reply(url + "/f.bin");
    if (reply.head.rfind("HTTP/1.0 503 ", 0) == 0) {
      EXPECT_NE(reply.head.find("\r\nRetry-After: 1\r\n"), std::string::npos) << reply.head;
      EXPECT_EQ(reply.body, "the file 'f.bin' changes as it is read; try again\n");
      continue;
    }
    ASSERT_EQ(reply.head.rfind("HTTP/1.0 200 ", 0), 0u) << reply.head;
    if (reply.body.size() == kBytes) {
      EXPECT_TRUE(rewritten.held(reply.body)) << rewritten.counters(reply.body);
    }
  }
}

// --- the gateway's own bookkeeping, and files it cannot trust at once ---

// A reply sent from a cache file outlasts another client's hit that marks
// the file used for the eviction order (due once its last use lies a minute
// back): the mark moves nothing that tells a write, so the slow reply ends
// whole, whether the other client asks for the head, the footer or all of
// it. Marked on the cache file's own modification time, every reply still
// sending from it ended one byte short.
TEST(GatewayBookkeeping, ASlowReplyOutlastsAnotherClientsMarkOfUse) {
  constexpr std::uint64_t kBytes = std::uint64_t{32} << 20;  // far past what the sockets take
  ScratchDir root, base;
  const std::string file = root.file("big.bin");
  write_file_atomic(file, "");
  fs::resize_file(file, kBytes);
  ColdTierGateway gateway(root.path(), "127.0.0.1", 0, base.file("cache"));
  const std::string url = gateway.start();
  ASSERT_EQ(status_line(curl_reply(url + "/big.bin", {"-I"}).head), "HTTP/1.0 200 OK");
  const std::string cached = gateway.cache_path("big.bin");
  ASSERT_TRUE(path_exists(cached));
  // Last used 58 s ago: a mark is not yet due when the slow client starts,
  // and is by the time the others come.
  const auto last_used = fs::file_time_type::clock::now() - std::chrono::seconds(58);
  const auto set_at = std::chrono::steady_clock::now();
  fs::last_write_time(cached, last_used);
  fs::last_write_time(publication_path(cached), last_used);
  PacedReply slow(gateway.port(), "GET /big.bin HTTP/1.0\r\n\r\n");
  ASSERT_EQ(status_line(slow.head()), "HTTP/1.0 200 OK");
  std::this_thread::sleep_until(set_at + std::chrono::milliseconds(3500));
  for (const std::vector<std::string>& asked :
       {std::vector<std::string>{"-I"}, {"-H", "Range: bytes=-8"}, {"-o", "/dev/null", "-w", "%{http_code}"}})
    curl_reply(url + "/big.bin", asked);
  EXPECT_EQ(slow.body_bytes(), kBytes) << "a reply cut short by the gateway's own mark of use";
  EXPECT_GT(fs::last_write_time(publication_path(cached)), last_used + std::chrono::seconds(30)) << "marked used";
  EXPECT_EQ(fs::last_write_time(cached), last_used) << "the time that tells a write is the gateway's to keep";
}

// A plain file rewritten in place again and again, on a file system of
// whole seconds (where its stamp moves once a second at most), with the
// cache working: every whole reply holds one version of it, and so does
// what the cache keeps. Each rewrite rests halfway, so that the file holds
// neither version for a while: two reads of it then agree, which says
// nothing of whether it stays so. Between bursts of rewrites the file rests
// long enough to be served.
TEST(GatewayCopies, AFileRewrittenInPlaceOnAFileSystemOfWholeSecondsIsCopiedOnlyAsOneVersion) {
  const WholeSecondFileSystem coarse;
  if (!coarse.mounted()) GTEST_SKIP() << coarse.why_not();
  constexpr std::size_t kBytes = 4 << 20;
  constexpr std::size_t kHalf = kBytes / 2;
  const std::string root_dir = coarse.folder("root");
  const std::string path = root_dir + "/f.bin";
  const std::string versions[2] = {std::string(kBytes, 'A'), std::string(kBytes, 'B')};
  write_file_atomic(path, versions[0]);
  ScratchDir base;
  ColdTierGateway gateway(root_dir, "127.0.0.1", 0, base.file("cache"));
  const std::string url = gateway.start();
  const testing_support::RedirectedDescriptor quiet(2, base.file("errors.txt"), O_WRONLY | O_TRUNC);
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const auto rest = [&](std::chrono::milliseconds length) {
      const auto until = std::chrono::steady_clock::now() + length;
      while (writing && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    while (writing && fd >= 0) {
      const auto burst_ends = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
      for (int v = 1; writing && std::chrono::steady_clock::now() < burst_ends; v ^= 1) {
        if (::pwrite(fd, versions[v].data(), kHalf, 0) != static_cast<ssize_t>(kHalf)) break;
        rest(std::chrono::milliseconds(30));
        if (::pwrite(fd, versions[v].data(), kHalf, kHalf) != static_cast<ssize_t>(kHalf)) break;
        rest(std::chrono::milliseconds(20));
      }
      rest(std::chrono::milliseconds(3000));
    }
    if (fd >= 0) ::close(fd);
  });
  std::atomic<int> whole{0};
  std::atomic<int> mixed{0};
  std::vector<std::thread> clients;
  const auto clients_end = std::chrono::steady_clock::now() + std::chrono::seconds(12);
  for (int c = 0; c < 3; ++c)
    clients.emplace_back([&] {
      while (std::chrono::steady_clock::now() < clients_end) {
        const HttpReply reply = curl_reply(url + "/f.bin");
        if (status_line(reply.head) != "HTTP/1.0 200 OK" || reply.body.size() != kBytes) continue;
        const bool one_version = reply.body == versions[0] || reply.body == versions[1];
        ++(one_version ? whole : mixed);
      }
    });
  for (std::thread& client : clients) client.join();
  writing = false;
  writer.join();
  EXPECT_EQ(mixed, 0) << "whole replies holding neither version (and " << whole << " holding one)";
  // What the cache keeps is the file as it is now.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::pwrite(fd, versions[0].data(), kBytes, 0), static_cast<ssize_t>(kBytes));
  ::close(fd);
  const HttpReply last = curl_reply(url + "/f.bin");
  EXPECT_EQ(status_line(last.head), "HTTP/1.0 200 OK");
  EXPECT_TRUE(last.body == versions[0]) << "not the file as it is now";
}

// A plain file whose change time lies ahead of the clock (the clock was
// stepped back since it was written, or a file server's clock runs ahead):
// a write now would stamp another time, so it is served as it is (once seen
// unchanged for a step), with or without a cache folder that takes it, on
// file systems of whole seconds and of nanoseconds; and a write after that
// (of the same size) is seen by the gateways that served it. Judged by a
// time that never came within the past, it was waited for on every request
// and refused.
TEST(GatewayClock, AFileStampedAheadOfTheClockIsServed) {
  using testing_support::Ext4Image;
  for (const Ext4Image::Times times : {Ext4Image::Times::whole_seconds, Ext4Image::Times::nanoseconds}) {
    for (const std::int64_t ahead : {std::int64_t{60}, std::int64_t{86400}}) {
      SCOPED_TRACE(std::string(times == Ext4Image::Times::whole_seconds ? "whole seconds" : "nanoseconds") + ", " +
                   std::to_string(ahead) + " s ahead");
      Ext4Image image(times);
      if (!image.mounted()) GTEST_SKIP() << image.why_not();
      const std::string root_dir = image.folder("root");
      write_file_atomic(root_dir + "/f.bin", "stamped ahead");
      if (!image.set_change_time("root/f.bin", static_cast<std::int64_t>(std::time(nullptr)) + ahead))
        GTEST_SKIP() << image.why_not();
      struct stat st {};
      ASSERT_EQ(::stat((root_dir + "/f.bin").c_str(), &st), 0) << std::strerror(errno);
      ASSERT_GT(st.st_ctim.tv_sec, std::time(nullptr) + ahead / 2) << "the change time was not set ahead";
      ScratchDir base;
      const testing_support::RedirectedDescriptor quiet(2, base.file("errors.txt"), O_WRONLY | O_TRUNC);
      struct Serving {
        const char* what;
        std::unique_ptr<ColdTierGateway> gateway;
        std::string url;
      };
      Serving servings[] = {{"the cache takes it", nullptr, ""}, {"no cache folder", nullptr, ""}};
      for (Serving& serving : servings) {
        SCOPED_TRACE(serving.what);
        const std::string cache = base.file(serving.what);
        serving.gateway = std::make_unique<ColdTierGateway>(root_dir, "127.0.0.1", 0, cache);
        serving.url = serving.gateway->start();
        if (&serving != servings) fs::remove_all(cache);
        for (int request = 0; request < 2; ++request) {
          const HttpReply reply = curl_reply(serving.url + "/f.bin");
          EXPECT_EQ(status_line(reply.head), "HTTP/1.0 200 OK") << reply.body;
          EXPECT_EQ(reply.body, "stamped ahead");
        }
      }
      // Written now, as many bytes as before: its change time moves back to
      // the clock, and only that tells the write.
      const int fd = ::open((root_dir + "/f.bin").c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      ASSERT_EQ(::pwrite(fd, "written again", 13, 0), 13);
      ::close(fd);
      for (Serving& serving : servings) {
        SCOPED_TRACE(serving.what);
        const HttpReply reply = curl_reply(serving.url + "/f.bin");
        EXPECT_EQ(status_line(reply.head), "HTTP/1.0 200 OK") << reply.body;
        EXPECT_EQ(reply.body, "written again") << "a running gateway that missed the write";
      }
    }
  }
}

// A file written through a shared writable mapping moves its stamp when a
// write finds its page clean (the system stamps the time then): a writer
// that syncs after each write is seen each time, as any other writer. One
// that does not leaves the stamp as it was while its pages stay dirty,
// which no stamp can show (lakehouse/README.md says so).
TEST(GatewayCopies, AWriterThroughASharedMappingThatSyncsIsSeenEachTime) {
  using testing_support::Ext4Image;
  Ext4Image image(Ext4Image::Times::nanoseconds);
  if (!image.mounted()) GTEST_SKIP() << image.why_not();
  constexpr std::size_t kBytes = 4 * 4096;
  const std::string root_dir = image.folder("root");
  const std::string path = root_dir + "/f.bin";
  write_file_atomic(path, std::string(kBytes, 'A'));
  ScratchDir cache;
  ColdTierGateway gateway(root_dir, "127.0.0.1", 0, cache.path());
  ASSERT_EQ(*gateway.materialize("f.bin"), std::string(kBytes, 'A'));
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  void* mapped = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(mapped, MAP_FAILED) << std::strerror(errno);
  const std::unique_ptr<void, std::function<void(void*)>> unmapped(mapped, [](void* m) { ::munmap(m, kBytes); });
  for (const char version : {'B', 'C', 'A'}) {
    SCOPED_TRACE(std::string("version ") + version);
    std::memset(mapped, version, kBytes);
    ASSERT_EQ(::msync(mapped, kBytes, MS_SYNC), 0) << std::strerror(errno);
    EXPECT_EQ(*gateway.materialize("f.bin"), std::string(kBytes, version)) << "for the library";
    EXPECT_EQ(served_bytes(gateway.fetch("f.bin", false)), std::string(kBytes, version)) << "for a reply";
  }
}

// A cache file whose modification time lies ahead of the clock (the clock
// was stepped back since the gateway wrote it): still the gateway's own
// bytes, served once seen unchanged for a step, without a conversion; and a
// write into it after that is seen.
TEST(GatewayClock, ACacheFileStampedAheadOfTheClockIsServedAndAWriteAfterIsSeen) {
  ScratchDir root, cache;
  root.write("plain.bin", "plain bytes");
  ColdTierGateway gateway(root.path(), "127.0.0.1", 0, cache.path());
  ASSERT_EQ(served_bytes(gateway.fetch("plain.bin", false)), "plain bytes");
  const std::string entry = gateway.cache_path("plain.bin");
  fs::last_write_time(entry, fs::file_time_type::clock::now() + std::chrono::minutes(10));
  ColdTierGateway restarted(root.path(), "127.0.0.1", 0, cache.path());
  for (ColdTierGateway* serving : {&gateway, &restarted}) {
    ASSERT_EQ(served_bytes(serving->fetch("plain.bin", false)), "plain bytes");
    EXPECT_EQ(serving->misses(), serving == &gateway ? 1u : 0u) << "served from the cache file";
  }
  const int fd = ::open(entry.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::pwrite(fd, "PLAIN", 5, 0), 5);
  ::close(fd);
  for (ColdTierGateway* serving : {&gateway, &restarted})
    EXPECT_EQ(served_bytes(serving->fetch("plain.bin", false)), "plain bytes") << "made again";
}

// However the gateway is stopped (SIGTERM, SIGINT, SIGHUP) while requests
// wait for a file that never settles (written again and again), it ends at
// once with status 0 and leaves nothing of its own behind: no working file
// in $TMPDIR, no temporary file in its cache folder.
TEST(GatewayProgram, StoppedWhileRequestsWaitForAFileToSettle) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal));
    ScratchDir root, cache, tmp;
    RewrittenFile rewritten(root.file("f.bin"), 1 << 20, false);
    GatewayChild gateway(root, cache, tmp, 64);
    ASSERT_TRUE(gateway.serving()) << gateway.first_line();
    const OpenRequests waiting(std::stoi(gateway.port()), {"/f.bin", "/f.bin", "/f.bin"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(gateway.terminate(signal), 0) << gateway.standard_error();
    rewritten.stop();
    EXPECT_EQ(tmp.entry_count(), 0u);
    for (const auto& entry : fs::directory_iterator(cache.path())) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name.size() > 8 &&
                  (name.substr(name.size() - 8) == ".parquet" || name.substr(name.size() - 10) == ".published"))
          << "left in the cache folder: " << name;
    }
  }
}

TEST(GatewayProgram, ServeAnswersThenStopsOnSigint) {
  ScratchDir root;
  ScratchDir cache;
  ScratchDir tmp;
  root.write("x.parquet", "0123456789");
  int out_pipe[2];
  ASSERT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  // Stopped on every way out of the test, a failed assertion included.
  testing_support::WatchedChild gateway({kGateway, "serve", ".", "--port", "0", "--cache", cache.path()},
                                        {{{"TMPDIR", tmp.path()}}, [&] {
                                           ::dup2(out_pipe[1], 1);
                                           if (::chdir(root.path().c_str()) != 0) ::_exit(127);
                                         }});
  ::close(out_pipe[1]);
  std::string out;
  char buffer[4096];
  while (std::count(out.begin(), out.end(), '\n') < 2) {
    const ssize_t n = ::read(out_pipe[0], buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string prefix = "QEL cold-tier gateway serving . at http://127.0.0.1:";
  ASSERT_EQ(out.rfind(prefix, 0), 0u) << out;
  const std::string port = out.substr(prefix.size(), out.find('\n') - prefix.size());
  EXPECT_NE(out.find("\n  e.g.  DuckDB:  SELECT * FROM 'http://127.0.0.1:" + port +
                     "/<name>.parquet';   (cache: " + cache.path() + ")\n"),
            std::string::npos)
      << out;
  // The root was given relative: the gateway serves the absolute folder.
  EXPECT_EQ(curl_reply("http://127.0.0.1:" + port + "/x.parquet", {"-H", "Range: bytes=2-4"}).body, "234");
  const int status = gateway.signal_and_wait(SIGINT);
  while (true) {
    const ssize_t n = ::read(out_pipe[0], buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out_pipe[0]);
  EXPECT_EQ(status, 0) << gateway.account();
  EXPECT_EQ(out.substr(out.size() - 9), "\nstopped\n");
  EXPECT_EQ(tmp.entry_count(), 0u);
}

}  // namespace
}  // namespace qel
