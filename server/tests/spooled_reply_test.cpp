// The cap of a reply written in pieces: a body may reach it exactly, and the
// piece that would pass it is refused whole, in memory or past it alike.
#include "server/spooled_reply.h"

#include <gtest/gtest.h>

namespace qel::http {
namespace {

TEST(SpooledReply, ReachesItsCapAndRefusesThePieceThatWouldPassIt) {
  for (std::size_t in_memory : {std::size_t{1} << 20, std::size_t{0}, std::size_t{5}}) {
    SpooledReply reply(10, in_memory);
    reply.append("abcd");
    reply.append("");
    reply.append("efghij");
    EXPECT_EQ(reply.size(), 10u) << in_memory;
    EXPECT_THROW(reply.append("k"), ReplyTooLarge) << in_memory;
    EXPECT_EQ(reply.size(), 10u) << in_memory;
    SpooledReply other(10, in_memory);
    other.append("abc");
    try {
      other.append("defghijkl");
      ADD_FAILURE() << in_memory << ": a piece past the cap was taken";
    } catch (const ReplyTooLarge& e) {
      EXPECT_EQ(e.cap(), 10u);
    }
    EXPECT_EQ(other.size(), 3u) << in_memory;
    other.append("defghij");
    EXPECT_EQ(other.size(), 10u) << in_memory;
  }
}

}  // namespace
}  // namespace qel::http
