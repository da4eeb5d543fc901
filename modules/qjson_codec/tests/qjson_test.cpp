// qjson: exact round trips of NDJSON (whole-file and streaming), field
// names from the small streams alone, and queries over JSON value cells.
#include "modules/qjson_codec/queryable_json.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/file_io.h"
#include "tests/support/codec_cases.h"

namespace qel {
namespace {

// Closes the writer before returning, so every test below encodes only after the whole fixture has
// been written.
void write_temp(TempFile& f, const std::string& bytes) {
  auto w = f.writer();
  w.write(bytes);
  w.close();
}

// Each fixture is encoded whole-file under the "auto" and "zstd" back-ends and once by streaming.
// Every result must decode to the input bytes. Decoding always uses a codec made with no
// arguments, so the streams alone must carry what the read side needs.
TEST(QjsonRoundTrip, EveryFixtureDecodesToItsBytes) {
  const std::pair<const char*, std::string> fixtures[] = {
      {"empty", ""},
      {"plain", "{\"a\":1,\"b\":\"x\"}\n{\"a\":2,\"b\":\"y\"}\n"},
      {"mixed key orders", "{\"a\":1,\"b\":2}\n{\"b\":3,\"a\":4}\n{\"a\":5}\n"},
      {"nested and blanks", "{\"a\":{\"x\":1},\"b\":2}\n{\"a\": 1, \"b\": 2}\n{\"a\":[1],\"b\":2}\n"},
      {"non-object lines", "[1,2]\n\"s\"\n\n{}\n{\"a\":null}\nnot json\n{\"a\":true}\n"},
      {"escapes", "{\"k\\u00e9\":\"\\u00e9\\ud83d\\ude00\\n\\\"\"}\n{\"k\\u00e9\":\"\\ud800\"}\n"},
      {"invalid utf-8", std::string("{\"a\":\"\xff\xfe\"}\n{\"a\":\"\xc3\"}")},
      {"crlf", "{\"a\":1}\r\n{\"a\":2}\r\n{\"a\":3}\n"},
      {"no final newline", "{\"a\":1}\n{\"a\":2}"},
      {"numbers", "{\"n\":-0.5e+3}\n{\"n\":0}\n{\"n\":01}\n{\"n\":1.}\n"},
  };
  for (const auto& [name, bytes] : fixtures) {
    TempFile f(".ndjson");
    write_temp(f, bytes);
    for (std::string backend : {"auto", "zstd"}) {
      // A row group of two puts the three-line and seven-line fixtures into several groups, so
      // group boundaries are crossed.
      QueryableJSON enc(2);
      enc.set_block_backend(backend);
      EncodeResult r = enc.encode(f.path());
      EXPECT_EQ(r.original, bytes) << name;
      EXPECT_EQ(QueryableJSON().decode(r.streams), bytes) << name;
    }
    // The streaming result leaves `original` empty, so only its decoding is compared.
    EncodeResult s = QueryableJSON().encode_streaming(f.path(), 2);
    EXPECT_EQ(QueryableJSON().decode(s.streams), bytes) << name << " (streaming)";
  }
}

struct Encoded {
  EncodeResult r;
  QueryableJSON codec;
};

// With the default row group of two, kEvents's five lines fall into groups holding ids 1–2, 3–4
// and 5.
Encoded encode_lines(const std::string& text, std::int64_t rg = 2) {
  TempFile f(".ndjson");
  write_temp(f, text);
  return {QueryableJSON(rg).encode(f.path()), QueryableJSON()};
}

// The first line fixes the template id, user, score, ok, note; the third line has two of those
// keys in another order.
const char* kEvents =
    "{\"id\":1,\"user\":\"ann\",\"score\":1.5,\"ok\":true,\"note\":null}\n"
    "{\"id\":2,\"user\":\"b\\u00e9a\",\"score\":2,\"ok\":false,\"note\":\"x\"}\n"
    "{\"user\":\"tail\",\"id\":3}\n"
    "{\"id\":4,\"user\":\"cid\",\"score\":-3,\"ok\":true,\"note\":\"y\"}\n"
    "{\"id\":5,\"user\":\"dan\",\"score\":9e1,\"ok\":true,\"note\":null}\n";

TEST(QjsonFields, NamesComeFromTheSmallStreamsAlone) {
  Encoded e = encode_lines(kEvents);
  StreamMap small = e.r.streams;
  // Emptying "blocks" shows that field_names and _parse_meta need only "meta" and "fields".
  small.set("blocks", "");
  EXPECT_EQ(e.codec.field_names(small), (std::vector<std::string>{"id", "user", "score", "ok", "note"}));
  QueryMeta m = e.codec._parse_meta(*small.find("meta"));
  EXPECT_EQ(m.nlines, 5u);
  EXPECT_EQ(m.n_struct, 5u);  // the line with two fields in another order is a row too
  // Types follow the values: ids 1 to 5 are all integers; scores 1.5, 2, -3 and 9e1 make a decimal
  // column; true/false and the notes stay text.
  EXPECT_EQ(m.coltypes, (std::vector<int>{T_INT, T_TEXT, T_DEC, T_TEXT, T_TEXT}));
  std::vector<std::string> order;
  for (const auto& [name, bytes] : e.r.streams) order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"meta", "index", "fields", "layouts", "blocks"}));
}

TEST(QjsonQuery, CellsAreUnescapedAndNullIsAbsent) {
  Encoded e = encode_lines(kEvents);
  using J = QueryValue;
  QueryResult all = e.codec.query(e.r.streams);
  ASSERT_EQ(all.rows.size(), 5u);
  EXPECT_EQ(all.rows[1][1], std::optional<std::string>("b\xc3\xa9" "a"));
  EXPECT_EQ(all.rows[0][3], std::optional<std::string>("true"));
  EXPECT_FALSE(all.rows[0][4].has_value());
  EXPECT_EQ(all.rows[2], (Row{"3", "tail", std::nullopt, std::nullopt, std::nullopt}));  // fields it lacks are absent
  // Numbers keep their written form: 9e1 is not rewritten as 90.
  EXPECT_EQ(all.rows[4][2], std::optional<std::string>("9e1"));

  // The range is inclusive and numeric. Scores 1.5, 2 and 9e1 (as 90) match and -3 does not. The
  // third line has no score, so ids 1, 2 and 5 remain.
  QueryResult q = e.codec.query(e.r.streams, {{J("score"), J::array({1.5, 90})}}, std::vector<J>{J("id")});
  ASSERT_EQ(q.rows.size(), 3u);
  EXPECT_EQ(*q.rows[2][0], "5");
  // Equality compares the unescaped text, and a select may name a column by its index, here 0 for
  // id.
  QueryResult eq = e.codec.query(e.r.streams, {{J("user"), J::array({"=", "b\xc3\xa9" "a"})}},
                                 std::vector<J>{J(0)});
  ASSERT_EQ(eq.rows.size(), 1u);
  EXPECT_EQ(*eq.rows[0][0], "2");
  QueryResult nulls = e.codec.query(e.r.streams, {{J("note"), J::array({"=", nullptr})}}, std::vector<J>{J(0)});
  EXPECT_EQ(nulls.rows, (std::vector<Row>{{"1"}, {"3"}, {"5"}}));  // null, missing, null
  // A JSON false matches the cell text "false", just as row 0's true was read as "true".
  QueryResult flag = e.codec.query(e.r.streams, {{J("ok"), J::array({"=", false})}}, std::vector<J>{J(0)});
  ASSERT_EQ(flag.rows.size(), 1u);
  EXPECT_EQ(*flag.rows[0][0], "2");
  // Zones skip the first group for ids above 3.
  QueryResult late = e.codec.query(e.r.streams, {{J("id"), J::array({4, nullptr})}});
  // A null upper bound leaves the range open. Only the group of ids 1–2 lies wholly below 4, so
  // one group is skipped and ids 4 and 5 are returned.
  EXPECT_EQ(late.stats["groups_skipped"], 1);
  EXPECT_EQ(late.rows.size(), 2u);
  // A field name outside the template is a KeyLookup, not an empty result.
  EXPECT_THROW(e.codec.query(e.r.streams, {{J("missing"), J::array({1, 2})}}), KeyLookup);
}

TEST(QjsonQuery, EmptyObjectsAndOnlyTailLinesGiveNoColumns) {
  // "{}" has no key, so it cannot set the template, and "[1]" is not an object; both lines stay in
  // the tail.
  Encoded e = encode_lines("{}\n[1]\n");
  QueryMeta m = e.codec._parse_meta(*e.r.streams.find("meta"));
  EXPECT_EQ(m.ncols, 0u);
  EXPECT_EQ(m.n_struct, 0u);
  EXPECT_TRUE(e.codec.query(e.r.streams).rows.empty());
  EXPECT_TRUE(e.codec.field_names(e.r.streams).empty());
}

// The inputs every codec must reproduce, whole-file and streaming; and
// damaged streams of real events are decoded or refused as an invalid
// container.
TEST(QjsonRoundTrip, SharedTrickyInputsAndDamagedStreams) {
  const testing::CodecFactory make = [] { return CodecPtr(std::make_unique<QueryableJSON>(3)); };
  for (const auto& [name, bytes] : testing::tricky_inputs()) {
    testing::expect_file_roundtrip(make, name, bytes);
    TempFile f(".ndjson");
    write_temp(f, bytes);
    EXPECT_EQ(make()->decode(QueryableJSON().encode_streaming(f.path(), 3).streams), bytes) << name << " (streaming)";
  }
  // The hostile variants are built from a real encoding of kEvents, so the damage falls on streams
  // that hold cells.
  testing::expect_hostile_streams_refused(make, encode_lines(kEvents).r.streams);
}

}  // namespace
}  // namespace qel
