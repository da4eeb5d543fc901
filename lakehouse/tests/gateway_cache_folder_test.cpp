// The gateway's cache folder once it has started: a folder put in the place
// of the one it checked is used only when it passes the checks made at
// start, and never through a link planted since; messages name the folder
// as the user named it, never a descriptor's /proc link; and where /proc is
// missing, conversions are served all the same.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "common/file_io.h"
#include "lakehouse/cold_tier_gateway.h"
#include "common/file_trust.h"
#include "lakehouse/parquet_bridge.h"
#include "tests/support/arrow_tables.h"
#include "tests/support/gateway_process.h"
#include "tests/support/generous_wait.h"
#include "tests/support/http_replies.h"
#include "tests/support/line_reporting_child.h"
#include "tests/support/process_limits.h"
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
using testing_support::run_program;
using testing_support::ScratchDir;
using testing_support::slurp_file;

const std::string& kGateway = testing_support::kGatewayProgram;

std::shared_ptr<arrow::Table> sample_table() {
  return make_table(
      {{"id", arrow::int64(), "[1, 2, 3, 4]"}, {"city", arrow::utf8(), R"(["Oslo", "Lima", "Pune", "Oslo"])"}});
}

// A served folder: the sample table as the containers "t<K>.parquet.qel"
// and the plain files "p<K>.bin", K from 1 to `names`, old enough that
// the gateway serves them without waiting for them to settle.
struct ServedFolder {
  explicit ServedFolder(int names) {
    for (int k = 1; k <= names; ++k) {
      testing_support::write_quick_container(*sample_table(), root.file("t" + std::to_string(k) + ".parquet.qel"));
      root.write("p" + std::to_string(k) + ".bin", plain(k));
    }
    std::this_thread::sleep_for(std::chrono::nanoseconds(TIMESTAMP_STEP_NS) + std::chrono::milliseconds(500));
  }
  static std::string plain(int k) { return "plain file " + std::to_string(k); }
  ScratchDir root;
};

// The table a Parquet file's bytes hold.
std::shared_ptr<arrow::Table> table_of_bytes(const std::string& bytes) {
  const ScratchDir dir;
  write_file_atomic(dir.file("read.parquet"), bytes);
  return read_table(dir.file("read.parquet"));
}

// The names in `folder`, sorted; empty when it is no folder.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::size_t lines_in(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// An empty cache folder the gateway checked at start is removed by someone
// who may write in its parent (0777, no sticky bit, as another user could),
// and something is put at its name. What is put there is written only when
// it passes the checks the folder passed at start; a link is never
// followed (one to a folder of ours stands for /etc to a gateway run as
// root), nor is a folder put in the parent's place. When nothing can be
// used, each name is still served, from memory, and standard error says
// once why the cache is not used, naming the folder as the user named it.
TEST(GatewayCacheFolderReopened, WhatStandsInPlaceOfARemovedFolderIsUsedOnlyAsAtStart) {
  const ServedFolder served(1);
  struct Case {
    const char* what;
    bool default_folder;  // the private default, with $TMPDIR in the shared folder
    bool named_through_link;
    // Done to the folder's place (`folder`: its path; `victim`: a folder of
    // ours, 0755, that must stay empty unless the case uses it).
    std::function<void(const std::string& folder, const std::string& victim)> act;
    bool used;
    const char* reason;  // in the note when not used
  };
  const auto remove_it = [](const std::string& folder) {
    ASSERT_EQ(::rmdir(folder.c_str()), 0) << std::strerror(errno);
  };
  const Case cases[] = {
      {"a link to a folder of ours", false, false,
       [&](const std::string& folder, const std::string& victim) {
         remove_it(folder);
         fs::create_directory_symlink(victim, folder);
       },
       false, "not a plain folder"},
      {"its parent moved away, and a link in its place to a folder holding one of ours of its name", false, false,
       [&](const std::string& folder, const std::string& victim) {
         remove_it(folder);
         const std::string parent = fs::path(folder).parent_path().string();
         fs::rename(parent, parent + ".moved");
         fs::create_directory(victim + "/" + fs::path(folder).filename().string());
         fs::permissions(victim + "/" + fs::path(folder).filename().string(), fs::perms::owner_all);
         fs::create_directory_symlink(victim, parent);
       },
       false, "No such file or directory: '"},
      {"a folder of ours others may write in", false, false,
       [&](const std::string& folder, const std::string&) {
         remove_it(folder);
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms::all);
       },
       false, "writable by other users"},
      {"a folder of ours, 0700", false, false,
       [&](const std::string& folder, const std::string&) {
         remove_it(folder);
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms::owner_all);
       },
       true, ""},
      {"a folder of ours, 0700, at the end of the link the user named", false, true,
       [&](const std::string& folder, const std::string&) {
         const std::string real = fs::read_symlink(folder).string();
         remove_it(real);
         fs::create_directory(real);
         fs::permissions(real, fs::perms::owner_all);
       },
       true, ""},
      {"the default made again, 0700", true, false,
       [&](const std::string& folder, const std::string&) {
         const std::string per_user = fs::path(folder).parent_path().string();
         fs::remove_all(per_user);
         fs::create_directories(folder);
         for (const std::string& made : {per_user, folder}) fs::permissions(made, fs::perms::owner_all);
       },
       true, ""},
      {"the default's per-user folder replaced by a link to a folder holding one of ours of its name", true, false,
       [&](const std::string& folder, const std::string& victim) {
         const std::string per_user = fs::path(folder).parent_path().string();
         fs::remove_all(per_user);
         fs::create_directory(victim + "/" + fs::path(folder).filename().string());
         fs::permissions(victim + "/" + fs::path(folder).filename().string(), fs::perms::owner_all);
         fs::create_directory_symlink(victim, per_user);
       },
       false, "not a plain folder"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ScratchDir base;
    const std::string shared = base.file("shared " + std::to_string(++n));
    fs::create_directories(shared + "/parent");
    for (const std::string& open : {shared, shared + "/parent"}) fs::permissions(open, fs::perms::all);
    const std::string victim = base.file("ours");
    fs::create_directory(victim);
    fs::permissions(victim, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    std::optional<std::string> named;
    if (!c.default_folder) named = shared + "/parent/cache";
    if (c.named_through_link) {
      fs::create_directory(shared + "/real");
      fs::permissions(shared + "/real", fs::perms::owner_all);
      fs::create_directory_symlink(shared + "/real", shared + "/link");
      named = shared + "/link";
    }
    const testing_support::ScopedEnvironment in_shared({{"TMPDIR", shared}});
    ColdTierGateway gateway(served.root.path(), "127.0.0.1", 0, named);
    const std::string folder = gateway.cache_dir();
    ASSERT_EQ(names_in(folder), std::vector<std::string>{});
    c.act(folder, victim);
    const std::vector<std::string> victim_before = names_in(victim);

    const std::string errors = base.file("errors.txt");
    {
      const testing_support::RedirectedDescriptor to_file(2, errors, O_WRONLY | O_TRUNC);
      for (int round = 0; round < 2; ++round) {
        const Bytes table = gateway.materialize("t1.parquet");
        ASSERT_TRUE(table);
        EXPECT_TRUE(same_table_values(*table_of_bytes(*table), *sample_table()));
        const Bytes plain = gateway.materialize("p1.bin");
        ASSERT_TRUE(plain);
        EXPECT_EQ(*plain, ServedFolder::plain(1));
      }
    }
    const std::string noted = slurp_file(errors);
    EXPECT_EQ(names_in(victim), victim_before) << "written where it must not be";
    const std::string cache_file = fs::path(gateway.cache_path("t1.parquet")).filename().string();
    if (c.used) {
      EXPECT_TRUE(path_exists(folder + "/" + cache_file)) << "the folder made again takes files";
      EXPECT_EQ(noted, "");
      continue;
    }
    EXPECT_FALSE(path_exists(folder + "/" + cache_file)) << "written in what stands at its name";
    EXPECT_EQ(lines_in(noted), 1u) << noted;
    EXPECT_NE(noted.find("the cache folder cannot take 't1.parquet'"), std::string::npos) << noted;
    EXPECT_NE(noted.find(c.reason), std::string::npos) << noted;
    EXPECT_NE(noted.find("the folder checked at start is no longer at its name"), std::string::npos) << noted;
    EXPECT_NE(noted.find(folder + "/"), std::string::npos) << noted;
    EXPECT_EQ(noted.find("/proc/self/fd"), std::string::npos) << noted;
  }
}

// Under a low limit of open files, the gateway's messages about its cache
// files and records (and about the containers it reads) name them as the
// user knows them: in the folder named with --cache, never by a /proc link
// of the folder's descriptor or an unnamed file's. Each request is answered
// (the file, or 503), with the limit lowered step by step to what an
// accepted connection alone uses.
TEST(GatewayCacheFolderMessages, FewDescriptorsLeftTheCacheFolderIsNamedAsTheUserNamedIt) {
  constexpr int kSteps = 8;
  const ServedFolder served(kSteps);
  const ScratchDir base, tmp;
  const std::string cache = base.file("cache folder");
  LineReportingChild gateway({kGateway, "serve", served.root.path(), "--port", "0", "--cache", cache},
                             {{{"TMPDIR", tmp.path()}}, true});
  const std::string& line = gateway.first_line();
  ASSERT_NE(line.find("http://127.0.0.1:"), std::string::npos) << gateway.account();
  const std::string url = line.substr(line.find("http://127.0.0.1:"));
  std::string answers;
  for (int more = kSteps; more >= 1; --more) {
    ASSERT_TRUE(testing_support::leave_descriptors(gateway.pid(), more)) << std::strerror(errno);
    for (const std::string& name : {"t" + std::to_string(more) + ".parquet", "p" + std::to_string(more) + ".bin"}) {
      const testing_support::ProgramResult got =
          run_program({"/usr/bin/curl", "-s", "--max-time", generous_wait_seconds(), "-o", "/dev/null", "-w",
                       "%{http_code}", url + "/" + name});
      EXPECT_TRUE(got.out == "200" || got.out == "503") << name << " with " << more << " more: " << got.out;
      answers += name + " " + got.out + "\n";
    }
  }
  EXPECT_EQ(gateway.signal_and_wait_at_most(SIGTERM, kGenerousWait), 0) << gateway.account();
  const std::string errors = gateway.standard_error();
  EXPECT_EQ(errors.find("/proc/self/fd"), std::string::npos) << errors;
  EXPECT_NE(errors.find("Too many open files: '" + cache + "/"), std::string::npos)
      << "no message about a cache file:\n"
      << errors << answers;
}

// Where /proc is not mounted (covered here, in a mount namespace of the
// gateway's own), a conversion reads its container through the descriptor
// it opened, never a /proc link: tables are served (each was 503 with
// Retry-After, "No such file or directory: '/proc/self/fd/N'", forever) and
// cached. The cache folder, reachable then by its name alone, is used only
// while that name leads to the folder checked at start: once it was
// removed and a link put at its name, nothing is written through the link,
// and each name is served from memory.
TEST(GatewayWithoutProc, TablesAreServedAndCachedInTheFolderCheckedAtStart) {
  const ServedFolder served(2);
  const ScratchDir base, tmp;
  const std::string cache = base.file("cache");
  const std::string victim = base.file("ours");
  fs::create_directory(victim);
  // Runs the gateway with /proc covered by an empty folder, or ends with
  // status 77 saying why it cannot.
  const std::string without_proc =
      "import ctypes, os, sys\n"
      "libc = ctypes.CDLL(None, use_errno=True)\n"
      "def check(done, what):\n"
      "    if done != 0:\n"
      "        sys.stderr.write('cannot %s: %s\\n' % (what, os.strerror(ctypes.get_errno())))\n"
      "        sys.exit(77)\n"
      "check(libc.unshare(0x20000), 'make a mount namespace')\n"
      "check(libc.mount(None, b'/', None, 0x4000 | 0x40000, None), 'keep its mounts to itself')\n"
      "check(libc.mount(b'none', b'/proc', b'tmpfs', 0, None), 'cover /proc')\n"
      "os.execv(sys.argv[1], sys.argv[1:])\n";
  // Without /proc the loader cannot tell where the program lies, so its
  // libraries are named for it.
  LineReportingChild gateway(
      {"python3", "-c", without_proc, kGateway, "serve", served.root.path(), "--port", "0", "--cache", cache},
      {{{"TMPDIR", tmp.path()}, {"LD_LIBRARY_PATH", std::string(QEL_TEST_BINARY_DIR) + "/lib"}}, true});
  const std::string& line = gateway.first_line();
  if (line.find("http://127.0.0.1:") == std::string::npos) {
    const std::string account = gateway.account();
    if (gateway.signal_and_wait_at_most(SIGTERM, kGenerousWait) == 77) GTEST_SKIP() << account;
    FAIL() << account;
  }
  const std::string url = line.substr(line.find("http://127.0.0.1:"));
  const auto get = [&](const std::string& name) { return curl_reply(url + "/" + name); };
  const ColdTierGateway names(served.root.path(), "127.0.0.1", 0, base.file("names"));
  for (int round = 0; round < 2; ++round) {
    const HttpReply reply = get("t1.parquet");
    ASSERT_EQ(reply.head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply.head << reply.body.substr(0, 300);
    EXPECT_TRUE(same_table_values(*table_of_bytes(reply.body), *sample_table()));
  }
  EXPECT_EQ(get("p1.bin").body, ServedFolder::plain(1));
  const std::string cache_file = fs::path(names.cache_path("t1.parquet")).filename().string();
  EXPECT_TRUE(path_exists(cache + "/" + cache_file)) << "cached";

  fs::remove_all(cache);
  fs::create_directory_symlink(victim, cache);
  const HttpReply reply = get("t2.parquet");
  ASSERT_EQ(reply.head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply.head << reply.body.substr(0, 300);
  EXPECT_TRUE(same_table_values(*table_of_bytes(reply.body), *sample_table()));
  EXPECT_EQ(get("p2.bin").body, ServedFolder::plain(2));
  EXPECT_EQ(names_in(victim), std::vector<std::string>{}) << "written through the link";
  EXPECT_EQ(gateway.signal_and_wait_at_most(SIGTERM, kGenerousWait), 0) << gateway.account();
  const std::string errors = gateway.standard_error();
  EXPECT_EQ(lines_in(errors), 1u) << errors;
  EXPECT_NE(errors.find("the cache folder cannot take 't2.parquet'"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("/proc/self/fd"), std::string::npos) << errors;
}

}  // namespace
}  // namespace qel
