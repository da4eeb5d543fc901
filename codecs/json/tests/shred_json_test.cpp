// The older shredder: its seven streams byte for byte, strict UTF-8 on both
// sides, numbering that carries on across calls, and no derived tokens.
#include <gtest/gtest.h>

#include "codecs/json/shred_json.h"
#include "codecs/json/tests/ndjson_test_util.h"
#include "common/errors.h"
#include "common/file_io.h"

namespace qel {
namespace {
using ndjson::testing::hex;
using ndjson::testing::unhex;

// Writes the text to a temporary ".ndjson" file because encode reads from a path, and passes the
// caller's codec by reference so that any numbering it holds carries into the next call. An empty
// max_lines puts no limit on lines, as the "" and "\n" cases in LineLimitsAndEmptyFiles show.
EncodeResult encode_text(ShredJSON& codec, const std::string& text, std::optional<std::int64_t> max_lines = {}) {
  TempFile f(".ndjson");
  write_file_atomic(f.path(), text);
  return codec.encode(f.path(), max_lines);
}

// Fixes the stream order and every stream's bytes for one line. The array items under "c" share
// one column, so "values" holds two chunks, "1" (length 1) and "true\nnull" (length 9), joined by
// a NUL: 1 + 1 + 9 = 11 bytes, which matches value_index 02 01 09.
TEST(ShredJSON, WorkedExample) {
  ShredJSON codec;
  auto r = encode_text(codec, "{\"a\":1,\"b\":{\"c\":[true,null]}}\n");
  std::vector<std::string> names;
  for (const auto& [name, bytes] : r.streams) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"meta", "flags", "tape", "keyvocab", "value_index", "values", "verbatim"}));
  EXPECT_EQ(hex(*r.streams.find("meta")), "01 01");
  EXPECT_EQ(hex(*r.streams.find("flags")), "01");
  EXPECT_EQ(hex(*r.streams.find("tape")), "01 02 00 00 00 01 01 01 02 02 02 00 01 00 01");
  EXPECT_EQ(*r.streams.find("keyvocab"), "\"a\"\n\"b\"\n\"c\"");
  EXPECT_EQ(hex(*r.streams.find("value_index")), "02 01 09");
  // The explicit length 11 keeps the embedded NUL, where a plain C string would end.
  EXPECT_EQ(*r.streams.find("values"), std::string("1\0true\nnull", 11));
  EXPECT_EQ(*r.streams.find("verbatim"), "");
  EXPECT_EQ(r.stats.dump(), R"({"lines":1,"structured":1,"verbatim":0,"columns":2,"keys":3})");
  // A fresh codec decodes, so the streams alone must carry everything needed to rebuild the text.
  EXPECT_EQ(ShredJSON().decode(r.streams), r.original);
}

// Only leaves that are stored get a column: the empty array adds none, [1] adds one, and
// display_login is stored beside login rather than derived. That makes 3 columns.
TEST(ShredJSON, ColumnsOnlyForStoredLeavesAndNoRules) {
  ShredJSON codec;
  auto r = encode_text(codec, "{\"x\":[]}\n{\"x\":[1]}\n{\"actor\":{\"login\":\"a\",\"display_login\":\"a\"}}\n");
  EXPECT_EQ(hex(*r.streams.find("tape")),
            "01 01 00 02 00 01 01 00 02 01 00 00 01 01 01 01 02 02 00 01 03 00 02");
  EXPECT_EQ(r.stats["columns"], 3);
}

TEST(ShredJSON, Utf8Text) {
  ShredJSON codec;
  std::string text = "{\"caf\xc3\xa9\":\"\xe2\x82\xac\"}\n{\"a\":\"\\u00e9\"}\r\n{\"a\": 1}\n[1]\n{\"a\":1e5}";
  auto r = encode_text(codec, text);
  EXPECT_EQ(r.stats["structured"], 1);
  EXPECT_EQ(*r.streams.find("keyvocab"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(ShredJSON().decode(r.streams), text);

  ShredJSON strict;
  // Invalid UTF-8 in the input raises TextDecodingError rather than being passed through.
  EXPECT_THROW(encode_text(strict, "{\"a\":1}\n\xff\n"), TextDecodingError);
}

// In every case the second meta byte is 01 exactly when the covered text ends in a line feed. The
// first byte equals max_lines whenever a limit is given. A limit of 0 on "a\nb\nc\n" still covers
// a lone "\n".
TEST(ShredJSON, LineLimitsAndEmptyFiles) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> max_lines;
    std::string meta, covered;
  } cases[] = {
      {"", {}, "01 00", ""},
      {"\n", {}, "01 01", "\n"},
      {"a\nb\nc\n", 2, "02 01", "a\nb\n"},
      {"a\nb\nc\n", 0, "00 01", "\n"},
      {"a\nb\nc", 0, "00 00", ""},
      {"a\nb\nc", 2, "02 00", "a\nb"},
  };
  for (const auto& c : cases) {
    // A new codec for each case, because numbering persists across calls on one codec.
    ShredJSON codec;
    auto r = encode_text(codec, c.text, c.max_lines);
    EXPECT_EQ(hex(*r.streams.find("meta")), c.meta);
    // original is only the part the limit covers, not the whole file.
    EXPECT_EQ(r.original, c.covered);
    EXPECT_EQ(ShredJSON().decode(r.streams), c.covered);
  }
}

// The second call counts cumulatively, giving 2 keys and 2 columns, and its tape uses id 1 rather
// than restarting at 0.
TEST(ShredJSON, StateCarriesAcrossCalls) {
  ShredJSON codec;
  encode_text(codec, "{\"first\":1}\n");
  auto second = encode_text(codec, "{\"second\":2}\n");
  EXPECT_EQ(second.stats["keys"], 2);
  EXPECT_EQ(second.stats["columns"], 2);
  EXPECT_EQ(hex(*second.streams.find("tape")), "01 01 01 00 01");
}

TEST(ShredJSON, DecoderDialect) {
  // Builds a single-line map. value_index is a count of 1 followed by the length of "values" as a
  // single raw byte, so this helper only fits short values.
  auto streams = [](std::string tape, std::string keyvocab, std::string values, std::string verbatim) {
    StreamMap m;
    m.set("meta", unhex("01 00"));
    m.set("flags", unhex("01"));
    m.set("tape", std::move(tape));
    m.set("keyvocab", std::move(keyvocab));
    m.set("value_index", values.empty() ? unhex("00") : unhex("01") + static_cast<char>(values.size()));
    m.set("values", std::move(values));
    m.set("verbatim", std::move(verbatim));
    return m;
  };
  EXPECT_EQ(ShredJSON().decode(streams(unhex("03 00"), "", "", "")), "[]");  // 3 is an array here
  // The newer codec refuses this same quoted leaf (see TapeDecoder.DamagedStreams).
  EXPECT_EQ(ShredJSON().decode(streams(unhex("02 01 00 00"), "", "\"ab", "")), "[\"ab]");  // no content check
  // Invalid UTF-8 is refused in keyvocab, in verbatim (a two-byte lead with no follower) and in
  // values (a three-byte sequence cut short).
  EXPECT_THROW(ShredJSON().decode(streams(unhex("01 00"), "\xff", "", "")), TextDecodingError);
  EXPECT_THROW(ShredJSON().decode(streams(unhex("01 00"), "", "", "\xc3")), TextDecodingError);
  EXPECT_THROW(ShredJSON().decode(streams(unhex("02 01 00 00"), "", "\xe2\x82", "")), TextDecodingError);
}

}  // namespace
}  // namespace qel
