// A container or sidecar caught by a request as it is written is young, not
// broken: the request waits for it to settle and is answered with the
// table, never 500. Two ways files are caught: cut to nothing and written
// again in place under a request, on ext4 of nanoseconds and of whole
// seconds; and a folder tiered while a client asks for its name, held in
// the instant its container stands without its sidecar.
//
// This program puts a linkat() of its own before the C library's, which
// holds the thread that has just linked a container into place (the way a
// tiering puts its container under its name) while the test asks for it.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "common/file_io.h"
#include "lakehouse/cold_tier_gateway.h"
#include "lakehouse/parquet_bridge.h"
#include "lakehouse/tier_directory.h"
#include "tests/support/arrow_tables.h"
#include "tests/support/ext4_image.h"
#include "tests/support/generous_wait.h"
#include "tests/support/http_replies.h"
#include "tests/support/loopback_request.h"
#include "tests/support/redirected_descriptor.h"
#include "tests/support/scratch_dir.h"

namespace fs = std::filesystem;

namespace qel {
namespace {

// A container linked into place, held there until the test lets it go.
struct ContainerHold {
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = false;  // the next container linked is held
  std::string held;    // the name it was linked as, while held
  bool let_go = false;
};

ContainerHold& container_hold() {
  static ContainerHold hold;
  return hold;
}

bool names_container(const char* path) {
  const std::string name = path ? path : "";
  return name.size() > 12 && name.compare(name.size() - 12, 12, ".parquet.qel") == 0;
}

// Called once a name is linked: holds the linking thread while the test
// looks, when a container was linked and a hold is armed (never longer
// than the suite's limit, so that a failed test cannot hang).
void hold_if_armed(const char* linked_as) {
  if (!names_container(linked_as)) return;
  ContainerHold& hold = container_hold();
  std::unique_lock<std::mutex> lock(hold.mutex);
  if (!hold.armed) return;
  hold.armed = false;
  hold.held = linked_as;
  hold.changed.notify_all();
  hold.changed.wait_for(lock, testing_support::kGenerousWait, [&] { return hold.let_go; });
  hold.held.clear();
}

}  // namespace
}  // namespace qel

extern "C" int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) {
  using Next = int (*)(int, const char*, int, const char*, int);
  static const Next next = reinterpret_cast<Next>(::dlsym(RTLD_NEXT, "linkat"));
  const int linked = next(from_folder, from, to_folder, to, flags);
  if (linked == 0) qel::hold_if_armed(to);
  return linked;
}

namespace qel {
namespace {

using testing_support::Ext4Image;
using testing_support::HttpReply;
using testing_support::kGenerousWait;
using testing_support::make_table;
using testing_support::ScratchDir;
using testing_support::slurp_file;
using testing_support::split_http_reply;
using testing_support::status_line;

std::shared_ptr<arrow::Table> sample_table() {
  return make_table(
      {{"id", arrow::int64(), "[1, 2, 3, 4]"}, {"city", arrow::utf8(), R"(["Oslo", "Lima", "Pune", "Oslo"])"}});
}

// The whole reply to a request already sent on `fd` (closed here), read
// until the server closes (what came within kGenerousWait).
HttpReply reply_on(int fd) {
  const auto give_up = std::chrono::steady_clock::now() + kGenerousWait;
  std::string got;
  char buffer[65536];
  while (fd >= 0 && std::chrono::steady_clock::now() < give_up) {
    pollfd polled{fd, POLLIN, 0};
    if (::poll(&polled, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  if (fd >= 0) ::close(fd);
  return split_http_reply(got);
}

HttpReply get(int port, const std::string& target) {
  return reply_on(testing_support::send_on_new_connection(port, "GET " + target + " HTTP/1.0\r\n\r\n"));
}

// The table a Parquet reply's body holds, or nothing when it holds none.
std::shared_ptr<arrow::Table> table_of(const std::string& body) {
  const ScratchDir dir;
  write_file_atomic(dir.file("reply.parquet"), body);
  try {
    return read_table(dir.file("reply.parquet"));
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Opens of one file by anyone, told by inotify.
class OpensOf {
 public:
  explicit OpensOf(const std::string& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, path.c_str(), IN_OPEN) < 0)
      ADD_FAILURE() << "cannot watch " << path << ": " << std::strerror(errno);
  }
  OpensOf(const OpensOf&) = delete;
  OpensOf& operator=(const OpensOf&) = delete;
  ~OpensOf() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Whether the file was opened since the last call.
  bool since() {
    bool opened = false;
    char events[4096];
    while (fd_ >= 0 && ::read(fd_, events, sizeof events) > 0) opened = true;
    return opened;
  }

 private:
  int fd_;
};

// How long after its cut a file is written again, at the most, for a round
// to count: well within the 0.1 s step of a file system that keeps
// nanoseconds (and the 1.1 s of one of whole seconds, whose stamp of the
// cut may lie up to a second before it), less a tick of the file clock, so
// that every look the gateway took at the cut file found it young.
constexpr auto kWrittenAgainWithin = std::chrono::milliseconds(60);

// The container "t.parquet.qel" or its sidecar (`file`) of a folder on
// ext4 is cut to nothing, a request for "/t.parquet" sent, and the file
// written again in place 30 ms later: the reply is the table. Counted are
// rounds in which the gateway opened the file while it was cut and it was
// written again within kWrittenAgainWithin; they go on until `rounds` were
// counted. Then, the file left alone, the name is served too.
void expect_a_file_written_again_under_a_request_served(Ext4Image::Times times, const std::string& file, int rounds) {
  Ext4Image image(times);
  if (!image.mounted()) GTEST_SKIP() << image.why_not();
  const std::string root = image.folder("root");
  ScratchDir base;
  testing_support::write_parquet(*sample_table(), base.file("t.parquet"));
  to_qel(base.file("t.parquet"), root + "/t.parquet.qel");
  const std::string path = root + "/" + file;
  const std::string bytes = slurp_file(path);
  ColdTierGateway gateway(root, "127.0.0.1", 0, base.file("cache"));
  gateway.start();
  const testing_support::RedirectedDescriptor quiet(2, base.file("errors.txt"), O_WRONLY | O_TRUNC);
  OpensOf opens(path);
  const auto give_up = std::chrono::steady_clock::now() + kGenerousWait;
  int counted = 0;
  int caught_late = 0;
  for (int round = 0; counted < rounds; ++round) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up)
        << counted << " rounds of " << round << " caught the gateway reading the file cut, " << caught_late
        << " of them too late to count";
    SCOPED_TRACE("round " + std::to_string(round));
    const auto cut_at = std::chrono::steady_clock::now();
    ::close(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    opens.since();
    const int request = testing_support::send_on_new_connection(gateway.port(), "GET /t.parquet HTTP/1.0\r\n\r\n");
    ASSERT_GE(request, 0) << std::strerror(errno);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const bool looked_at_cut = opens.since();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    const bool in_time = std::chrono::steady_clock::now() - cut_at <= kWrittenAgainWithin;
    const HttpReply reply = reply_on(request);
    if (!looked_at_cut) continue;
    // Written again later than that, the cut file may have settled first:
    // then it is one that does not read back, and 500 is its answer.
    if (!in_time) {
      ++caught_late;
      continue;
    }
    ++counted;
    ASSERT_EQ(status_line(reply.head), "HTTP/1.0 200 OK") << reply.body << slurp_file(base.file("errors.txt"));
    const auto table = table_of(reply.body);
    ASSERT_TRUE(table && same_table_values(*table, *sample_table()));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(status_line(get(gateway.port(), "/t.parquet").head), "HTTP/1.0 200 OK");
}

TEST(GatewayYoungFiles, AContainerWrittenAgainUnderARequestIsServed) {
  expect_a_file_written_again_under_a_request_served(Ext4Image::Times::nanoseconds, "t.parquet.qel", 5);
}

TEST(GatewayYoungFiles, ASidecarWrittenAgainUnderARequestIsServed) {
  expect_a_file_written_again_under_a_request_served(Ext4Image::Times::nanoseconds, "t.parquet.qel.schema.json", 5);
}

TEST(GatewayYoungFiles, AContainerWrittenAgainUnderARequestIsServedOnAFileSystemOfWholeSeconds) {
  expect_a_file_written_again_under_a_request_served(Ext4Image::Times::whole_seconds, "t.parquet.qel", 3);
}

TEST(GatewayYoungFiles, ASidecarWrittenAgainUnderARequestIsServedOnAFileSystemOfWholeSeconds) {
  expect_a_file_written_again_under_a_request_served(Ext4Image::Times::whole_seconds, "t.parquet.qel.schema.json", 3);
}

// `tier` run on the served folder while a client asks for the name again
// and again: every reply is the table, from the plain file or from its
// container. The tiering is held once its container stands under its name,
// before its sidecar does and while "t.parquet" still stands; the requests
// made then are answered from the plain file, as it is.
TEST(GatewayTiering, ANameHalfTieredIsServedFromItsPlainFile) {
  ScratchDir root, cache;
  testing_support::write_parquet(*sample_table(), root.file("t.parquet"));
  const std::string plain = slurp_file(root.file("t.parquet"));
  ColdTierGateway gateway(root.path(), "127.0.0.1", 0, cache.path());
  gateway.start();
  const testing_support::RedirectedDescriptor quiet(2, cache.file("errors.txt"), O_WRONLY | O_TRUNC);
  std::atomic<bool> asking{true};
  std::atomic<int> asked{0};
  std::vector<std::string> refused;
  std::thread client([&] {
    while (asking) {
      const HttpReply reply = get(gateway.port(), "/t.parquet");
      const auto table = status_line(reply.head) == "HTTP/1.0 200 OK" ? table_of(reply.body) : nullptr;
      if (!table || !same_table_values(*table, *sample_table())) refused.push_back(reply.head + reply.body);
      ++asked;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  ContainerHold& hold = container_hold();
  {
    std::lock_guard<std::mutex> lock(hold.mutex);
    hold.armed = true;
    hold.let_go = false;
  }
  std::thread tiering([&] {
    const testing_support::RedirectedDescriptor printed(1, cache.file("tier.txt"), O_WRONLY | O_TRUNC);
    tier_dir_to_qel(root.path());
  });
  const auto let_go = [&] {
    {
      std::lock_guard<std::mutex> lock(hold.mutex);
      hold.armed = false;
      hold.let_go = true;
    }
    hold.changed.notify_all();
  };
  {
    std::unique_lock<std::mutex> lock(hold.mutex);
    const bool held = hold.changed.wait_for(lock, kGenerousWait, [&] { return !hold.held.empty(); });
    if (!held) {
      lock.unlock();
      let_go();
      asking = false;
      tiering.join();
      client.join();
      FAIL() << "the tiering never linked its container into place";
    }
  }
  EXPECT_TRUE(fs::exists(root.file("t.parquet.qel")));
  EXPECT_FALSE(fs::exists(root.file("t.parquet.qel.schema.json"))) << "held too late: the sidecar is there";
  EXPECT_TRUE(fs::exists(root.file("t.parquet")));
  const int before = asked;
  for (int i = 0; i < 3; ++i) {
    const HttpReply reply = get(gateway.port(), "/t.parquet");
    EXPECT_EQ(status_line(reply.head), "HTTP/1.0 200 OK") << reply.body << slurp_file(cache.file("errors.txt"));
    EXPECT_TRUE(reply.body == plain) << "not the plain file";
  }
  const auto client_asked_meanwhile = std::chrono::steady_clock::now() + kGenerousWait;
  while (asked < before + 2 && std::chrono::steady_clock::now() < client_asked_meanwhile)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  let_go();
  tiering.join();
  EXPECT_FALSE(fs::exists(root.file("t.parquet"))) << slurp_file(cache.file("tier.txt"));
  const int after = asked;
  while (asked < after + 2 && std::chrono::steady_clock::now() < client_asked_meanwhile)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  asking = false;
  client.join();
  EXPECT_TRUE(refused.empty()) << refused.size() << " of " << asked << " replies were not the table, the first:\n"
                               << refused.front();
}

}  // namespace
}  // namespace qel
