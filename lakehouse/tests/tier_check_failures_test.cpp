// A check a tiering cannot make for want of memory is no verdict on the
// container it checks: neither on the container the run makes (capped the
// instant it is linked under its name, so that its check is what runs
// out) nor on one an earlier run left at the name. The run ends with the
// machine's reason; it never says the table did not come back, never
// takes the container for one to write again, and leaves the Parquet file
// and a container found there as they were.
//
// This program puts a linkat() of its own before the C library's, which
// caps the address space of the (forked) process that has just linked a
// container into place.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/file_io.h"
#include "lakehouse/parquet_bridge.h"
#include "lakehouse/tier_directory.h"
#include "tests/support/arrow_tables.h"
#include "tests/support/redirected_descriptor.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace qel {
namespace {

// More than anything before a container's check needs for a table of four
// rows, less than decoding the container takes (an xz dictionary of 64 MiB)
// and than the typed read-back claims for any table (its reader's 8 MiB and
// the 32 MiB it keeps for the rest of the process).
constexpr std::uint64_t kRoom = 24ull << 20;

// Whether the next container linked caps the process (a forked child's).
bool cap_when_linked = false;

// Caps the address space at what the process maps now and kRoom more.
void cap_address_space() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  const rlim_t limit = static_cast<rlim_t>(pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + kRoom);
  const struct rlimit cap { limit, limit };
  if (::setrlimit(RLIMIT_AS, &cap) != 0) _exit(127);
}

bool names_container(const char* path) {
  const std::string name = path ? path : "";
  return name.size() > 12 && name.compare(name.size() - 12, 12, ".parquet.qel") == 0;
}

}  // namespace
}  // namespace qel

extern "C" int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) {
  using Next = int (*)(int, const char*, int, const char*, int);
  static const Next next = reinterpret_cast<Next>(::dlsym(RTLD_NEXT, "linkat"));
  const int linked = next(from_folder, from, to_folder, to, flags);
  if (linked == 0 && qel::cap_when_linked && qel::names_container(to)) {
    qel::cap_when_linked = false;
    qel::cap_address_space();
  }
  return linked;
}

namespace qel {
namespace {

using testing_support::ScratchDir;
using testing_support::slurp_file;

// Which file is at `path` and its bytes, or that none is there.
std::string file_state(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  return std::to_string(st.st_ino) + ":" + read_file(path);
}

TEST(TierCheckFailures, MemoryThatRunsOutWhileAContainerIsCheckedIsNoVerdict) {
  struct Case {
    const char* what;
    bool earlier_container;  // x.parquet.qel is there before the run
  };
  const Case cases[] = {
      {"the container the run makes", false},
      {"a container a run killed before removing x.parquet left", true},
  };
  const auto table = testing_support::make_table(
      {{"id", arrow::int64(), "[1, 2, 3, 4]"}, {"city", arrow::utf8(), R"(["Oslo", "Lima", "Pune", "Oslo"])"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir root, out;
    const std::string x = root.file("x.parquet");
    testing_support::write_parquet(*table, x);
    if (c.earlier_container) to_qel(x, x + ".qel");
    const std::vector<std::string> files = {x, x + ".qel", x + ".qel.schema.json"};
    std::vector<std::string> before;
    for (const std::string& file : files) before.push_back(file_state(file));
    // Capped from the start where the container is there already (its
    // check comes first), else the instant the run has linked its own (its
    // encoding at xz's preset 9 takes far more than its check).
    std::cout.flush();  // nothing of this process's own in the child's printout
    const bool ran_out = testing_support::passes_in_capped_child(
        [&] {
          const testing_support::RedirectedDescriptor printed(1, out.file("tier.txt"), O_WRONLY | O_TRUNC);
          if (c.earlier_container) {
            cap_address_space();
          } else {
            cap_when_linked = true;
          }
          try {
            tier_dir_to_qel(root.path());
          } catch (const OutOfMemory& e) {
            write_file_atomic(out.file("error.txt"), e.what());
            return true;
          }
          return false;
        },
        std::uint64_t{8} << 30);
    const std::string printed = slurp_file(out.file("tier.txt"));
    EXPECT_TRUE(ran_out) << "the run ended otherwise:\n" << printed;
    const std::string reason = path_exists(out.file("error.txt")) ? slurp_file(out.file("error.txt")) : "";
    for (const char* verdict : {"VERIFY FAILED", "does not hold", "cannot check", "finishing"})
      EXPECT_EQ(printed.find(verdict), std::string::npos) << printed << "(it ran out: " << reason << ")";
    for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(file_state(files[i]), before[i]) << files[i];
  }
}

}  // namespace
}  // namespace qel
