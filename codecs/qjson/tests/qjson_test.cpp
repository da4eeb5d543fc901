// qjson: exact round trips of NDJSON (whole-file and streaming), field
// names from the small streams alone, and queries over JSON value cells.
#include "codecs/qjson/queryable_json.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/file_io.h"
#include "codecs/qjson/json_layouts.h"
#include "tests/support/codec_cases.h"

namespace qel {
namespace {

void write_temp(TempFile& f, const std::string& bytes) {
  auto w = f.writer();
  w.write(bytes);
  w.close();
}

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
      {"spaces, tabs and carriage returns", " {\t\"a\" : 1 ,  \"b\":\"x\" } \r\n{\"b\": 2, \"a\": [1, {\"c\": null}]}\r\n"},
      {"spaced, lf table", "{\"a\": 1}\n{\"a\": 2 }\r\n{ }\n{}\n"},
      {"a field named twice", "{\"a\":1,\"a\":2}\n{\"a\":3}\n{\"b\":1,\"a\":1,\"b\":2}\n"},
      {"one field, two spellings", "{\"\\u0061\":1,\"b\":2}\n{\"a\":3}\n{\"b\":4,\"\\u0061\":5}\n"},
      {"nested values", "{\"a\":{\"b\":[1,[2,{\"c\":[]}]]},\"d\":[ ]}\n{\"a\":[1,2\n{\"a\":{}}\n"},
  };
  for (const auto& [name, bytes] : fixtures) {
    TempFile f(".ndjson");
    write_temp(f, bytes);
    for (std::string backend : {"auto", "zstd"}) {
      QueryableJSON enc(2);
      enc.set_block_backend(backend);
      EncodeResult r = enc.encode(f.path());
      EXPECT_EQ(r.original, bytes) << name;
      EXPECT_EQ(QueryableJSON().decode(r.streams), bytes) << name;
    }
    EncodeResult s = QueryableJSON().encode_streaming(f.path(), 2);
    EXPECT_EQ(QueryableJSON().decode(s.streams), bytes) << name << " (streaming)";
    // Both passes read the same file the same way, whole or streamed.
    EncodeResult whole = QueryableJSON(2).encode(f.path());
    for (const auto& [stream, payload] : whole.streams) EXPECT_EQ(*s.streams.find(stream), payload) << name << " " << stream;
  }
}

struct Encoded {
  EncodeResult r;
  QueryableJSON codec;
};

Encoded encode_lines(const std::string& text, std::int64_t rg = 2) {
  TempFile f(".ndjson");
  write_temp(f, text);
  return {QueryableJSON(rg).encode(f.path()), QueryableJSON()};
}

const char* kEvents =
    "{\"id\":1,\"user\":\"ann\",\"score\":1.5,\"ok\":true,\"note\":null}\n"
    "{\"id\":2,\"user\":\"b\\u00e9a\",\"score\":2,\"ok\":false,\"note\":\"x\"}\n"
    "{\"user\":\"tail\",\"id\":3}\n"
    "{\"id\":4,\"user\":\"cid\",\"score\":-3,\"ok\":true,\"note\":\"y\"}\n"
    "{\"id\":5,\"user\":\"dan\",\"score\":9e1,\"ok\":true,\"note\":null}\n";

TEST(QjsonFields, NamesComeFromTheSmallStreamsAlone) {
  Encoded e = encode_lines(kEvents);
  StreamMap small = e.r.streams;
  small.set("blocks", "");
  EXPECT_EQ(e.codec.field_names(small), (std::vector<std::string>{"id", "user", "score", "ok", "note"}));
  QueryMeta m = e.codec._parse_meta(*small.find("meta"));
  EXPECT_EQ(m.nlines, 5u);
  EXPECT_EQ(m.n_struct, 5u);  // the line with two fields in another order is a row too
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
  EXPECT_EQ(all.rows[4][2], std::optional<std::string>("9e1"));

  QueryResult q = e.codec.query(e.r.streams, {{J("score"), J::array({1.5, 90})}}, std::vector<J>{J("id")});
  ASSERT_EQ(q.rows.size(), 3u);
  EXPECT_EQ(*q.rows[2][0], "5");
  QueryResult eq = e.codec.query(e.r.streams, {{J("user"), J::array({"=", "b\xc3\xa9" "a"})}},
                                 std::vector<J>{J(0)});
  ASSERT_EQ(eq.rows.size(), 1u);
  EXPECT_EQ(*eq.rows[0][0], "2");
  QueryResult nulls = e.codec.query(e.r.streams, {{J("note"), J::array({"=", nullptr})}}, std::vector<J>{J(0)});
  EXPECT_EQ(nulls.rows, (std::vector<Row>{{"1"}, {"3"}, {"5"}}));  // null, missing, null
  QueryResult flag = e.codec.query(e.r.streams, {{J("ok"), J::array({"=", false})}}, std::vector<J>{J(0)});
  ASSERT_EQ(flag.rows.size(), 1u);
  EXPECT_EQ(*flag.rows[0][0], "2");
  // Zones skip the first group for ids above 3.
  QueryResult late = e.codec.query(e.r.streams, {{J("id"), J::array({4, nullptr})}});
  EXPECT_EQ(late.stats["groups_skipped"], 1);
  EXPECT_EQ(late.rows.size(), 2u);
  EXPECT_THROW(e.codec.query(e.r.streams, {{J("missing"), J::array({1, 2})}}), KeyLookup);
}

TEST(QjsonQuery, EmptyObjectsAndOnlyTailLinesGiveNoColumns) {
  Encoded e = encode_lines("{}\n[1]\n");
  QueryMeta m = e.codec._parse_meta(*e.r.streams.find("meta"));
  EXPECT_EQ(m.ncols, 0u);
  EXPECT_EQ(m.n_struct, 0u);
  EXPECT_TRUE(e.codec.query(e.r.streams).rows.empty());
  EXPECT_TRUE(e.codec.field_names(e.r.streams).empty());
}

// Past a dictionary limit a line stays in the tail, whole, and a query still
// parses and answers it, in its place among the structured rows.
TEST(QjsonLimits, LinesPastALimitStayInTheTailAndStillAnswer) {
  using J = QueryValue;
  {
    // Each line a layout of its own (white space in six places, eight ways
    // each): the first MAX_JSON_LAYOUTS become rows, the rest tail rows.
    static const char* ws[] = {"", " ", "\t", "  ", " \t", "\t ", "   ", "\t\t"};
    std::string text;
    const std::size_t lines = MAX_JSON_LAYOUTS + 100;
    for (std::size_t i = 0; i < lines; ++i) {
      std::size_t k = i;
      std::string w[6];
      for (auto& x : w) x = ws[k % 8], k /= 8;
      text += w[0] + "{" + w[1] + "\"id\"" + w[2] + ":" + w[3] + std::to_string(i) + w[4] + "}" + w[5] + "\n";
    }
    Encoded e = encode_lines(text, 4096);
    QueryMeta m = e.codec._parse_meta(*e.r.streams.find("meta"));
    EXPECT_EQ(m.n_struct, MAX_JSON_LAYOUTS);
    EXPECT_EQ(m.tail_rows, std::optional<std::uint64_t>(100));
    EXPECT_EQ(e.codec.decode(e.r.streams), text);
    QueryResult q = e.codec.query(e.r.streams, {{J("id"), J::array({lines - 150, nullptr})}});
    ASSERT_EQ(q.rows.size(), 150u);
    for (std::size_t r = 0; r < q.rows.size(); ++r) EXPECT_EQ(*q.rows[r][0], std::to_string(lines - 150 + r));
    EXPECT_EQ(q.stats["tail_scanned"], 100);
  }
  {
    // A line naming more fields than there may be columns: the fields past
    // the limit have none, and the row is answered from the tail.
    std::string wide = "{\"id\":7";
    for (std::size_t c = 0; c < MAX_JSON_COLUMNS; ++c) wide += ",\"f" + std::to_string(c) + "\":" + std::to_string(c);
    wide += "}";
    const std::string text = "{\"id\":1,\"f0\":5}\n" + wide + "\n{\"f0\":6,\"id\":9}\n";
    Encoded e = encode_lines(text);
    EXPECT_EQ(e.codec.field_names(e.r.streams).size(), MAX_JSON_COLUMNS);
    EXPECT_EQ(e.codec.decode(e.r.streams), text);
    QueryResult q = e.codec.query(e.r.streams, {{J("f0"), J::array({0, 10})}}, std::vector<J>{J("id")});
    EXPECT_EQ(q.rows, (std::vector<Row>{{"1"}, {"7"}, {"9"}}));
  }
}

// Tail rows join the answer in input order whatever the group holding the
// structured rows around them, and with a row sink as with a list.
TEST(QjsonQuery, TailRowsComeInInputOrder) {
  using J = QueryValue;
  const std::string text =
      "{\"v\":1,\"v\":1}\n{\"v\":2}\n{\"v\":3}\n{\"v\":4,\"v\":4}\n{\"v\":5}\nx\n{\"v\":6,\"v\":6}\n{\"v\":7}\n"
      "{\"v\":8,\"v\":8}\n";
  Encoded e = encode_lines(text, 2);
  std::vector<Row> all;
  for (int v = 1; v <= 8; ++v) all.push_back({std::to_string(v)});
  EXPECT_EQ(e.codec.query(e.r.streams).rows, all);
  // Zones skip the group of 2 and 3; the tail row 4 still comes before 5.
  QueryResult q = e.codec.query(e.r.streams, {{J("v"), J::array({4, 8})}});
  EXPECT_EQ(q.rows, (std::vector<Row>(all.begin() + 3, all.end())));
  EXPECT_EQ(q.stats["groups_skipped"], 1);
  EXPECT_EQ(q.stats["matched"], 5);
  std::vector<Row> streamed;
  e.codec.query(e.r.streams, {{J("v"), J::array({4, 8})}}, std::nullopt, {}, [&](Row&& r) { streamed.push_back(r); });
  EXPECT_EQ(streamed, q.rows);

  // Through a block reader, a query that zones rule out everywhere reads
  // the tail alone, each of its bytes once.
  const std::string& blocks = *e.r.streams.find("blocks");
  const QueryMeta m = e.codec._parse_meta(*e.r.streams.find("meta"));
  std::uint64_t asked = 0;
  ReadBlock read = [&](std::uint64_t off, std::uint64_t clen) {
    asked += clen;
    return blocks.substr(static_cast<std::size_t>(off), static_cast<std::size_t>(clen));
  };
  StreamMap small = e.r.streams;
  small.set("blocks", "");
  QueryResult far = e.codec.query(small, {{J("v"), J::array({100, 200})}}, std::nullopt, read);
  EXPECT_TRUE(far.rows.empty());
  EXPECT_EQ(asked, m.tail_len);
  EXPECT_EQ(far.stats["bytes_read"], m.tail_len);
  EXPECT_EQ(far.stats["tail_scanned"], 5);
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
  testing::expect_hostile_streams_refused(make, encode_lines(kEvents).r.streams);
}

}  // namespace
}  // namespace qel
