// The json codec through the container pipeline: verified whole-file and
// streaming compress (chunks as small as one line), then decompress, on mixed
// lines (shredded, derived, verbatim) and on generated event records; a line
// nested too deep ends the run with an error and leaves no output behind.
#include <gtest/gtest.h>

#include <sstream>

#include "codecs/json/derivation_rules.h"
#include "common/errors.h"
#include "common/file_io.h"
#include "container/compress.h"
#include "container/decompress.h"
#include "container/stream_compress.h"
#include "tests/support/scratch_dir.h"
#include "core/component.h"

namespace qel::ndjson {
namespace {
using testing_support::ScratchDir;

const std::string API(EVENT_API_ORIGIN), AVATAR(AVATAR_ORIGIN), WEB(WEB_ORIGIN);

// Shredded lines with derived leaves (whose sources sit in earlier lines, so
// chunk cuts change what derives), and every kind of verbatim line; no final
// line feed.
const std::string kMixed =
    "{\"repo\":{\"name\":\"o/r\",\"url\":\"" + API + "/repos/o/r\"}}\n"
    "{\"a\":1}\n"
    "{\"a\": 1}\n"
    "[1]\n"
    "{\"repo\":{\"url\":\"" + API + "/repos/o/r\"},\"s\":\"caf\xe9 \xff\"}\r\n"
    "{\"actor\":{\"login\":\"j\xf6rg\",\"display_login\":\"j\xf6rg\"},\"n\":NaN}\n"
    "\n"
    "{\"a\":1,\"a\":2}\n"
    "\xef\xbb\xbf{\"bom\":true}\n"
    "{\"big\":-123456789012345678901234567890,\"f\":1e+16,\"g\":1e5}\n"
    "{\"repo\":{\"url\":\"" + API + "/repos/o/r\"}}\n"
    "{\"last\":\"no newline\"}";

// Event records of repeated structure whose URLs derive from other fields.
std::string event_lines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::string login = "user" + std::to_string(i % 37), id = std::to_string(1000 + i % 37);
    std::string repo = login + "/project" + std::to_string(i % 11), num = std::to_string(i % 500 + 1);
    out += "{\"id\":\"" + std::to_string(26000000000LL + i * 7) + "\",\"type\":\"PullRequestEvent\",\"actor\":{\"id\":" +
           id + ",\"login\":\"" + login + "\",\"display_login\":\"" + login + "\",\"url\":\"" + API + "/users/" + login +
           "\",\"avatar_url\":\"" + AVATAR + "/u/" + id + "?\"},\"repo\":{\"id\":" + std::to_string(500 + i % 11) +
           ",\"name\":\"" + repo + "\",\"url\":\"" + API + "/repos/" + repo +
           "\"},\"payload\":{\"action\":\"opened\",\"pull_request\":{\"number\":" + num +
           ",\"_links\":{\"html\":{\"href\":\"" + WEB + "/" + repo + "/pull/" + num + "\"},\"commits\":{\"href\":\"" +
           API + "/repos/" + repo + "/pulls/" + num + "/commits\"}}}},\"public\":true,\"created_at\":\"2024-01-01T12:" +
           std::to_string(10 + i % 50) + ":00Z\"}\n";
  }
  return out;
}

void expect_round_trips(const std::string& text, std::initializer_list<std::int64_t> chunk_sizes) {
  ScratchDir dir;
  std::string in = dir.write("in.ndjson", text);
  std::ostringstream out;
  CompressOptions whole;
  whole.preset = 6;
  compress("json", in, dir.file("w.qel"), whole, out);
  decompress(dir.file("w.qel"), dir.file("w.out"), out);
  EXPECT_EQ(read_file(dir.file("w.out")), text);
  for (std::int64_t chunk : chunk_sizes) {
    SCOPED_TRACE(chunk);
    StreamCompressOptions o;
    o.preset = 6;
    o.chunk_lines = chunk;
    compress_stream("json", StreamInput::from_path(in), dir.file("s.qel"), o, out);
    decompress(dir.file("s.qel"), dir.file("s.out"), out);
    EXPECT_EQ(read_file(dir.file("s.out")), text);
  }
}

TEST(JsonPipeline, MixedLinesWholeAndStreaming) {
  expect_round_trips(kMixed, {1, 2, 3, 5});
  expect_round_trips(kMixed + "\n", {1, 4});
}

TEST(JsonPipeline, EventRecordsShredFullyAndBeatXz) {
  std::string text = event_lines(3000);
  ScratchDir dir;
  std::string in = dir.write("ev.ndjson", text);
  std::ostringstream out;
  std::uint64_t size = compress("json", in, dir.file("ev.qel"), {}, out);
  std::string report = out.str();
  EXPECT_NE(report.find("'verbatim': 0,"), std::string::npos) << report;
  std::size_t d = report.find("'derived': ");
  ASSERT_NE(d, std::string::npos) << report;
  EXPECT_GT(std::stoll(report.substr(d + 11)), 0) << report;
  EXPECT_LT(size, framework::compress_to_xz(text, 9).size());
  decompress(dir.file("ev.qel"), dir.file("back"), out);
  EXPECT_EQ(read_file(dir.file("back")), text);

  expect_round_trips(event_lines(40), {1, 7});
}

TEST(JsonPipeline, TooDeepLineLeavesNoOutput) {
  ScratchDir dir;
  std::string deep = "{\"a\":" + std::string(200000, '[') + std::string(200000, ']') + "}\n";
  std::string in = dir.write("deep.ndjson", "{\"a\":1}\n" + deep);
  std::ostringstream out;
  auto expect_depth_error = [](auto run) {
    try {
      run();
      ADD_FAILURE() << "no error";
    } catch (const QELError& e) {
      EXPECT_NE(std::string(e.what()).find("nested deeper"), std::string::npos) << e.what();
    }
  };
  expect_depth_error([&] { compress("json", in, dir.file("d.qel"), {}, out); });
  StreamCompressOptions o;
  o.chunk_lines = 1;
  expect_depth_error([&] { compress_stream("json", StreamInput::from_path(in), dir.file("d.qel"), o, out); });
  EXPECT_FALSE(path_exists(dir.file("d.qel")));
  EXPECT_EQ(dir.entry_count(), 1u);  // the input alone: no temporary file left
}

}  // namespace
}  // namespace qel::ndjson
