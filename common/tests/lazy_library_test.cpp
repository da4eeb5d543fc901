// Libraries bound on first use: a load that failed for want of descriptors
// is tried again, a library the installation lacks stays a verdict.
#include "common/lazy_library.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "tests/support/process_limits.h"

namespace qel {
namespace {

// libcurl, which nothing in this test program has loaded before: loaded
// while no descriptor can be had, it fails with that errno (the loader's
// reason kept), and once descriptors are to be had again it loads. Before,
// the first failure stood for the rest of the process: a server that ran
// out of descriptors once could never make a connection again.
TEST(LazyLibrary, ALoadThatFoundNoDescriptorIsTriedAgain) {
  LazyLibrary curl("libcurl", "libcurl.so.4");
  {
    testing_support::DescriptorsSpent spent;
    ASSERT_TRUE(spent.ok());
    try {
      curl.symbol("curl_version");
      ADD_FAILURE() << "loaded without a descriptor";
    } catch (const OSError& e) {
      EXPECT_EQ(e.errno_value(), EMFILE);
      const std::string said = e.what();
      EXPECT_EQ(said.rfind("[Errno 24] Too many open files: the libcurl library cannot be loaded now (", 0), 0u)
          << said;
    }
  }
  EXPECT_NE(curl.symbol("curl_version"), nullptr);
  LazyLibrary missing("nothing", "libqel-no-such-library.so.1");
  EXPECT_THROW(missing.symbol("anything"), ModuleLoadFailure);
  EXPECT_FALSE(missing.available());
}

}  // namespace
}  // namespace qel
