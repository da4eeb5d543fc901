// The gateway program's conversions where the process runs short: under an
// address-space limit a conversion is served or answered 503, never the
// gateway's end, and served again once a burst of requests waiting aside
// is over; its own failures (a thread that cannot start, an I/O error
// reading a container) are 503 with their reason; a reply of bytes it holds
// in memory is sent whole or refused before its head; and conversions of
// tables whose sidecar does not record their text's size stay within their
// allowance.
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arrow/builder.h>
#include <gtest/gtest.h>

#include "common/file_io.h"
#include "common/json_text.h"
#include "lakehouse/cold_tier_gateway.h"
#include "lakehouse/parquet_bridge.h"
#include "lakehouse/schema_sidecar.h"
#include "tests/support/arrow_tables.h"
#include "tests/support/ext4_image.h"
#include "tests/support/gateway_process.h"
#include "tests/support/generous_wait.h"
#include "tests/support/http_replies.h"
#include "tests/support/line_reporting_child.h"
#include "tests/support/loopback_request.h"
#include "tests/support/process_limits.h"
#include "tests/support/process_memory.h"
#include "tests/support/quick_container.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_thread.h"

namespace fs = std::filesystem;

namespace qel {
namespace {

using testing_support::curl_reply;
using testing_support::generous_wait_seconds;
using testing_support::HttpReply;
using testing_support::kGenerousWait;
using testing_support::LineReportingChild;
using testing_support::more_names_of;
using testing_support::ScratchDir;
using testing_support::split_http_reply;
using testing_support::status_line;

// Many clients at once, each waiting for its reply (server/tests/).
const std::string kWaitingClients = std::string(QEL_TEST_SOURCE_DIR) + "/server/tests/waiting_clients.py";

// Runs the program its arguments name after "--", under the limits its
// arguments before it set ("stack=BYTES", "fsize=BYTES"; SIGXFSZ ignored,
// as a full disk is met): for a gateway started under limits of its own.
const std::string kLimited =
    "import os, resource, signal, sys\n"
    "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
    "names = {'stack': resource.RLIMIT_STACK, 'fsize': resource.RLIMIT_FSIZE}\n"
    "args = sys.argv[1:]\n"
    "while args[0] != '--':\n"
    "    name, value = args.pop(0).split('=')\n"
    "    resource.setrlimit(names[name], (int(value), int(value)))\n"
    "os.execv(args[1], args[1:])\n";

// The gateway program serving `root` with its cache in `cache`, after
// `limits` (kLimited's words) and with `environment`; its output stays open
// (a conversion prints its lines there).
class Gateway : public testing_support::GatewayProcess {
 public:
  Gateway(const std::string& root, const std::string& cache, const std::vector<std::string>& extra = {},
          const std::vector<std::string>& limits = {},
          const std::vector<std::pair<std::string, std::string>>& environment = {})
      : GatewayProcess(root, cache, {extra, wrapper(limits), {environment, true}}) {}

  // The soft limit of its address space set to what it maps now and `room`
  // more (RLIM_INFINITY: none), its hard limit left as it is; false when
  // that cannot be done.
  bool leave_address_space(rlim_t room) const { return testing_support::leave_address_space(pid(), room); }

 private:
  static std::vector<std::string> wrapper(const std::vector<std::string>& limits) {
    if (limits.empty()) return {};
    std::vector<std::string> words{"python3", "-c", kLimited};
    words.insert(words.end(), limits.begin(), limits.end());
    words.push_back("--");
    return words;
  }
};

// `columns` int64 columns of `rows` rows of values 0 to 7, in a container
// with its sidecar at `qel_path`.
void int_container(const std::string& qel_path, int rows, int columns) {
  std::vector<std::shared_ptr<arrow::Field>> fields;
  std::vector<std::shared_ptr<arrow::Array>> arrays;
  for (int c = 0; c < columns; ++c) {
    arrow::Int64Builder values;
    testing_support::arrow_ok(values.Reserve(rows));
    for (int i = 0; i < rows; ++i) values.UnsafeAppend((i * 7 + c * 3 + i / 5) % 8);
    std::shared_ptr<arrow::Array> array;
    testing_support::arrow_ok(values.Finish(&array));
    fields.push_back(arrow::field("c" + std::to_string(c), arrow::int64()));
    arrays.push_back(array);
  }
  testing_support::write_quick_container(*arrow::Table::Make(arrow::schema(fields), arrays), qel_path);
}

// `rows` texts of `length` characters in a container with its sidecar at
// `qel_path`: each a different text when `distinct` (its Parquet about as
// large as its text), else one of a few.
void text_container(const std::string& qel_path, int rows, int length, bool distinct) {
  arrow::StringBuilder texts;
  std::string text(static_cast<std::size_t>(length), ' ');
  for (int i = 0; i < rows; ++i) {
    const int seed = distinct ? i : i % 7;
    for (int j = 0; j < length; ++j)
      text[static_cast<std::size_t>(j)] = static_cast<char>('a' + (seed * 31 + j * (seed % 13 + 1)) % 26);
    text.replace(0, 10, std::to_string(1000000000 + seed));
    testing_support::arrow_ok(texts.Append(text));
  }
  std::shared_ptr<arrow::Array> column;
  testing_support::arrow_ok(texts.Finish(&column));
  testing_support::write_quick_container(
      *arrow::Table::Make(arrow::schema({arrow::field("s", arrow::utf8())}), {column}), qel_path);
}

// The Parquet the gateway serves for `name` of `root`, made here.
std::string served_parquet(const ScratchDir& root, const std::string& name) {
  const ScratchDir cache;
  return *ColdTierGateway(root.path(), "127.0.0.1", 0, cache.path()).materialize(name);
}

// Expects `reply` to be the gateway's answer to a failure of its own
// while it converts `name` (or, with `converting` false, anywhere on its
// way: "cannot serve" where no conversion had begun): 503, Retry-After 10,
// and a body that says so (with `reason`, when given).
void expect_own_failure(const HttpReply& reply, const std::string& name, const std::string& reason = "",
                        bool converting = true) {
  EXPECT_EQ(reply.head.rfind("HTTP/1.0 503 Service Unavailable\r\n", 0), 0u) << reply.head << reply.body.substr(0, 200);
  EXPECT_NE(reply.head.find("\r\nRetry-After: 10\r\n"), std::string::npos) << reply.head;
  const std::string said = "'" + name + "' now (";
  const bool convert = reply.body.rfind("the gateway cannot convert " + said, 0) == 0;
  const bool serve = reply.body.rfind("the gateway cannot serve " + said, 0) == 0;
  EXPECT_TRUE(convert || (!converting && serve)) << reply.body;
  EXPECT_NE(reply.body.find("); try again\n"), std::string::npos) << reply.body;
  if (!reason.empty()) {
    EXPECT_NE(reply.body.find(said + reason + "); try again\n"), std::string::npos) << reply.body;
  }
}

// --- memory ---

// A table of 20 int64 columns (16 MB of text, 64 MB as columns) converted
// under address-space limits from 32 MiB to 384 MiB above what the gateway
// maps: each is served whole or answered 503 with Retry-After, the gateway
// goes on serving and stops at once on SIGTERM. Arrow's reader ended the
// process (std::bad_alloc escaping one of its threads, "ValueOrDie ... Out
// of memory"), or answered 500 "Failed to launch worker thread", at some of
// these limits, and once left the program waiting forever to exit.
TEST(GatewayConversionMemory, UnderAnyAddressSpaceLimitAConversionIsServedOr503) {
  const ScratchDir root, cache;
  int_container(root.file("t.parquet.qel"), 400000, 20);
  const std::string expected = served_parquet(root, "t.parquet");
  constexpr rlim_t kRoomsMiB[] = {32, 64, 96, 128, 160, 192, 256, 320, 384};
  more_names_of(root, "t.parquet", "t", std::size(kRoomsMiB));
  root.write("plain.bin", "plain");
  Gateway gateway(root.path(), cache.path());
  ASSERT_TRUE(gateway.serving()) << gateway.first_line();
  EXPECT_EQ(curl_reply(gateway.url("/plain.bin")).body, "plain");
  for (std::size_t k = 0; k < std::size(kRoomsMiB); ++k) {
    const std::string name = "t" + std::to_string(k) + ".parquet";
    SCOPED_TRACE(std::to_string(kRoomsMiB[k]) + " MiB left");
    ASSERT_TRUE(gateway.leave_address_space(kRoomsMiB[k] << 20)) << std::strerror(errno);
    const HttpReply reply = curl_reply(gateway.url("/" + name));
    if (reply.head.rfind("HTTP/1.0 200 OK\r\n", 0) == 0) {
      EXPECT_TRUE(reply.body == expected) << reply.body.size() << " bytes of " << expected.size();
    } else {
      expect_own_failure(reply, name, "", false);
    }
  }
  ASSERT_TRUE(gateway.leave_address_space(RLIM_INFINITY));
  EXPECT_TRUE(curl_reply(gateway.url("/t.parquet")).body == expected);
  EXPECT_EQ(curl_reply(gateway.url("/plain.bin")).body, "plain");
  EXPECT_EQ(gateway.terminate(), 0);
}

// The same table (20 int64 columns of 400,000 rows: 64 MB as columns) named
// again and again under an address-space limit that leaves room for about
// one conversion (384 MiB above what the gateway maps at start, its decoders
// on two threads): every name is served. After the first, every other was
// answered 503 for good: each thread that allocated kept a heap of its own
// (64 MiB of address space apiece, for the life of the process), the table
// stayed in its thread's heap beneath blocks allocated after it, and the
// room a read asks for counted that heap's free memory as taken.
TEST(GatewayConversionMemory, ATableNamedAgainIsServedWithinTheRoomOfOneConversion) {
  const ScratchDir root, cache;
  int_container(root.file("t.parquet.qel"), 400000, 20);
  const std::string expected = served_parquet(root, "t.parquet");
  constexpr std::size_t kNames = 5;
  more_names_of(root, "t.parquet", "again", kNames);
  Gateway gateway(root.path(), cache.path(), {}, {}, {{"QEL_THREADS", "2"}});
  ASSERT_TRUE(gateway.serving()) << gateway.first_line();
  ASSERT_TRUE(gateway.leave_address_space(rlim_t{384} << 20)) << std::strerror(errno);
  for (std::size_t k = 0; k < kNames; ++k) {
    const std::string name = "again" + std::to_string(k) + ".parquet";
    const HttpReply reply = curl_reply(gateway.url("/" + name));
    EXPECT_EQ(reply.head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u)
        << name << ": " << reply.head << reply.body.substr(0, 300);
    EXPECT_TRUE(reply.body == expected) << name << ": " << reply.body.size() << " bytes of " << expected.size();
  }
  EXPECT_EQ(gateway.terminate(), 0);
}

// A table of 100 rows under an address-space limit 640 MiB above what the
// gateway maps once it has converted a first table, on a host of 512
// threads (as Arrow counts them, by OMP_NUM_THREADS): served. The room
// asked for counted 4 MiB for each of Arrow's threads whatever the table's
// size: over 2 GiB, answered 503. (The room is ample, as each thread the
// gateway's decoders start may reserve a heap of 64 MiB of address space.)
TEST(GatewayConversionMemory, ASmallTableNeedsNoRoomForThreads) {
  const ScratchDir root, cache;
  int_container(root.file("small.parquet.qel"), 100, 2);
  const std::string expected = served_parquet(root, "small.parquet");
  more_names_of(root, "small.parquet", "first", 1);
  Gateway gateway(root.path(), cache.path(), {}, {}, {{"OMP_NUM_THREADS", "512"}});
  ASSERT_TRUE(gateway.serving()) << gateway.first_line();
  EXPECT_TRUE(curl_reply(gateway.url("/first0.parquet")).body == expected);
  ASSERT_TRUE(gateway.leave_address_space(rlim_t{640} << 20)) << std::strerror(errno);
  const HttpReply reply = curl_reply(gateway.url("/small.parquet"));
  EXPECT_EQ(reply.head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply.head << reply.body;
  EXPECT_TRUE(reply.body == expected);
  EXPECT_EQ(gateway.terminate(), 0);
}

// The file at `path` written again every 20 ms while the object lives (its
// change time moving each time, well within a step of the clock), so that
// every request for it finds it young and waits aside for it to settle.
class KeptYoung {
 public:
  explicit KeptYoung(const std::string& path) : fd_(::open(path.c_str(), O_WRONLY | O_CLOEXEC)) {
    if (fd_ < 0) {
      const int error = errno;
      throw std::runtime_error("cannot open " + path + ": " + std::strerror(error));
    }
    writer_ = std::make_unique<testing_support::TestThread>(
        [this] {
          for (std::uint64_t round = 1; on_; ++round) {
            if (::pwrite(fd_, &round, sizeof round, 0) != static_cast<ssize_t>(sizeof round)) {
              const int error = errno;
              throw std::runtime_error(std::string("cannot write the young file: ") + std::strerror(error));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        },
        [this] { on_ = false; });
  }
  KeptYoung(const KeptYoung&) = delete;
  KeptYoung& operator=(const KeptYoung&) = delete;
  ~KeptYoung() {
    writer_.reset();
    ::close(fd_);
  }

  // Stops writing it; what the writer threw, thrown here.
  void stop() {
    on_ = false;
    writer_->join();
  }

 private:
  int fd_;
  std::atomic<bool> on_{true};
  std::unique_ptr<testing_support::TestThread> writer_;
};

// A burst of requests waiting aside (300 at once for a plain file written
// again every 20 ms, each waiting for it to settle) under an address-space
// limit (384 MiB above what the gateway maps), then a table of a few KiB:
// every request of the burst is answered (503: the file changes as it is
// read, or no thread can be had for it), and the table is served once the
// burst's threads have ended (idle for 5 s). The threads of a burst stayed
// for good, each holding its stack and a heap of its own (300 such
// requests left 143 threads), and every later conversion was answered 503,
// "not enough memory to decode an xz stream".
TEST(GatewayConversionMemory, AfterABurstOfWaitsATableIsServed) {
  constexpr int kBurst = 300;
  const ScratchDir root, cache;
  int_container(root.file("small.parquet.qel"), 1000, 3);
  const std::string expected = served_parquet(root, "small.parquet");
  root.write("young.bin", std::string(4096, '\0'));
  Gateway gateway(root.path(), cache.path(), {"--conversion-memory-mb", "400"}, {}, {{"QEL_THREADS", "2"}});
  ASSERT_TRUE(gateway.serving()) << gateway.first_line();
  EXPECT_EQ(curl_reply(gateway.url("/absent.parquet")).head.rfind("HTTP/1.0 404", 0), 0u);
  ASSERT_TRUE(gateway.leave_address_space(rlim_t{384} << 20)) << std::strerror(errno);
  {
    KeptYoung young(root.file("young.bin"));
    LineReportingChild clients(
        {"/usr/bin/python3", kWaitingClients, gateway.port(), std::to_string(kBurst), "/young.bin"}, {{}, true});
    ASSERT_EQ(clients.first_line(), "sent " + std::to_string(kBurst)) << clients.account();
    std::map<std::string, int> statuses;
    for (std::string line = clients.next_line(); !line.empty(); line = clients.next_line())
      statuses[line.substr(0, line.find(' '))] = std::atoi(line.c_str() + line.find(' ') + 1);
    EXPECT_EQ(statuses["answered"], kBurst) << clients.account();
    EXPECT_EQ(statuses["200"] + statuses["503"], kBurst);
    young.stop();
  }
  // Until the burst's threads end, the table may find no room: 503. Every
  // ask has what is left of the one generous wait.
  const auto give_up = std::chrono::steady_clock::now() + kGenerousWait;
  const auto ask = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(give_up - std::chrono::steady_clock::now());
    return curl_reply(gateway.url("/small.parquet"), {"--max-time", std::to_string(std::max<long>(1, left.count()))});
  };
  HttpReply reply = ask();
  while (reply.head.rfind("HTTP/1.0 503 ", 0) == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    reply = ask();
  }
  const std::string err = gateway.standard_error();
  EXPECT_EQ(reply.head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u)
      << reply.head << reply.body << "\nthe end of its standard error:\n"
      << err.substr(err.size() > 600 ? err.size() - 600 : 0);
  EXPECT_TRUE(reply.body == expected) << reply.body.size() << " bytes of " << expected.size();
  EXPECT_EQ(gateway.terminate(), 0);
}

// The sidecar of `qel_path` written again as builds before "text_bytes"
// wrote it: without it, its check over the other members.
void make_sidecar_older(const std::string& qel_path) {
  nlohmann::ordered_json older = *load_schema(qel_path);
  older.erase("text_bytes");
  older.erase("check");
  older["check"] = sidecar_check(older, *container_digest(qel_path));
  write_file_atomic(sidecar_path(qel_path), json_text(older));
}

// Four tables of long texts (40 MB each, in containers of a few KiB) whose
// sidecars were written before they recorded the text's size, asked for at
// once under an allowance of 128 MiB, with no $TMPDIR (so each text is
// held in memory): their texts are decoded one at a time, and what each
// conversion leaves in the heaps is given back once none is at work, also
// while others wait to be admitted again. The gateway grows by about
// 100 MiB; it grew by about 240 MiB (each waiting conversion holding its
// text, and the heaps of the threads that had converted never given back
// while others waited). The bound, 160 MiB, lies well away from both.
TEST(GatewayConversionMemory, TablesOfOlderSidecarsStayWithinTheirAllowance) {
  const ScratchDir root, cache;
  constexpr int kRows = 40000;
  constexpr long kBoundMiB = 160;
  text_container(root.file("t.parquet.qel"), kRows, 1000, false);
  make_sidecar_older(root.file("t.parquet.qel"));
  ASSERT_FALSE(vouched_schema(root.file("t.parquet.qel")).text_bytes);
  more_names_of(root, "t.parquet", "u", 4);
  Gateway gateway(root.path(), cache.path(), {"--conversion-memory-mb", "128"}, {},
                  {{"TMPDIR", root.file("not there")}});
  ASSERT_TRUE(gateway.serving()) << gateway.first_line();
  EXPECT_EQ(curl_reply(gateway.url("/absent.parquet")).head.rfind("HTTP/1.0 404", 0), 0u);
  const std::optional<long> before = testing_support::resident_kib(gateway.pid());
  std::vector<std::thread> clients;
  std::vector<std::string> heads(4);
  for (int k = 0; k < 4; ++k)
    clients.emplace_back([&, k] { heads[k] = curl_reply(gateway.url("/u" + std::to_string(k) + ".parquet")).head; });
  for (std::thread& client : clients) client.join();
  const std::optional<long> peak = testing_support::peak_resident_kib(gateway.pid());
  ASSERT_TRUE(before && peak);
  for (const std::string& head : heads) EXPECT_EQ(head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << head;
  EXPECT_LT(*peak - *before, kBoundMiB * 1024);
  EXPECT_EQ(gateway.terminate(), 0);
}

// --- whose failure ---

// A gateway that can start no thread (each would take 512 MiB of address
// space, and the limit leaves 256 MiB): a conversion needs none of its
// own, and is served; one whose text is held in memory (no $TMPDIR) needs
// one to take the text, and is answered 503 with the reason. Arrow's
// reader started threads of its own: "Failed to launch worker thread:
// Resource temporarily unavailable" was answered 500, as if the container
// could not be read.
TEST(GatewayConversionStatuses, AThreadThatCannotStartIsTheGatewaysOwnFailure) {
  const ScratchDir root;
  int_container(root.file("t.parquet.qel"), 300000, 3);
  const std::string expected = served_parquet(root, "t.parquet");
  root.write("plain.bin", "plain");
  struct Case {
    const char* what;
    bool tmp_missing;
  };
  for (const Case& c : {Case{"a working file", false}, Case{"the text in memory", true}}) {
    SCOPED_TRACE(c.what);
    const ScratchDir cache;
    std::vector<std::pair<std::string, std::string>> environment;
    if (c.tmp_missing) environment.emplace_back("TMPDIR", root.file("not there"));
    Gateway gateway(root.path(), cache.path(), {}, {"stack=" + std::to_string(512 << 20)}, environment);
    ASSERT_TRUE(gateway.serving()) << gateway.first_line();
    EXPECT_EQ(curl_reply(gateway.url("/plain.bin")).body, "plain");  // its request thread started
    ASSERT_TRUE(gateway.leave_address_space(rlim_t{256} << 20)) << std::strerror(errno);
    const HttpReply reply = curl_reply(gateway.url("/t.parquet"));
    if (c.tmp_missing) {
      expect_own_failure(reply, "t.parquet", "Resource temporarily unavailable");
    } else {
      EXPECT_EQ(reply.head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply.head << reply.body;
      EXPECT_TRUE(reply.body == expected);
    }
    EXPECT_EQ(gateway.terminate(), 0);
  }
}

// Where /proc is not mounted (its descriptor links refused, as a preloaded
// library makes them) and no working file can be made ($TMPDIR missing),
// a conversion decodes its text into memory through the pipe's own
// descriptor: the table is served, every time. The text went through the
// pipe's /proc/self/fd link: every conversion was answered 503 for good.
TEST(GatewayConversionStatuses, WithoutProcNorATemporaryFolderATableIsServedFromMemory) {
  const ScratchDir root, cache;
  int_container(root.file("t.parquet.qel"), 1000, 3);
  const std::string expected = served_parquet(root, "t.parquet");
  // LD_PRELOAD splits its list at spaces: the library goes by its name, found
  // through LD_LIBRARY_PATH, so a build whose path holds a space preloads it.
  Gateway gateway(root.path(), cache.path(), {}, {},
                  {{"LD_PRELOAD", "libqel_no_unnamed_files.so"},
                   {"LD_LIBRARY_PATH", std::string(QEL_TEST_BINARY_DIR) + "/tests"},
                   {"QEL_TEST_NO_PROC_FD", "1"},
                   {"TMPDIR", root.file("not there")}});
  ASSERT_TRUE(gateway.serving()) << gateway.first_line();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const HttpReply reply = curl_reply(gateway.url("/t.parquet"));
    EXPECT_EQ(reply.head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply.head << reply.body.substr(0, 300);
    EXPECT_TRUE(reply.body == expected) << reply.body.size() << " bytes of " << expected.size();
  }
  EXPECT_EQ(gateway.terminate(), 0);
}

// The byte offsets on its device of the first and past the last block of
// the open file `fd` (FIEMAP); nothing when the file system cannot say.
std::optional<std::pair<std::uint64_t, std::uint64_t>> device_span(int fd) {
  constexpr unsigned kExtents = 64;
  std::vector<char> buffer(sizeof(fiemap) + kExtents * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(buffer.data());
  map->fm_start = 0;
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = kExtents;
  if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) return std::nullopt;
  std::uint64_t first = UINT64_MAX;
  std::uint64_t end = 0;
  for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
    first = std::min<std::uint64_t>(first, map->fm_extents[i].fe_physical);
    end = std::max<std::uint64_t>(end, map->fm_extents[i].fe_physical + map->fm_extents[i].fe_length);
  }
  return std::make_pair(first, end);
}

// A container whose disk fails under it (an ext4 image on a loop device,
// cut short below the container's blocks once they are written, so that
// reading them is an I/O error, EIO, as a failing disk gives): the
// gateway's own failure, 503 with Retry-After and the reason. It was 500
// "Container Cannot Be Served", the reason's errno dropped. (The test
// mounts, in the test program's own mount namespace: as root, with the
// tools at hand.)
TEST(GatewayConversionStatuses, AnIOErrorReadingAContainerIs503) {
  testing_support::Ext4Image disk(testing_support::Ext4Image::Times::nanoseconds);
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  if (!disk.can_cut_short()) GTEST_SKIP() << "no losetup";
  const ScratchDir made, cache;
  const std::string folder = disk.folder("served");
  int_container(made.file("t.parquet.qel"), 200000, 3);
  // The sidecar first, the container after it: on a new file system their
  // blocks follow in that order.
  for (const char* name : {"t.parquet.qel.schema.json", "t.parquet.qel"})
    fs::copy_file(made.file(name), folder + "/" + name);
  ASSERT_TRUE(disk.remount_read_only()) << disk.why_not();
  const int container = ::open((folder + "/t.parquet.qel").c_str(), O_RDONLY | O_CLOEXEC);
  const int sidecar = ::open((folder + "/t.parquet.qel.schema.json").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(container >= 0 && sidecar >= 0) << std::strerror(errno);
  const auto container_span = device_span(container);
  const auto sidecar_span = device_span(sidecar);
  ASSERT_TRUE(container_span && sidecar_span) << "FIEMAP: " << std::strerror(errno);
  ASSERT_LE(sidecar_span->second, container_span->first) << "the container's blocks lie before its sidecar's";
  // The device ends where the container's blocks begin.
  ASSERT_TRUE(disk.cut_short(container_span->first)) << disk.why_not();
  char byte = 0;
  ASSERT_EQ(::pread(container, &byte, 1, 0), -1) << "the container still reads";
  ASSERT_EQ(errno, EIO) << std::strerror(errno);
  ::close(container);
  ::close(sidecar);

  Gateway gateway(folder, cache.path());
  ASSERT_TRUE(gateway.serving()) << gateway.first_line();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    expect_own_failure(curl_reply(gateway.url("/t.parquet")), "t.parquet", "Input/output error");
  }
  EXPECT_EQ(gateway.terminate(), 0);
}

// --- replies from memory ---

// A table whose Parquet (about 20 MB) is more than the server keeps in
// memory for replies its clients have not taken (16 MiB), where no cache
// file can take it and no temporary file either (a file-size limit of
// 1,000,000 bytes, prlimit --fsize; a $TMPDIR that is not there): it is
// sent whole from the memory the gateway holds it in, every time. The reply
// was answered 200 and then cut after a few MiB, where its rest went to a
// temporary file that could not be written.
TEST(GatewayMemoryReplies, AReplyNoTemporaryFileCanTakeIsSentWhole) {
  const ScratchDir root;
  text_container(root.file("big.parquet.qel"), 100000, 200, true);
  const std::string expected = served_parquet(root, "big.parquet");
  ASSERT_GT(expected.size(), std::size_t{17} << 20);
  struct Case {
    const char* what;
    bool file_size_limit;
  };
  for (const Case& c : {Case{"a file-size limit", true}, Case{"no $TMPDIR", false}}) {
    SCOPED_TRACE(c.what);
    const ScratchDir base;
    const std::string cache = base.file("cache");
    std::vector<std::string> limits;
    std::vector<std::pair<std::string, std::string>> environment;
    if (c.file_size_limit) {
      limits.push_back("fsize=1000000");
    } else {
      environment.emplace_back("TMPDIR", base.file("not there"));
    }
    Gateway gateway(root.path(), cache, {}, limits, environment);
    ASSERT_TRUE(gateway.serving()) << gateway.first_line();
    fs::remove_all(cache);  // no cache file either
    for (int round = 0; round < 2; ++round) {
      const HttpReply reply = curl_reply(gateway.url("/big.parquet"));
      EXPECT_EQ(reply.head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply.head;
      EXPECT_TRUE(reply.body == expected)
          << "round " << round << ": " << reply.body.size() << " bytes of " << expected.size();
    }
    EXPECT_EQ(gateway.terminate(), 0);
  }
}

// A request sent on a connection of its own, its reply read in two steps.
class SlowClient {
 public:
  SlowClient(int port, const std::string& target)
      : fd_(testing_support::send_on_new_connection(port, "GET " + target + " HTTP/1.0\r\n\r\n")) {
    if (fd_ < 0) ADD_FAILURE() << "cannot send " << target << ": " << std::strerror(errno);
  }
  SlowClient(const SlowClient&) = delete;
  SlowClient& operator=(const SlowClient&) = delete;
  ~SlowClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  // What came until the reply's head is whole (or the server closed, or
  // the suite's limit passed); the rest is left unread.
  std::string head() {
    return read_until([&] { return got_.find("\r\n\r\n") != std::string::npos; });
  }
  // The whole reply, read until the server closes.
  std::string all() {
    return read_until([] { return false; });
  }

 private:
  template <class Done>
  std::string read_until(const Done& done) {
    const auto give_up = std::chrono::steady_clock::now() + kGenerousWait;
    char buffer[65536];
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got_.append(buffer, static_cast<std::size_t>(n));
    }
    return got_;
  }

  int fd_ = -1;
  std::string got_;
};

// Two tables of that size where no temporary file can take them, under an
// allowance of 30 MiB: while one client leaves the first reply unread (so
// the gateway keeps its 20 MB for it), the second table is refused before
// its reply begins, 503 with Retry-After and the reason, since keeping it
// too would pass the allowance; once the first reply is taken, whole, the
// second is served whole. It was answered 200 and cut short.
TEST(GatewayMemoryReplies, PastTheAllowanceAReplyIsRefusedBeforeItsHead) {
  const ScratchDir root, base;
  text_container(root.file("big.parquet.qel"), 100000, 200, true);
  const std::string expected = served_parquet(root, "big.parquet");
  more_names_of(root, "big.parquet", "b", 2);
  const std::string cache = base.file("cache");
  Gateway gateway(root.path(), cache, {"--conversion-memory-mb", "30"}, {"fsize=1000000"});
  ASSERT_TRUE(gateway.serving()) << gateway.first_line();
  fs::remove_all(cache);
  SlowClient first(std::stoi(gateway.port()), "/b0.parquet");
  ASSERT_EQ(first.head().rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
  const HttpReply refused = curl_reply(gateway.url("/b1.parquet"));
  EXPECT_EQ(refused.head.rfind("HTTP/1.0 503 Service Unavailable\r\n", 0), 0u) << refused.head;
  EXPECT_NE(refused.head.find("\r\nRetry-After: 10\r\n"), std::string::npos) << refused.head;
  EXPECT_EQ(refused.body, "the gateway cannot serve 'b1.parquet' now (File too large); try again\n");
  EXPECT_TRUE(split_http_reply(first.all()).body == expected);
  const HttpReply served = curl_reply(gateway.url("/b1.parquet"));
  EXPECT_EQ(served.head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << served.head;
  EXPECT_TRUE(served.body == expected);
  EXPECT_EQ(gateway.terminate(), 0);
}

}  // namespace
}  // namespace qel
