// qcolumnar: exact round trips over awkward tables (whole-file and
// streaming), header detection, and queries with and without a block reader.
#include "codecs/qcolumnar/queryable_columnar.h"

#include <gtest/gtest.h>

#include <map>

#include "codecs/queryable/delimited_column_names.h"
#include "common/errors.h"
#include "common/file_io.h"
#include "tests/support/codec_cases.h"

namespace qel {
namespace {

std::string write_temp(TempFile& f, const std::string& bytes) {
  auto w = f.writer();
  w.write(bytes);
  w.close();
  return f.path();
}

struct Fixture {
  const char* name;
  std::string bytes;
  std::string delim;
  bool quoted;
};

std::vector<Fixture> fixtures() {
  return {
      {"empty", "", ",", false},
      {"one newline", "\n", ",", false},
      {"header and ints", "id,name\n1,a\n2,b\n3,c\n", ",", false},
      {"no final newline", "1,a\n2,b", ",", false},
      {"crlf", "id,v\r\n1,2\r\n3,4\r\n", ",", false},
      {"crlf no final newline", "a,b\r\n1,2\r\n3,4\r", ",", false},
      {"mixed line ends", "a,b\r\n1,2\n3,4\r\n5\n", ",", false},
      {"lf file with a cr", "a,b\n1,2\r\n", ",", false},
      {"ragged", "a,b,c\n1,2\n3,4,5,6\n\n7,8,9\n", ",", false},
      {"nul and high bytes", std::string("a,\xff\xfe\n\0,\xe9t\xe9\n", 12), ",", false},
      {"semicolon", "x;y\n1.5;2\n-3e2;nan\n", ";", false},
      {"tab", "x\ty\n1\t2\n", "\t", false},
      {"one column", "v\n1\n2\n\n3\n", ",", false},
      {"quoted, quote handling off", "a,b\r\n\"x,y\",1\r\n\"line\nbreak\",2\r\n", ",", false},
      {"quoted, quote handling on", "a,b\r\n\"x,y\",1\r\n\"q\"\"t\",2\r\n\"line\nbreak\",3\r\n\"\",4\r\n", ",", true},
      {"bad quotes, quote handling on", "a,b\n\"x\"y,1\nz\"w,2\n\"open,3\n", ",", true},
      {"many groups", [] {
         std::string s = "k,v\n";
         for (int i = 0; i < 50; ++i) s += std::to_string(i) + ",t" + std::to_string(i % 7) + "\n";
         return s;
       }(), ",", false},
  };
}

TEST(QcolumnarRoundTrip, EveryFixtureDecodesToItsBytes) {
  for (const auto& fx : fixtures()) {
    for (std::string backend : {"auto", "zstd"}) {
      TempFile f(".csv");
      write_temp(f, fx.bytes);
      QueryableColumnar enc(fx.delim, 4, /*bloom=*/true, fx.quoted);
      enc.set_block_backend(backend);
      EncodeResult r = enc.encode(f.path());
      EXPECT_EQ(r.original, fx.bytes) << fx.name;
      QueryableColumnar dec(fx.delim);
      EXPECT_EQ(dec.decode(r.streams), fx.bytes) << fx.name << " / " << backend;
      ASSERT_EQ(r.streams.entries().back().first, "blocks");
    }
    TempFile f(".csv");
    write_temp(f, fx.bytes);
    QueryableColumnar enc(fx.delim, 3);
    EncodeResult s = enc.encode_streaming(f.path(), 3);
    EXPECT_EQ(QueryableColumnar().decode(s.streams), fx.bytes) << fx.name << " (streaming)";
  }
}

TEST(QcolumnarRoundTrip, MaxLinesKeepsTheFirstRecords) {
  TempFile f(".csv");
  write_temp(f, "a,b\n1,2\n3,4\n5,6");
  QueryableColumnar enc;
  EncodeResult r = enc.encode(f.path(), 2);
  EXPECT_EQ(r.original, "a,b\n1,2\n");
  EXPECT_EQ(QueryableColumnar().decode(r.streams), "a,b\n1,2\n");

  // A negative limit leaves out the last records, a quoted record spanning
  // lines counting as one; a byte order mark is no record.
  const struct {
    std::string text;
    std::int64_t limit;
    std::string kept;
  } cases[] = {
      {"a,b\n\"x\ny\",2\n3,4\n", -1, "a,b\n\"x\ny\",2\n"},
      {"a,b\n\"x\ny\",2\n3,4\n", -2, "a,b\n"},
      {"a,b\n\"x\ny\",2\n3,4\n", -3, ""},
      {"\xEF\xBB\xBF" "a,b\n1,2", -1, "\xEF\xBB\xBF" "a,b\n"},
  };
  for (const auto& c : cases) {
    TempFile g(".csv");
    write_temp(g, c.text);
    EncodeResult cut = QueryableColumnar().encode(g.path(), c.limit);
    EXPECT_EQ(cut.original, c.kept) << c.limit;
    EXPECT_EQ(QueryableColumnar().decode(cut.streams), c.kept) << c.limit;
  }
}

TEST(QcolumnarSettings, RefusesBadSettings) {
  EXPECT_THROW(QueryableColumnar(""), InvalidValue);
  EXPECT_THROW(QueryableColumnar(";;"), InvalidValue);
  EXPECT_THROW(QueryableColumnar(",", 0), InvalidValue);
  EXPECT_THROW(QueryableColumnar(",", -5), InvalidValue);
  QueryableColumnar c;
  EXPECT_THROW(c.set_block_backend("xz"), InvalidValue);
  EXPECT_EQ(c.block_backend(), "auto");
}

// A table of 100 rows in groups of 10 (group 0: the header and ids 0..8,
// group g: ids 10g-1 .. 10g+8, group 10: id 99): id 0..99 sorted, price = id / 4,
// name cycling through five words; header row first.
std::string sorted_table() {
  std::string s = "id,price,name\n";
  const char* names[] = {"ant", "bee", "cat", "dog", "eel"};
  for (int i = 0; i < 100; ++i)
    s += std::to_string(i) + "," + std::to_string(i / 4.0).substr(0, 5) + "," + names[i % 5] + "\n";
  return s;
}

struct Encoded {
  EncodeResult r;
  QueryableColumnar codec;
};

Encoded encode_table(const std::string& text, bool bloom = false, std::int64_t rg = 10) {
  TempFile f(".csv");
  write_temp(f, text);
  QueryableColumnar enc(",", rg, bloom);
  return {enc.encode(f.path()), QueryableColumnar()};
}

std::vector<std::string> column(const QueryResult& q, std::size_t k) {
  std::vector<std::string> out;
  for (const auto& row : q.rows) out.push_back(row.at(k).value_or("<null>"));
  return out;
}

TEST(QcolumnarMeta, TypesHeaderAndZones) {
  Encoded e = encode_table(sorted_table());
  QueryMeta m = e.codec._parse_meta(*e.r.streams.find("meta"));
  EXPECT_EQ(m.nlines, 101u);
  EXPECT_EQ(m.n_struct, 101u);
  EXPECT_EQ(m.ncols, 3u);
  EXPECT_EQ(m.nrg, 11u);
  EXPECT_TRUE(m.header);
  EXPECT_EQ(m.coltypes, (std::vector<int>{T_INT, T_DEC, T_TEXT}));
  EXPECT_EQ(*m.delim, ",");
  auto idx = e.codec._parse_index(*e.r.streams.find("index"), m);
  ASSERT_EQ(idx.size(), 33u);
  // Group 0 holds the header and ids 0..8: the header stays out of the zones.
  EXPECT_EQ(std::get<std::int64_t>(idx[0].zmin), 0);
  EXPECT_EQ(std::get<std::int64_t>(idx[0].zmax), 8);
  EXPECT_EQ(std::get<std::string>(idx[2].zmin), "ant");
  const std::string& blocks = *e.r.streams.find("blocks");
  for (const auto& entry : idx) EXPECT_LE(entry.off + entry.clen, blocks.size());
  EXPECT_EQ(_block_decompress(blocks.substr(idx[0].off, idx[0].clen)), "id\n0\n1\n2\n3\n4\n5\n6\n7\n8");
}

// A column is numeric only when every cell is a number in its plain form, so
// a typed reader (DuckDB) gets back what the text says: ids with leading
// zeros, signs or more digits than the integers hold stay text.
TEST(QcolumnarMeta, OnlyPlainNumbersTypeAColumn) {
  struct Case {
    const char* column;
    int type;
  };
  const Case cases[] = {
      {"1\n-2\n0\n", T_INT},
      {"9223372036854775807\n-9223372036854775808\n", T_INT},
      {"01234\n5\n", T_TEXT},                  // zip codes
      {"+4420\n1\n", T_TEXT},                  // phone numbers
      {"007.5\n1\n", T_TEXT},
      {"12345678901234567890123\n1\n", T_TEXT},  // an id past int64, not a double
      {"-0\n1\n", T_DEC},                      // as an integer it would lose its sign
      {"1.5\n2\n", T_DEC},
      {"0.5\n-0.25\n.5\n", T_DEC},
      {"1e3\nnan\n-inf\n", T_DEC},
      {"1\n\n2\n", T_INT},                    // an empty cell holds no value
      {"\n1.5\n\n", T_DEC},
      {"\n\n", T_TEXT},                       // no value at all
      {"1\n 2\n", T_TEXT},
  };
  for (const auto& c : cases) {
    Encoded e = encode_table(c.column);
    QueryMeta m = e.codec._parse_meta(*e.r.streams.find("meta"));
    ASSERT_EQ(m.ncols, 1u) << c.column;
    EXPECT_EQ(m.coltypes[0], c.type) << c.column;
    // Whatever the type, the cells come back as written.
    std::string joined;
    for (const auto& row : e.codec.query(e.r.streams).rows) joined += row.at(0).value_or("<null>") + "\n";
    EXPECT_EQ(joined, c.column);
  }
}

// The column names as every reader reads them.
std::optional<std::vector<std::string>> names_of(const StreamMap& streams) {
  const QueryMeta m = parse_meta(*streams.find("meta"));
  const std::vector<IndexEntry> index = parse_index(*streams.find("index"), m);
  const std::string& blocks = *streams.find("blocks");
  NameReads reads;
  reads.block = [&](std::size_t k) { return blocks.substr(index.at(k).off, index.at(k).clen); };
  reads.tail = [&](std::uint64_t off, std::uint64_t len) { return blocks.substr(m.tail_off + off, len); };
  return delimited_column_names(m, reads);
}

using Names = std::optional<std::vector<std::string>>;

// A first record of text (no cell a number, some cell filled) is the
// header, as CSV readers take it, whatever the columns below hold, also with
// empty cells (an index column's unnamed header); one with a number, or with
// every cell empty, is data and names nothing. A byte order mark the input
// begins with is no part of the table (no name or cell holds it, a quote
// after it opens a field), and the bytes keep it.
TEST(QcolumnarHeader, AFirstRecordOfTextIsTheHeader) {
  using N = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string text;
    bool header;
    std::size_t rows;
    Names names;
  };
  const Case cases[] = {
      {"numbers below", "id,v\n1,2\n3,4\n", true, 2, N{"id", "v"}},
      {"text below", "name,city\nann,oslo\nbob,rome\n", true, 2, N{"name", "city"}},
      {"one column of text", "word\nann\nbob\n", true, 2, N{"word"}},
      {"an empty cell below", "id,v\n,2\n3,4\n", true, 2, N{"id", "v"}},
      {"a header alone", "id,v\n", true, 0, N{"id", "v"}},
      {"an empty header cell", "id,\n1,2\n", true, 1, N{"id", ""}},
      {"an empty header cell over text", "name,\nann,oslo\n", true, 1, N{"name", ""}},
      {"an index column's empty name", ",price,city\n0,10,paris\n1,9,rome\n", true, 2, N{"", "price", "city"}},
      {"an index column's empty name over text", ",city\n0,paris\n1,rome\n", true, 2, N{"", "city"}},
      {"an index column named in quotes", "\"\",price\r\n0,10\r\n", true, 1, N{"", "price"}},
      {"every header cell empty", ",,\n1,2,3\n", false, 2, std::nullopt},
      {"every header cell empty over text", ",\nann,oslo\n", false, 2, std::nullopt},
      {"an empty first line of one column", "\nann\nbob\n", false, 3, std::nullopt},
      {"an empty cell beside a number", ",2020\nann,oslo\n", false, 2, std::nullopt},
      {"a number in it", "7,v\n1,2\n", false, 2, std::nullopt},
      {"a number among text", "x,2024\nann,oslo\n", false, 2, std::nullopt},
      {"a byte order mark", "\xEF\xBB\xBFid,v\n1,2\n", true, 1, N{"id", "v"}},
      {"a byte order mark before a number", "\xEF\xBB\xBF" "7,v\n1,2\n", false, 2, std::nullopt},
      {"a byte order mark before a quoted name", "\xEF\xBB\xBF\"Name, full\",qty\r\npen,3\r\n", true, 1,
       N{"Name, full", "qty"}},
      {"a header in the tail", "\"i\nd\",v\n1,2\n", true, 1, N{"i\nd", "v"}},
  };
  for (const auto& c : cases) {
    Encoded e = encode_table(c.text);
    QueryMeta m = e.codec._parse_meta(*e.r.streams.find("meta"));
    EXPECT_EQ(m.header, c.header) << c.name;
    EXPECT_EQ(e.codec.query(e.r.streams).rows.size(), c.rows) << c.name;
    EXPECT_EQ(names_of(e.r.streams), c.names) << c.name;
    EXPECT_EQ(QueryableColumnar().decode(e.r.streams), c.text) << c.name;
    EXPECT_EQ(m.byte_order_mark, c.text.starts_with("\xEF\xBB\xBF")) << c.name;
    for (const Row& row : e.codec.query(e.r.streams).rows)
      EXPECT_FALSE(row.at(0).value_or("").starts_with("\xEF\xBB\xBF")) << c.name;
  }
  // A first record of data keeps its numbers: the mark is in no cell.
  Encoded numbers = encode_table("\xEF\xBB\xBF" "1,2\r\n3,4\r\n");
  EXPECT_EQ(numbers.codec._parse_meta(*numbers.r.streams.find("meta")).coltypes, (std::vector<int>{T_INT, T_INT}));
  EXPECT_EQ(column(numbers.codec.query(numbers.r.streams, {{QueryValue(0), QueryValue::array({1, 1})}}), 1),
            std::vector<std::string>{"2"});
  // Streaming, and a mark alone.
  for (const std::string text : {"\xEF\xBB\xBF\"a,b\",c\n1,2\n", "\xEF\xBB\xBF"}) {
    TempFile f(".csv");
    const EncodeResult s = QueryableColumnar(",", 4).encode_streaming(write_temp(f, text));
    EXPECT_EQ(QueryableColumnar().decode(s.streams), text);
    EXPECT_TRUE(parse_meta(*s.streams.find("meta")).byte_order_mark);
  }
}

// Containers written before a first record of data could be said to name
// nothing (no header flag, every column text) keep what they answered: the
// first record is a row, and its cells name the columns.
TEST(QcolumnarHeader, EarlierAllTextTablesTakeTheirNamesFromTheFirstRecord) {
  for (const std::string text : {"name,city\nann,oslo\n", "\"na\nme\",city\nann,oslo\n"}) {
    TempFile f(".csv");
    EncodeResult r = QueryableColumnar(",", 2, false, true, TableHeader::None).encode(write_temp(f, text));
    QueryMeta m = parse_meta(*r.streams.find("meta"));
    EXPECT_TRUE(m.unnamed);
    EXPECT_EQ(names_of(r.streams), std::nullopt);
    // The meta such a table had: the flag unknown, version 1 where the tail
    // held no row.
    m.unnamed = false;
    if (!m.first_record_in_tail) m.tail_rows.reset();
    r.streams.set("meta", encode_meta(m));
    const std::string first_name = text[0] == '"' ? "na\nme" : "name";
    EXPECT_EQ(names_of(r.streams), (Names{{first_name, "city"}})) << text;
    QueryableColumnar codec;
    const QueryResult all = codec.query(r.streams, {}, std::vector<QueryValue>{QueryValue("city")});
    EXPECT_EQ(column(all, 0), (std::vector<std::string>{"city", "oslo"})) << text;
  }
}

// A writer that knows its table says what the first record is, and the rule
// is not asked: a header it names is no row, stays out of the column types
// and zones wherever it is kept, and names the columns; a first record it
// calls data is a row, weighs in the types and names nothing.
TEST(QcolumnarHeader, TheWriterSaysWhatTheFirstRecordIs) {
  using Rows = std::vector<std::vector<std::string>>;
  constexpr TableHeader kHeader = TableHeader::FirstRecord;
  constexpr TableHeader kNone = TableHeader::None;
  struct Case {
    const char* name;
    std::string text;
    TableHeader header;
    std::vector<int> types;
    std::optional<std::vector<std::string>> names;
    Rows rows;
  };
  const Case cases[] = {
      {"text below a header", "name,city\r\nann,oslo\r\nbob,rome\r\n", kHeader, {T_TEXT, T_TEXT},
       std::vector<std::string>{"name", "city"}, {{"ann", "oslo"}, {"bob", "rome"}}},
      {"a header of numbers", "100,2.5\r\n1,2\r\n3,4\r\n", kHeader, {T_INT, T_INT},
       std::vector<std::string>{"100", "2.5"}, {{"1", "2"}, {"3", "4"}}},
      {"a header alone", "id,name\r\n", kHeader, {T_TEXT, T_TEXT}, std::vector<std::string>{"id", "name"}, {}},
      {"one empty name", "\"\"\r\n", kHeader, {T_TEXT}, std::vector<std::string>{""}, {}},
      {"a header in the tail", "\"first\nname\",\"say \"\"hi\"\"\"\r\n1,a\r\n2.5,b\r\n", kHeader, {T_DEC, T_TEXT},
       std::vector<std::string>{"first\nname", "say \"hi\""}, {{"1", "a"}, {"2.5", "b"}}},
      {"a first row the rule takes for a header", "\"abc\",\"x\"\n1,2\n3,4\n", kNone, {T_TEXT, T_TEXT}, std::nullopt,
       {{"abc", "x"}, {"1", "2"}, {"3", "4"}}},
      {"the same in the tail", "\"a\nb\",\"x\"\n1,2\n", kNone, {T_TEXT, T_TEXT}, std::nullopt,
       {{"a\nb", "x"}, {"1", "2"}}},
  };
  for (const auto& c : cases) {
    TempFile f(".csv");
    write_temp(f, c.text);
    const EncodeResult r = QueryableColumnar(",", 2, /*bloom=*/true, /*quote_aware=*/true, c.header).encode(f.path());
    QueryableColumnar codec;
    EXPECT_EQ(codec.decode(r.streams), c.text) << c.name;
    const QueryMeta m = parse_meta(*r.streams.find("meta"));
    EXPECT_EQ(m.header, c.header == kHeader) << c.name;
    EXPECT_EQ(m.coltypes, c.types) << c.name;
    EXPECT_EQ(names_of(r.streams), c.names) << c.name;
    Rows got;
    for (const Row& row : codec.query(r.streams).rows) {
      got.emplace_back();
      for (const Cell& cell : row) got.back().push_back(cell.value_or("<null>"));
    }
    EXPECT_EQ(got, c.rows) << c.name;
  }

  // The header's values are in no zone: a query for them skips every group
  // unread.
  TempFile f(".csv");
  write_temp(f, "100,zz\r\n1,a\r\n3,b\r\n");
  const EncodeResult r = QueryableColumnar(",", 2, true, true, kHeader).encode(f.path());
  for (const auto& [col, value] : {std::pair{0, "100"}, std::pair{1, "zz"}}) {
    const QueryResult q =
        QueryableColumnar().query(r.streams, {{QueryValue(col), QueryValue::array({value, value})}});
    EXPECT_EQ(q.stats["matched"], 0) << value;
    EXPECT_EQ(q.stats["groups_skipped"], 2) << value;
  }
}

// Told nothing, the writer reads quoted fields when a field opens with a
// quote and the input is well formed CSV (every such field closes, right
// before a delimiter, a line end or the end), however many records
// splitting at every delimiter would make of the table's width; a quote that
// never closes keeps the plain reading; text after a closing quote leaves it
// to the count: quoted unless that makes fewer records rows of the table
// (records as wide as the first). Whole-file and streaming, it records that
// as a quoted table and says so. Told, it does as told.
TEST(QcolumnarQuotes, ReadWhenTheInputShowsThem) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<bool> told;
    bool quoted;
    std::size_t rows;
  };
  std::string smiths = "id,name,score\r\n";
  for (int i = 0; i < 300; ++i)
    smiths += std::to_string(i) + "," + (i % 4 == 0 ? "\"Smith, John\"" : "Ann") + "," + std::to_string(i % 7) + "\r\n";
  const Case cases[] = {
      {"a quoted delimiter", smiths, std::nullopt, true, 300},
      {"a quoted line feed", "a,b,c\n1,\"x\ny\",2\n3,4,5\n", std::nullopt, true, 2},
      {"a quoted line feed in the last field", "a,b\n1,\"x\ny\"\n2,3\n", std::nullopt, true, 2},
      {"doubled quotes", "a,b\n1,\"say \"\"hi\"\"\"\n", std::nullopt, true, 1},
      {"no quotes", "a,b\n1,2\n", std::nullopt, false, 1},
      {"quotes inside bare fields", "a,b\n12\" pipe,1\n", std::nullopt, false, 1},
      {"a quote left open would swallow the rest", "a,b\n\"x,1\n2,3\n4,5\n", std::nullopt, false, 3},
      {"a quote left open on the last line", "item,size\ntv,\"55\n", std::nullopt, false, 1},
      {"a quote left open at the very end", "item,size\ntv,\"55", std::nullopt, false, 1},
      // Split at every delimiter, the lines of the comment would be rows.
      {"a quoted comment over lines that hold delimiters",
       "id,comment\n1,\"Thanks\nTried it on Linux, fine.\nAnd on Windows, fine.\"\n2,\"Looks good, merging.\"\n",
       std::nullopt, true, 2},
      {"ragged records with quoted delimiters", "id,name,city\n1,\"Smith, J\",NY\n2,\"Doe, A\"\n3,\"Roe, B\"\n",
       std::nullopt, true, 1},
      {"a closing quote before a CR LF, a delimiter and the end", "a,b\r\n\"x\",\"y,z\"\r\n\"1\",\"2\"", std::nullopt,
       true, 2},
      // Text after a closing quote: the count decides, a tie for quotes.
      {"text after a closing quote, as many rows", "a,b\n\"x\"y,1\n", std::nullopt, true, 1},
      {"text after a closing quote, fewer rows", "a,b\n\"x\"y,1\n\"p,q\nr\",2\n", std::nullopt, false, 3},
      {"told not to", smiths, false, false, 225},
      {"told to", "a,b\n\"x\",1\n", true, true, 1},
  };
  for (const auto& c : cases) {
    TempFile f(".csv");
    write_temp(f, c.text);
    for (bool streaming : {false, true}) {
      QueryableColumnar enc(",", 64, false, c.told);
      const EncodeResult r = streaming ? enc.encode_streaming(f.path()) : enc.encode(f.path());
      const std::string what = std::string(c.name) + (streaming ? " (streaming)" : "");
      EXPECT_EQ(QueryableColumnar().decode(r.streams), c.text) << what;
      EXPECT_EQ(parse_meta(*r.streams.find("meta")).quote_aware, c.quoted) << what;
      EXPECT_EQ(r.stats.contains("quoted"), c.quoted && !c.told) << what;
      EXPECT_EQ(QueryableColumnar().query(r.streams).rows.size(), c.rows) << what;
    }
  }
}

// A table carried on from another container (a later segment of an
// appendable table): the records of the table's width are its rows, a short
// or long first line among the others; its first line is never a header;
// its columns answer to the table's names, which meta carries, or to none.
// Whole-file and streaming alike, and the bytes come back.
TEST(QcolumnarContinuation, AnswersToTheTablesWidthAndNames) {
  using N = std::vector<std::string>;
  const N names{"name", "note", "n"};
  struct Case {
    const char* name;
    std::string text;
    Names carried;  // the table's names
    std::size_t rows;
    std::uint64_t other_width;
    std::vector<std::string> first_column;  // of the rows, by name when named
  };
  const Case cases[] = {
      {"a short first line", "3\nbob,x,2\ncid,y,3\n", names, 2, 1, {"bob", "cid"}},
      {"a long first line", "a,b,c,d\nbob,x,2\n", names, 1, 1, {"bob"}},
      {"a first record over two lines", "bob,\"l1\nl2\",2\ncid,x,3\n", names, 2, 0, {"bob", "cid"}},
      {"a first line of text is a row", "ann,oslo,x\nbob,rome,y\n", names, 2, 0, {"ann", "bob"}},
      {"a table without names", "ann,oslo,x\nbob\n", std::nullopt, 1, 1, {"ann"}},
      {"records of another width alone", "1,2\n3\n", names, 0, 2, {}},
  };
  for (const auto& c : cases) {
    TempFile f(".csv");
    write_temp(f, c.text);
    for (bool streaming : {false, true}) {
      QueryableColumnar enc(",", 2, false, std::nullopt, TableHeader::Detect, TableContinuation{3, c.carried});
      const EncodeResult r = streaming ? enc.encode_streaming(f.path()) : enc.encode(f.path());
      const std::string what = std::string(c.name) + (streaming ? " (streaming)" : "");
      EXPECT_EQ(QueryableColumnar().decode(r.streams), c.text) << what;
      const QueryMeta m = parse_meta(*r.streams.find("meta"));
      EXPECT_EQ(m.ncols, 3u) << what;
      EXPECT_FALSE(m.header) << what;
      EXPECT_EQ(names_of(r.streams), c.carried) << what;
      EXPECT_EQ(r.streams.find("meta")->front(), c.carried ? '\x03' : '\x02') << what;
      const QueryResult all = QueryableColumnar().query(r.streams);
      EXPECT_EQ(all.rows.size(), c.rows) << what;
      EXPECT_EQ(all.stats.value("other_width_records", std::uint64_t{0}), c.other_width) << what;
      const QueryValue key = c.carried ? QueryValue("name") : QueryValue(0);
      EXPECT_EQ(column(QueryableColumnar().query(r.streams, {}, std::vector<QueryValue>{key}), 0), c.first_column)
          << what;
    }
  }
  // A width the names do not fit, or none at all, is refused.
  EXPECT_THROW(QueryableColumnar(",", 2, false, std::nullopt, TableHeader::Detect, TableContinuation{2, names}),
               InvalidValue);
  EXPECT_THROW(QueryableColumnar(",", 2, false, std::nullopt, TableHeader::Detect, TableContinuation{0, {}}),
               InvalidValue);
}

// Records of another width than the table's are kept but are no rows; every
// query counts them, from meta alone where each stored tail record is one of
// them (the meta earlier readers read), else by reading the tail.
TEST(QcolumnarTailRows, RecordsOfAnotherWidthAreCounted) {
  struct Case {
    const char* name;
    std::string text;
    char meta_version;
    std::uint64_t other_width;
  };
  const Case cases[] = {
      {"none", "a,b\n1,2\n", '\x01', 0},
      {"ragged records", "a,b\n1,2\n3\n4,5,6\n\n", '\x01', 3},
      {"two in one stored record", "a,b\n1,2\nx\ry\n", '\x02', 2},
      {"beside a row in one stored record", "a,b\n1,2\r3\n", '\x02', 1},
      {"a header in the tail is none", "\"a\nb\",c\n1,2\n3\n", '\x02', 1},
      {"comment lines before a table", "# made by hand\n# two columns\nid,v\n1,2\n", '\x01', 2},
  };
  for (const auto& c : cases) {
    const Encoded e = encode_table(c.text);
    EXPECT_EQ(e.r.streams.find("meta")->at(0), c.meta_version) << c.name;
    EXPECT_EQ(e.r.stats.value("other_width_records", std::uint64_t{0}), c.other_width) << c.name;
    const Stats stats = e.codec.query(e.r.streams).stats;
    EXPECT_EQ(stats.value("other_width_records", std::uint64_t{0}), c.other_width) << c.name;
    EXPECT_EQ(stats.contains("other_width_records"), c.other_width > 0) << c.name;
  }
}

TEST(QcolumnarQuery, PredicatesProjectionAndStats) {
  Encoded e = encode_table(sorted_table(), /*bloom=*/true);
  using J = QueryValue;
  struct Case {
    const char* label;
    Where where;
    Select select;
    std::vector<std::string> first_col;
    std::uint64_t scanned;
  };
  const std::vector<Case> cases = {
      {"int range", {{J(0), J::array({15, 17})}}, std::nullopt, {"15", "16", "17"}, 1},
      {"digit-text key, text bounds", {{J("0"), J::array({"95", ""})}}, std::vector<J>{J(0)},
       {"95", "96", "97", "98", "99"}, 2},
      {"name key, open low", {{J("id"), J::array({nullptr, 2})}}, std::vector<J>{J("id")}, {"0", "1", "2"}, 1},
      {"negative key on dec, int vs double exact", {{J(-2), J::array({24.0, 24.25})}}, std::vector<J>{J(0)},
       {"96", "97"}, 1},
      {"equality on dec with text value", {{J("price"), J::array({"=", "2.5"})}}, std::vector<J>{J(0)}, {"10"}, 1},
      {"text equality plus int range", {{J(2), J::array({"=", "cat"})}, {J(0), J::array({0, 20})}},
       std::vector<J>{J(0), J(2)}, {"2", "7", "12", "17"}, 3},
      {"text range", {{J(2), J::array({"dog", "eel"})}, {J(0), J::array({90, 99})}}, std::vector<J>{J(0)},
       {"93", "94", "98", "99"}, 2},
      {"nothing matches", {{J(0), J::array({500, 600})}}, std::nullopt, {}, 0},
      {"duplicate select", {{J(0), J::array({3, 3})}}, std::vector<J>{J(0), J(0)}, {"3"}, 1},
  };
  for (const auto& c : cases) {
    for (bool remote : {false, true}) {
      std::map<std::uint64_t, int> requests;
      const std::string blocks = *e.r.streams.find("blocks");
      StreamMap streams = e.r.streams;
      ReadBlock rb;
      if (remote) {
        streams.set("blocks", "");
        rb = [&](std::uint64_t off, std::uint64_t clen) {
          ++requests[off];
          return blocks.substr(off, clen);
        };
      }
      QueryResult q = e.codec.query(streams, c.where, c.select, rb);
      EXPECT_EQ(column(q, 0), c.first_col) << c.label;
      EXPECT_EQ(q.stats["matched"], c.first_col.size()) << c.label;
      EXPECT_EQ(q.stats["groups_scanned"], c.scanned) << c.label;
      EXPECT_EQ(q.stats["groups_skipped"], 11 - c.scanned) << c.label;
      EXPECT_EQ(q.stats["total_groups"], 11) << c.label;
      EXPECT_EQ(q.stats["total_block_bytes"], blocks.size()) << c.label;
      for (const auto& [off, n] : requests) EXPECT_EQ(n, 1) << c.label << " block at " << off << " requested twice";
      if (remote) {
        std::uint64_t sum = 0;
        for (const auto& [off, n] : requests) {
          (void)n;
          for (const auto& en : e.codec._parse_index(*e.r.streams.find("index"),
                                                    e.codec._parse_meta(*e.r.streams.find("meta"))))
            if (en.off == off) sum += en.clen;
        }
        EXPECT_EQ(q.stats["bytes_read"], sum) << c.label;
        EXPECT_EQ(q.stats["blocks_read"], requests.size()) << c.label;
      }
    }
  }
}

TEST(QcolumnarQuery, TheHeaderRowIsNeverReturned) {
  Encoded e = encode_table(sorted_table());
  QueryResult q = e.codec.query(e.r.streams, {}, std::vector<QueryValue>{QueryValue(2)});
  EXPECT_EQ(q.rows.size(), 100u);
  for (const auto& row : q.rows) EXPECT_NE(*row[0], "name");
  QueryResult none = e.codec.query(e.r.streams, {}, std::vector<QueryValue>{});
  EXPECT_EQ(none.rows.size(), 100u);
  EXPECT_TRUE(none.rows[0].empty());
}

TEST(QcolumnarQuery, TailRowsAreNeverReturnedAndTypesStayExact) {
  // A ragged row in an int column goes to the tail, so column 0 stays int;
  // the empty cell holds no value, so column 1 stays int too.
  Encoded e = encode_table("1,2\n3\n4,\n5,6\n");
  QueryMeta m = e.codec._parse_meta(*e.r.streams.find("meta"));
  EXPECT_EQ(m.coltypes, (std::vector<int>{T_INT, T_INT}));
  QueryResult q = e.codec.query(e.r.streams, {{QueryValue(0), QueryValue::array({0, 10})}});
  EXPECT_EQ(column(q, 0), (std::vector<std::string>{"1", "4", "5"}));
}

// Every record with the table's width is a row, wherever the codec keeps
// it: records the blocks cannot hold as they stand (a line feed in a quoted
// field, a line end other than the first record's, a CR alone, text after a
// closing quote) are kept whole in the tail and answered from there, in
// input order, also when the table's first record (its header) is among them.
TEST(QcolumnarTailRows, EveryRecordOfTheTablesWidthIsARow) {
  using Rows = std::vector<std::vector<std::string>>;
  struct Case {
    const char* name;
    std::string text;
    bool quoted;
    std::vector<std::string> names;
    Rows rows;
  };
  const Case cases[] = {
      {"a line feed in a quoted field", "id,name,score\n1,\"a,b\",10\n2,\"x\ny\",20\n3,plain,30\n", true,
       {"id", "name", "score"}, {{"1", "a,b", "10"}, {"2", "x\ny", "20"}, {"3", "plain", "30"}}},
      {"an LF line in a CR LF table", "id,v\r\n1,10\r\n2,20\n3,30\r\n", false, {"id", "v"},
       {{"1", "10"}, {"2", "20"}, {"3", "30"}}},
      {"a CR LF line in an LF table", "id,v\n1,10\n2,20\r\n3,30\n", false, {"id", "v"},
       {{"1", "10"}, {"2", "20"}, {"3", "30"}}},
      {"CR line ends, header included", "id,v\r1,10\r2,20\r", false, {"id", "v"}, {{"1", "10"}, {"2", "20"}}},
      {"a CR alone inside a line", "id,v\n1,a\rb\n2,20\n", false, {"id", "v"}, {{"1", "a"}, {"2", "20"}}},
      {"a last line ending in CR alone", "id,v\r\n1,10\r\n2,20\r", false, {"id", "v"}, {{"1", "10"}, {"2", "20"}}},
      {"a header with a line feed", "\"first\nname\",score\na,1\nb,2\n", true, {"first\nname", "score"},
       {{"a", "1"}, {"b", "2"}}},
      {"a first record of data in the tail", "\"x\ny\",1\nb,2\n", true, {},
       {{"x\ny", "1"}, {"b", "2"}}},
      {"text after a closing quote, a quote in a bare field", "a,b\n1,\"x\"y\n2,z\"w\n", true, {"a", "b"},
       {{"1", "xy"}, {"2", "z\"w"}}},
      {"a quoted field open at the end keeps its line feed", "a,b\n1,x\n2,\"open\n", true, {"a", "b"},
       {{"1", "x"}, {"2", "open\n"}}},
      {"ragged records are no rows", "a,b\n1,2\n3\n4,5,6\n7,8\n", false, {"a", "b"}, {{"1", "2"}, {"7", "8"}}},
  };
  for (const auto& c : cases) {
    TempFile f(".csv");
    write_temp(f, c.text);
    std::vector<EncodeResult> encodings{QueryableColumnar(",", 2, /*bloom=*/true, c.quoted).encode(f.path())};
    if (!c.quoted) encodings.push_back(QueryableColumnar(",", 2).encode_streaming(f.path(), 2));
    for (const EncodeResult& r : encodings) {
      QueryableColumnar codec;
      ASSERT_EQ(codec.decode(r.streams), c.text) << c.name;
      const std::string blocks = *r.streams.find("blocks");
      StreamMap without_blocks = r.streams;
      without_blocks.set("blocks", "");
      const ReadBlock read = [&](std::uint64_t off, std::uint64_t clen) { return blocks.substr(off, clen); };
      for (const QueryResult& q : {codec.query(r.streams), codec.query(without_blocks, {}, std::nullopt, read)}) {
        Rows got;
        for (const Row& row : q.rows) {
          got.emplace_back();
          for (const Cell& cell : row) got.back().push_back(cell.value_or("<null>"));
        }
        EXPECT_EQ(got, c.rows) << c.name;
        EXPECT_EQ(q.stats["matched"], c.rows.size()) << c.name;
        EXPECT_LE(q.stats["bytes_read"], blocks.size()) << c.name;
      }
      // Column names are the header's fields, wherever it is kept; a first
      // record of data names nothing.
      for (std::size_t k = 0; k < c.names.size(); ++k) {
        QueryResult named = codec.query(r.streams, {}, std::vector<QueryValue>{QueryValue(c.names[k])});
        ASSERT_EQ(named.rows.size(), c.rows.size()) << c.name;
        for (std::size_t i = 0; i < c.rows.size(); ++i) EXPECT_EQ(named.rows[i][0], c.rows[i][k]) << c.name;
      }
      if (c.names.empty())
        EXPECT_THROW(codec.query(r.streams, {}, std::vector<QueryValue>{QueryValue(c.rows[0][0])}), KeyLookup)
            << c.name;
    }
  }
}

// Tail rows weigh in the column types, are judged by
// the same predicates as the blocks' rows and join them in input order; the
// statistics count the tail records read. A table without rows in its tail
// keeps the meta that readers of earlier builds read.
TEST(QcolumnarTailRows, TypesPredicatesOrderAndStats) {
  using J = QueryValue;
  // CR LF table: the LF records 2, 5 and 9 go to the tail; the header, whose
  // later rows are all in the tail, is still a header, and "v" stays int
  // only because the tail's cells are numbers too.
  std::string text = "id,v\r\n";
  for (int i = 1; i <= 10; ++i)
    text += std::to_string(i) + "," + std::to_string(i * 10) + (i % 4 == 1 && i > 1 ? "\n" : "\r\n");
  text.replace(text.find("2,20\r\n"), 6, "2,20\n");
  Encoded e = encode_table(text, /*bloom=*/false, /*rg=*/3);
  const QueryMeta m = e.codec._parse_meta(*e.r.streams.find("meta"));
  EXPECT_TRUE(m.header);
  EXPECT_EQ(m.coltypes, (std::vector<int>{T_INT, T_INT}));
  EXPECT_EQ(m.tail_rows, std::optional<std::uint64_t>(3));
  EXPECT_EQ(e.r.streams.find("meta")->at(0), '\x02');

  QueryResult all = e.codec.query(e.r.streams, {}, std::vector<J>{J("id")});
  EXPECT_EQ(column(all, 0), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
  QueryResult some = e.codec.query(e.r.streams, {{J("v"), J::array({20, 60})}}, std::vector<J>{J(0)});
  EXPECT_EQ(column(some, 0), (std::vector<std::string>{"2", "3", "4", "5", "6"}));
  EXPECT_EQ(some.stats["tail_scanned"], 3);
  QueryResult eq = e.codec.query(e.r.streams, {{J(1), J::array({"=", "90"})}});
  EXPECT_EQ(column(eq, 0), (std::vector<std::string>{"9"}));

  // A text cell in the tail makes the column text.
  Encoded text_tail = encode_table("id,v\r\n1,10\r\n2,n/a\n3,30\r\n");
  EXPECT_EQ(text_tail.codec._parse_meta(*text_tail.r.streams.find("meta")).coltypes, (std::vector<int>{T_INT, T_TEXT}));

  // Ragged records alone: meta version 1, and no tail count in the stats.
  Encoded ragged = encode_table("a,b\n1,2\n3\n");
  EXPECT_EQ(ragged.r.streams.find("meta")->at(0), '\x01');
  EXPECT_FALSE(ragged.codec.query(ragged.r.streams).stats.contains("tail_scanned"));
}

TEST(QcolumnarQuery, BadKeysAndPredicates) {
  Encoded e = encode_table(sorted_table());
  using J = QueryValue;
  auto run = [&](Where w, Select s = std::nullopt) { return e.codec.query(e.r.streams, w, s); };
  EXPECT_THROW(run({{J("nope"), J::array({1, 2})}}), KeyLookup);
  EXPECT_THROW(run({{J(3), J::array({1, 2})}}), KeyLookup);
  EXPECT_THROW(run({{J(-4), J::array({1, 2})}}), KeyLookup);
  EXPECT_THROW(run({}, std::vector<J>{J("zzz")}), KeyLookup);
  EXPECT_THROW(run({{J("--1"), J::array({1, 2})}}), InvalidValue);
  EXPECT_THROW(run({{J(0), J::array({1, 2, 3})}}), InvalidValue);
  EXPECT_THROW(run({{J(0), J::array({"abc", 2})}}), InvalidValue);
  EXPECT_THROW(run({{J(0), J(5)}}), InvalidValue);
  try {
    run({{J("nope"), J::array({1, 2})}});
    ADD_FAILURE() << "an unknown column was accepted";
  } catch (const KeyLookup& err) {
    EXPECT_STREQ(err.what(), "unknown column/field 'nope'");
  }
}

// Keys that name the same column: the later predicate wins, and the one it
// replaces is not even checked.
TEST(QcolumnarQuery, ALaterKeyForTheSameColumnReplacesTheEarlier) {
  Encoded e = encode_table(sorted_table());
  using J = QueryValue;
  Where w = {{J(0), J::array({"=", "not a number"})}, {J("id"), J::array({3, 5})}};
  EXPECT_EQ(column(e.codec.query(e.r.streams, w), 0), (std::vector<std::string>{"3", "4", "5"}));
  Where reversed = {{J("id"), J::array({3, 5})}, {J("0"), J::array({"=", "not a number"})}};
  EXPECT_THROW(e.codec.query(e.r.streams, reversed), InvalidValue);
}

TEST(QcolumnarQuery, ReadBlockLengthIsChecked) {
  Encoded e = encode_table(sorted_table());
  StreamMap streams = e.r.streams;
  streams.set("blocks", "");
  ReadBlock short_read = [](std::uint64_t, std::uint64_t clen) { return std::string(clen - 1, 'x'); };
  EXPECT_THROW(e.codec.query(streams, {}, std::nullopt, short_read), QELError);
  // Without a reader, a missing blocks payload is a clean error too.
  EXPECT_THROW(e.codec.query(streams), QELError);
}

// The inputs every codec must reproduce, with and without quote handling,
// whole-file and streaming; and damaged streams of a real table (bloom
// filter included) are decoded or refused as an invalid container.
TEST(QcolumnarRoundTrip, SharedTrickyInputsAndDamagedStreams) {
  for (bool quoted : {false, true}) {
    const testing::CodecFactory make = [quoted] {
      return CodecPtr(std::make_unique<QueryableColumnar>(",", 3, /*bloom=*/true, quoted));
    };
    for (const auto& [name, bytes] : testing::tricky_inputs()) {
      testing::expect_file_roundtrip(make, name, bytes);
      TempFile f(".csv");
      EncodeResult s = QueryableColumnar(",", 3, true, quoted).encode_streaming(write_temp(f, bytes), 3);
      EXPECT_EQ(make()->decode(s.streams), bytes) << name << " (streaming)";
    }
  }
  TempFile f(".csv");
  const EncodeResult table =
      QueryableColumnar(",", 2, /*bloom=*/true, true).encode(write_temp(f, "id,name,price\n1,ann,1.50\n2,\"b,c\",-3\n3,,7\nragged\n4,dan,1e3\n"));
  testing::expect_hostile_streams_refused([] { return CodecPtr(std::make_unique<QueryableColumnar>()); },
                                          table.streams);
}

}  // namespace
}  // namespace qel
