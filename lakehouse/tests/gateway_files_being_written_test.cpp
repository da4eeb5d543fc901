// A container or sidecar caught by a request as it is written is young, not
// broken: the request waits for it to settle and is answered with the
// table, never 500. Two ways files are caught: cut to nothing and written
// again in place under a request, on ext4 of nanoseconds and of whole
// seconds; and a folder tiered while a client asks for its name, held in
// the instants its container stands without its sidecar (before its check,
// and, for a table the check refuses, before it is removed).
//
// This program puts a linkat() and an unlink() of its own before the C
// library's, which hold the thread that has just linked a container into
// place (the way a tiering puts its container under its name), or is about
// to remove one, while the test asks for it.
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
#include <iostream>
#include <mutex>
#include <sstream>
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

// The moments a thread working on a container can be held at.
enum class ContainerMoment {
  none,
  linked,         // it has just linked the container under its name
  to_be_removed,  // it is about to remove the container
};

// A container at one of those moments, held there until the test lets it go.
struct ContainerHold {
  std::mutex mutex;
  std::condition_variable changed;
  ContainerMoment armed = ContainerMoment::none;  // the next container at that moment is held
  std::string held;                               // the container's name, while held
  bool let_go = false;
  int holds = 0;  // how many holds began
};

ContainerHold& container_hold() {
  static ContainerHold hold;
  return hold;
}

bool names_container(const char* path) {
  const std::string name = path ? path : "";
  return name.size() > 12 && name.compare(name.size() - 12, 12, ".parquet.qel") == 0;
}

// Called at `moment` of the name `path`: holds the calling thread while
// the test looks, when it names a container and a hold of that moment is
// armed (never longer than the suite's limit, so that a failed test cannot
// hang).
void hold_if_armed(const char* path, ContainerMoment moment) {
  if (!names_container(path)) return;
  ContainerHold& hold = container_hold();
  std::unique_lock<std::mutex> lock(hold.mutex);
  if (hold.armed != moment) return;
  hold.armed = ContainerMoment::none;
  hold.held = path;
  hold.let_go = false;
  ++hold.holds;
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
  if (linked == 0) qel::hold_if_armed(to, qel::ContainerMoment::linked);
  return linked;
}

extern "C" int unlink(const char* path) {
  using Next = int (*)(const char*);
  static const Next next = reinterpret_cast<Next>(::dlsym(RTLD_NEXT, "unlink"));
  qel::hold_if_armed(path, qel::ContainerMoment::to_be_removed);
  return next(path);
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

// std::cout sent to `to` while the object lives (what is printed on it
// from threads started meanwhile and joined before it goes).
class OutputOfCout {
 public:
  explicit OutputOfCout(std::streambuf* to) : before_(std::cout.rdbuf(to)) {}
  OutputOfCout(const OutputOfCout&) = delete;
  OutputOfCout& operator=(const OutputOfCout&) = delete;
  ~OutputOfCout() { std::cout.rdbuf(before_); }

 private:
  std::streambuf* before_;
};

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
// and again: every reply is the plain file's table, or, once the container
// has passed its check, the container's. The tiering is held once its
// container stands under its name, before its check; and, for a table the
// check refuses (a null string reads back as an empty one), once more as it
// is about to remove that container. The requests made then are answered
// from the plain file, as it is, never with the container's table (no
// sidecar stands beside it). A table that passes is served from its
// container afterwards; one that fails keeps being served from its plain
// file.
TEST(GatewayTiering, ANameBeingTieredIsServedFromItsPlainFileUntilItsContainerPassed) {
  struct Case {
    const char* what;
    std::shared_ptr<arrow::Table> table;
    bool passes;  // the check finds the table again
  };
  const Case cases[] = {
      {"a table that comes back equal", sample_table(), true},
      {"a table with a null string, which the check refuses",
       make_table({{"id", arrow::int64(), "[1, 2, 3]"}, {"city", arrow::utf8(), R"(["Oslo", null, "Pune"])"}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir root, cache;
    testing_support::write_parquet(*c.table, root.file("t.parquet"));
    const std::string plain = slurp_file(root.file("t.parquet"));
    ColdTierGateway gateway(root.path(), "127.0.0.1", 0, cache.path());
    gateway.start();
    const testing_support::RedirectedDescriptor quiet(2, cache.file("errors.txt"), O_WRONLY | O_TRUNC);
    // The plain file as it is, or, once the container has passed, its table.
    const auto served_right = [&](const HttpReply& reply) {
      if (status_line(reply.head) != "HTTP/1.0 200 OK") return false;
      if (reply.body == plain) return true;
      const auto table = c.passes ? table_of(reply.body) : nullptr;
      return table && same_table_values(*table, *c.table);
    };
    std::atomic<bool> asking{true};
    std::atomic<int> asked{0};
    std::vector<std::string> refused;
    std::thread client([&] {
      while (asking) {
        const HttpReply reply = get(gateway.port(), "/t.parquet");
        if (!served_right(reply)) refused.push_back(reply.head + reply.body);
        ++asked;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    ContainerHold& hold = container_hold();
    const int holds_before = [&] {
      std::lock_guard<std::mutex> lock(hold.mutex);
      hold.armed = ContainerMoment::linked;
      return hold.holds;
    }();
    // The thread held let go, the hold of the `next` moment armed.
    const auto let_go = [&](ContainerMoment next = ContainerMoment::none) {
      {
        std::lock_guard<std::mutex> lock(hold.mutex);
        hold.armed = next;
        hold.let_go = true;
      }
      hold.changed.notify_all();
    };
    // Whether the tiering thread is held for the `nth` time within the
    // suite's limit.
    const auto held = [&](int nth) {
      std::unique_lock<std::mutex> lock(hold.mutex);
      return hold.changed.wait_for(lock, kGenerousWait,
                                   [&] { return hold.holds == holds_before + nth && !hold.held.empty(); });
    };
    const auto client_asked_meanwhile = std::chrono::steady_clock::now() + kGenerousWait;
    // Three requests while the tiering is held, and two of the client's.
    const auto expect_plain_file_served = [&](const char* moment) {
      SCOPED_TRACE(moment);
      EXPECT_TRUE(fs::exists(root.file("t.parquet.qel")));
      EXPECT_FALSE(fs::exists(root.file("t.parquet.qel.schema.json"))) << "the sidecar is there";
      EXPECT_TRUE(fs::exists(root.file("t.parquet")));
      const int before = asked;
      for (int i = 0; i < 3; ++i) {
        const HttpReply reply = get(gateway.port(), "/t.parquet");
        EXPECT_EQ(status_line(reply.head), "HTTP/1.0 200 OK") << reply.body << slurp_file(cache.file("errors.txt"));
        EXPECT_TRUE(reply.body == plain) << "not the plain file";
      }
      while (asked < before + 2 && std::chrono::steady_clock::now() < client_asked_meanwhile)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    // What the tiering prints, kept from the test's own standard output
    // (where a failure seen meanwhile is said).
    std::ostringstream printed_by_tier;
    const OutputOfCout tier_output(printed_by_tier.rdbuf());
    std::thread tiering([&] { tier_dir_to_qel(root.path()); });
    const auto give_up = [&](const std::string& why) {
      let_go();
      asking = false;
      tiering.join();
      client.join();
      FAIL() << why;
    };
    if (!held(1)) return give_up("the tiering never linked its container into place");
    expect_plain_file_served("its container linked, before its check");
    if (!c.passes) {
      let_go(ContainerMoment::to_be_removed);
      if (!held(2)) return give_up("the tiering never removed the container its check refused");
      expect_plain_file_served("its container refused, before its removal");
    }
    let_go();
    tiering.join();
    const std::string printed = printed_by_tier.str();
    if (c.passes) {
      EXPECT_FALSE(fs::exists(root.file("t.parquet"))) << printed;
      const HttpReply reply = get(gateway.port(), "/t.parquet");
      EXPECT_EQ(status_line(reply.head), "HTTP/1.0 200 OK") << reply.body << slurp_file(cache.file("errors.txt"));
      const auto table = table_of(reply.body);
      EXPECT_TRUE(table && same_table_values(*table, *c.table)) << "not the container's table";
    } else {
      EXPECT_NE(printed.find("  !! VERIFY FAILED, not tiering: " + root.file("t.parquet")), std::string::npos)
          << printed;
      EXPECT_EQ(slurp_file(root.file("t.parquet")), plain);
      EXPECT_FALSE(fs::exists(root.file("t.parquet.qel")));
      EXPECT_FALSE(fs::exists(root.file("t.parquet.qel.schema.json")));
    }
    const int after = asked;
    while (asked < after + 2 && std::chrono::steady_clock::now() < client_asked_meanwhile)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    asking = false;
    client.join();
    EXPECT_TRUE(refused.empty()) << refused.size() << " of " << asked << " replies were not what the folder held, "
                                 << "the first:\n"
                                 << refused.front();
  }
}

}  // namespace
}  // namespace qel
