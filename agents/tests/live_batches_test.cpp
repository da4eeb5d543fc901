// Where qel_live ends a batch: at a record's end, a quoted field that spans
// lines keeping the batch open past its line count, up to the limit on an
// open record, past which the batch is cut (a quote left open must not hold
// the whole stream in memory).
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "agents/live_ingest.h"
#include "common/file_io.h"
#include "container/decompress.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/scratch_dir.h"

namespace qel::agents {
namespace {

using testing_support::ScratchDir;

// The segments' bytes, one string a segment, after a run over `input`.
std::vector<std::string> segments_after(const std::string& input, const LiveOptions& options) {
  ScratchDir d;
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  std::ostringstream out, err;
  // A batch that fails to append is kept in TMPDIR: in the scratch folder,
  // so that a failed run (a full disk) leaves nothing outside it.
  const testing_support::ScopedEnvironment tmpdir({{"TMPDIR", d.path()}});
  const auto table = run_live(d.file("t"), options, fds[0], out, err);
  ::close(fds[0]);
  std::vector<std::string> segments;
  const auto manifest = table->manifest();
  for (const auto& seg : manifest["segments"]) {
    std::ostringstream progress;
    decompress(d.file("t") + "/" + seg["file"].get<std::string>(), d.file("seg"), progress);
    segments.push_back(read_file(d.file("seg")));
  }
  return segments;
}

TEST(LiveBatches, EndAtRecordEndsWithinTheLimit) {
  LiveOptions options;
  options.batch_lines = 1;
  options.quiet = true;
  options.open_record_limit = 16;
  const struct {
    const char* name;
    std::string input;
    std::vector<std::string> segments;
  } cases[] = {
      {"a record over lines stays whole", "a,b\n1,\"l1\nl2\"\n2,x\n", {"a,b\n", "1,\"l1\nl2\"\n", "2,x\n"}},
      {"a quoted CR LF", "a,b\r\n1,\"l1\r\nl2\"\r\n", {"a,b\r\n", "1,\"l1\r\nl2\"\r\n"}},
      {"a quote inside a bare field opens nothing", "a,b\n1,12\" pipe\n2,x\n", {"a,b\n", "1,12\" pipe\n", "2,x\n"}},
      // Open past 16 bytes: cut at the line end that passes the limit (17
      // bytes on), and the next batch begins afresh.
      {"a quote left open is cut at the limit", "a,b\n1,\"open\nxxxxxxxx\nyyyyyyyy\nzz\n",
       {"a,b\n", "1,\"open\nxxxxxxxx\n", "yyyyyyyy\n", "zz\n"}},
      {"a record that closes within the limit is whole", "1,\"open\nxxxxxxx\"\nzz\n",
       {"1,\"open\nxxxxxxx\"\n", "zz\n"}},
  };
  for (const auto& c : cases) EXPECT_EQ(segments_after(c.input, options), c.segments) << c.name;
}

}  // namespace
}  // namespace qel::agents
