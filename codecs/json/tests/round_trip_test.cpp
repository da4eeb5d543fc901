// Whole files and chunks of tricky NDJSON through encode and a fresh decoder:
// line limits, line ends, odd bytes, nesting limits, and every line that
// Python's compact json.dumps writes being shredded.
#include <gtest/gtest.h>

#include <random>

#include "codecs/json/compact_line_reader.h"
#include "codecs/json/tests/ndjson_test_util.h"
#include "common/errors.h"
#include "common/file_io.h"
#include "tests/support/codec_cases.h"
#include "tests/support/run_program.h"

namespace qel::ndjson {
namespace {
using testing::joined;

const std::string kMixed =
    "{\"a\":1}\n{\"a\": 1}\n[1]\n{\"s\":\"caf\xe9\"}\r\n{\"n\":NaN}\n\n{\"a\":1,\"a\":2}\n"
    "{\"big\":123456789012345678901234567890,\"f\":-1.5e-07,\"u\":\"\xe2\x82\xac\"}\n"
    "{\"e\":\"\\\"\\\\\\n\\u0001\"}\n\xef\xbb\xbf{\"bom\":true}\n{\"deep\":[[[[{\"x\":[]}]]]]}\n"
    "\xff\xfe not utf-8\n{\"last\":\"no newline\"}";

const qel::testing::CodecFactory make_json = [] { return CodecPtr(std::make_unique<ShredDeriveJSON>()); };

EncodeResult encode_text(const std::string& text, std::optional<std::int64_t> max_lines = std::nullopt) {
  TempFile f(".ndjson");
  write_file_atomic(f.path(), text);
  return ShredDeriveJSON().encode(f.path(), max_lines);
}

TEST(RoundTrip, MixedFileWholeAndChunked) {
  auto r = encode_text(kMixed);
  EXPECT_EQ(r.original, kMixed);
  EXPECT_EQ(ShredDeriveJSON().decode(r.streams), kMixed);
  EXPECT_EQ(r.stats["lines"], 13);
  EXPECT_EQ(r.stats["structured"], 6);

  // Chunks as the stream compressor cuts them: every chunk decodes alone.
  for (std::size_t chunk : {1u, 2u, 5u})
    qel::testing::expect_lines_roundtrip(make_json, "mixed", kMixed, chunk);
}

TEST(RoundTrip, LineLimits) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> max_lines;
    std::string covered;
    std::int64_t lines;
  } cases[] = {
      {"", std::nullopt, "", 1},
      {"\n", std::nullopt, "\n", 1},
      {"a\nb\nc\n", 2, "a\nb\n", 2},
      {"a\nb\nc", 2, "a\nb", 2},
      {"a\nb\nc\n", 0, "\n", 0},
      {"a\nb\nc", 0, "", 0},
      {"a\nb\nc\n", 99, "a\nb\nc\n", 3},
      {"a\nb\nc\n", -1, "a\nb\n", 2},
      {"a\nb\nc", -5, "", 0},
      {"{\"a\":1}\r\n{\"a\":2}\r\n", std::nullopt, "{\"a\":1}\r\n{\"a\":2}\r\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::hex(c.text) + " / " + (c.max_lines ? std::to_string(*c.max_lines) : "all"));
    auto r = encode_text(c.text, c.max_lines);
    EXPECT_EQ(r.original, c.covered);
    EXPECT_EQ(r.stats["lines"], c.lines);
    EXPECT_EQ(ShredDeriveJSON().decode(r.streams), c.covered);
  }
}

TEST(RoundTrip, NestingLimit) {
  auto nested = [](std::size_t depth, const char* tail) {
    return "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + tail;
  };
  // Deepest accepted line: root object plus MAX_LINE_DEPTH - 1 arrays.
  std::vector<std::string> ok = {nested(MAX_LINE_DEPTH - 1, "}")};
  auto r = testing::encode_lines(ok);
  EXPECT_EQ(r.stats["structured"], 1);
  EXPECT_EQ(ShredDeriveJSON().decode(r.streams), joined(ok, true));

  // One level more ends the encode with an error naming the line, even when
  // the line is not compact; a syntax error met first keeps it verbatim.
  for (const char* tail : {"}", "} "}) {
    try {
      testing::encode_lines({"{}", nested(200000, tail)});
      ADD_FAILURE() << "no error";
    } catch (const QELError& e) {
      EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos) << e.what();
    }
  }
  std::string early_error = "{\"a\":x" + std::string(200000, '[');
  EXPECT_EQ(testing::encode_lines({early_error}).stats["verbatim"], 1);
}

TEST(RoundTrip, FloatsReadBackExactly) {
  // Values whose shortest form sits at the edges of the plain range, and
  // subnormals, all written the way Python's repr writes them.
  std::vector<std::string> lines = {
      R"({"v":[0.0001,1e-05,123456789012345.0,1234567890123456.0,1e+16,9999999999999998.0]})",
      R"({"v":[5e-324,2.2250738585072014e-308,1.7976931348623157e+308,0.1,0.30000000000000004]})",
  };
  auto r = testing::encode_lines(lines);
  EXPECT_EQ(r.stats["structured"], 2);
  EXPECT_EQ(ShredDeriveJSON().decode(r.streams), joined(lines, true));
}

// Python's json.dumps with separators (",", ":") and ensure_ascii=False is the
// compact form: every line it writes must be shredded.
TEST(RoundTrip, PythonCompactLinesAreAllShredded) {
  // python3 is installed by scripts/bootstrap: its absence is a failure.
  TempFile script(".py"), out(".ndjson");
  write_file_atomic(script.path(), R"PY(
import json, random, sys
rnd = random.Random(7)
def text():
    alphabet = ['a', 'Z', '"', '\\', '/', '\n', '\t', '\x00', '\x1f', '\x7f', '\xe9', '\u20ac', '\U0001F600', ' ', '{']
    return ''.join(rnd.choice(alphabet) for _ in range(rnd.randint(0, 8)))
def number():
    k = rnd.randint(0, 6)
    if k == 0: return rnd.randint(-10**30, 10**30)
    if k == 1: return rnd.randint(-1000, 1000)
    if k == 2: return rnd.uniform(-1e6, 1e6)
    if k == 3: return rnd.choice([0.0, -0.0, 1e16, 1e-5, 1e-4, 1e15, float('nan'), float('inf'), -float('inf'), 5e-324])
    if k == 4: return rnd.random() * 10 ** rnd.randint(-320, 308)
    if k == 5: return float(rnd.randint(-10**17, 10**17))
    return rnd.choice([True, False, None])
def value(d):
    k = rnd.randint(0, 5 if d < 4 else 2)
    if k <= 1: return text()
    if k == 2: return number()
    if k == 3: return [value(d + 1) for _ in range(rnd.randint(0, 3))]
    return {text(): value(d + 1) for _ in range(rnd.randint(0, 4))}
with open(sys.argv[1], 'w', encoding='utf-8', newline='\n') as f:
    for _ in range(3000):
        obj = {text(): value(0) for _ in range(rnd.randint(0, 5))}
        f.write(json.dumps(obj, separators=(',', ':'), ensure_ascii=False) + '\n')
)PY");
  const auto python = testing_support::run_program({"/usr/bin/env", "python3", script.path(), out.path()});
  ASSERT_EQ(python.status, 0) << "python3 could not write the lines: " << python.err;
  auto r = ShredDeriveJSON().encode(out.path());
  EXPECT_EQ(r.stats["lines"], 3000);
  EXPECT_EQ(r.stats["verbatim"], 0);
  EXPECT_EQ(ShredDeriveJSON().decode(r.streams), r.original);
}

// The inputs every codec must reproduce, whole-file and chunk by chunk; and
// damaged streams of the mixed file are decoded or refused as an invalid
// container.
TEST(RoundTrip, SharedTrickyInputsAndDamagedStreams) {
  for (const auto& [name, bytes] : qel::testing::tricky_inputs()) {
    qel::testing::expect_file_roundtrip(make_json, name, bytes);
    for (std::size_t chunk : {1, 3, 1000}) qel::testing::expect_lines_roundtrip(make_json, name, bytes, chunk);
  }
  qel::testing::expect_hostile_streams_refused(make_json, encode_text(kMixed).streams);
}

}  // namespace
}  // namespace qel::ndjson
