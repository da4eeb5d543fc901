// A request body as the server receives it: in memory while small and the
// budget has room, else in a temporary file, read back the same either way.
#include "server/request_body.h"

#include <gtest/gtest.h>

#include <string>

namespace qel::http {
namespace {

TEST(RequestBody, MemoryWhileSmallAndTheBudgetHasRoomElseAFile) {
  const struct {
    const char* name;
    std::size_t budget;
    std::size_t memory_cap;
    bool in_file;
  } cases[] = {
      {"small", 1 << 20, 4096, false},
      {"past the cap", 1 << 20, 1000, true},
      {"budget spent", 100, 4096, true},
  };
  std::string sent;
  for (int i = 0; i < 3000; ++i) sent += static_cast<char>('a' + i % 26);
  for (const auto& c : cases) {
    ByteBudget budget(c.budget);
    {
      RequestBody body(budget, c.memory_cap);
      for (std::size_t at = 0; at < sent.size(); at += 700) body.append(std::string_view(sent).substr(at, 700));
      EXPECT_EQ(body.in_file(), c.in_file) << c.name;
      EXPECT_EQ(body.size(), sent.size()) << c.name;
      EXPECT_EQ(body.read(0, sent.size()), sent) << c.name;
      EXPECT_EQ(body.read(1234, 10), sent.substr(1234, 10)) << c.name;
      EXPECT_LE(budget.in_use(), c.budget) << c.name;
    }
    EXPECT_EQ(budget.in_use(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace qel::http
