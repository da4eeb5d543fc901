// The in-memory reader on small containers made by the real codecs (and a
// few hand-built ones for exact zone maps and damaged streams): refusals,
// schema, names, resolution, zone-map facts, scans and the schema program.
#include "readers/qel_reader.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/printed_forms.h"
#include "container/compress.h"
#include "container/stream_table.h"
#include "tests/support/scratch_dir.h"
#include "codecs/queryable/block_codec.h"
#include "tests/support/hex_text.h"
#include "tests/support/run_program.h"

namespace qel {
namespace {

using testing_support::ScratchDir;

// The exact text that follows the quoted path in every refusal message. Tests compare whole
// messages, so this wording must match the reader's message word for word.
const std::string REFUSAL_TAIL =
    " is not a queryable QEL file; re-compress with `qel compress qcolumnar ...` (CSV) or `qel compress qjson "
    "...` (NDJSON)";

// Fixture that gives each test its own scratch directory and two ways to build containers. `make`
// goes through the real compression path; `crafted` assembles the meta, index and blocks streams
// by hand so the zone maps are exactly the ones given.
class Reader : public ::testing::Test {
 protected:
  ScratchDir dir;

  // Compresses `text` with a queryable codec, keeping the queryable form.
  std::string make(const std::string& domain, const std::string& text, std::int64_t row_group = 2,
                   const std::string& name = "t.qel") {
    std::string src = dir.write(name + ".src", text);
    CompressOptions o;
    o.quiet = true;
    o.keep_queryable = true;
    // With the default of 2 and the six-line CSV below, the schema test expects 3 row groups (6 /
    // 2).
    o.row_group = row_group;
    // The source stays beside the container as name + ".src". The schema test later hands that
    // file to the program as one it must refuse.
    compress(domain, src, dir.file(name), o);
    return dir.file(name);
  }

  // A one-row-group-per-zone qcolumnar container with exactly these zones
  // for one column of type `type` (two rows per group).
  std::string crafted(int type, const std::vector<std::pair<ZoneValue, ZoneValue>>& zones,
                      const std::string& name = "z.qel") {
    QueryMeta m;
    m.kind = KIND_QCOLUMNAR;
    // Every group holds two rows, so both counts are twice the zone count. With no zones they are
    // 0, which the no-row-groups test relies on.
    m.n_struct = m.nlines = 2 * zones.size();
    m.ncols = 1;
    m.nrg = zones.size();
    m.rg = 2;
    m.coltypes = {type};
    m.delim = ",";
    std::string blocks;
    std::vector<IndexEntry> entries;
    for (std::size_t g = 0; g < zones.size(); ++g) {
      // Every group gets the same block, so the groups differ only in their zone bounds.
      std::string b = block_compress("7\n8", "", BlockBackend::Zstd);
      // Each entry records the block's offset (the bytes written so far) and its length, then the
      // group's minimum and maximum. With blocks of length L, group 0 starts at 0 and group 1 at
      // L.
      entries.push_back({blocks.size(), b.size(), zones[g].first, zones[g].second});
      blocks += b;
    }
    // Setting tail_off to the end of the blocks leaves nothing after the last group.
    m.payload_len = m.tail_off = blocks.size();
    StreamMap s;
    s.set("meta", encode_meta(m));
    s.set("index", encode_index(entries, m.coltypes));
    s.set("blocks", blocks);
    // The file is the magic, one codec byte and the packed stream table, with no integrity
    // trailer. DamagedStreamsFailCleanly checks for that absence before it cuts the file.
    return dir.write(name, MAGIC + '\x07' + pack(s, 9, B_STORED).body);
  }
};

// A header plus five rows. The header counts in the schema's rows (6), while a full scan returns
// five. "abc" appears twice in name, which gives the two matches in TrailerIsNotRead.
const std::string CSV = "id,ts,name\n1,100,abc\n2,200,b\n3,300,abc\n4,400,x\n5,500,name\n";

TEST_F(Reader, FilesThatAreNotQueryableContainersAreRefused) {
  // An empty packed stream table, placed after codec bytes the reader must refuse.
  const std::string packed = pack(StreamMap{}, 9, B_STORED).body;
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"magic only", MAGIC},
      {"raw container", MAGIC + '\xff' + '\x00' + "payload"},
      {"bundle", MAGIC + '\x0c' + packed},
      {"json codec", MAGIC + '\x01' + packed},
      {"qjson2", MAGIC + '\x0b' + packed},
      {"stream container", MAGIC_STREAM + '\x07' + packed},
      {"plain text", "id,ts\n1,2\n"},
  };
  // Every case uses the one path x.qel, so the expected message is the same for all and only the
  // bytes differ.
  for (const auto& c : cases) {
    std::string path = dir.write("x.qel", c.bytes);
    try {
      QELReader r(path);
      ADD_FAILURE() << c.name << " opened";
    } catch (const NotQueryable& e) {
      EXPECT_EQ(e.what(), repr_text(path) + REFUSAL_TAIL) << c.name;
    }
  }
  // NotQueryable is not a QELError: a handler for malformed input does not see it.
  EXPECT_FALSE((std::is_base_of_v<InvalidValue, NotQueryable>));
  // A path that does not exist raises OSError, not NotQueryable, so a refusal always concerns file
  // contents.
  EXPECT_THROW(QELReader(dir.file("missing.qel")), OSError);
}

TEST_F(Reader, SchemaOfBothKindsInExactKeyOrder) {
  // Column types come from the data: id and ts are integers, name is text.
  QELReader col(make("qcolumnar", CSV));
  EXPECT_EQ(col.kind(), "qcolumnar");
  nlohmann::ordered_json s = col.schema();
  std::vector<std::string> keys;
  // Collecting keys in iteration order checks the insertion order of ordered_json, not just which
  // keys are present.
  for (auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "rows", "structured", "columns", "coltypes", "row_groups",
                                            "row_group", "compressed_block_bytes", "delimiter"}));
  EXPECT_EQ(s["rows"], 6);
  EXPECT_EQ(s["structured"], 6);
  EXPECT_EQ(s["columns"], 3);
  EXPECT_EQ(s["coltypes"], nlohmann::ordered_json({"int", "int", "text"}));
  EXPECT_EQ(s["row_groups"], 3);
  EXPECT_EQ(s["row_group"], 2);
  EXPECT_GT(s["compressed_block_bytes"].get<std::int64_t>(), 0);
  EXPECT_EQ(s["delimiter"], ",");
  // A qcolumnar schema has no field list, so fields() holds no value.
  EXPECT_FALSE(col.fields());

  // Field a holds 1 and 2.5, so its column widens to dec; b stays text.
  QELReader js(make("qjson", "{\"a\":1,\"b\":\"x\"}\n{\"a\":2.5,\"b\":\"y\"}\n", 2, "j.qel"));
  nlohmann::ordered_json j = js.schema();
  EXPECT_EQ(j.size(), 9u);
  EXPECT_EQ(j["kind"], "qjson");
  EXPECT_EQ(j["coltypes"], nlohmann::ordered_json({"dec", "text"}));
  EXPECT_EQ(std::prev(j.end()).key(), "fields");
  EXPECT_EQ(j["fields"], nlohmann::ordered_json({"a", "b"}));
  EXPECT_EQ(js.fields(), (std::vector<std::string>{"a", "b"}));
  // For qjson the column names are the field names themselves.
  EXPECT_EQ(js.column_names(), js.fields());

  // The schema program prints the same mapping in the printed form.
  auto run = testing_support::run_program({std::string(QEL_TEST_BINARY_DIR) + "/bin/qelreader", dir.file("j.qel")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "schema: " + repr_value(j) + "\n");
  EXPECT_EQ(run.out.rfind("schema: {'kind': 'qjson', 'rows': 2, ", 0), 0u) << run.out;
  // With no argument the program exits with status 1 and writes to stderr.
  auto bare = testing_support::run_program({std::string(QEL_TEST_BINARY_DIR) + "/bin/qelreader"});
  EXPECT_EQ(bare.status, 1);
  EXPECT_FALSE(bare.err.empty());
  // The .src file left by make is plain NDJSON, so the program prints the refusal and exits with
  // status 1.
  auto refused = testing_support::run_program({std::string(QEL_TEST_BINARY_DIR) + "/bin/qelreader", dir.file("j.qel.src")});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(REFUSAL_TAIL), std::string::npos) << refused.err;
}

TEST_F(Reader, ResolveReferences) {
  // Because "id" appears twice, the test can check that a name resolves to its first column (0),
  // not the later one.
  QELReader r(make("qcolumnar", "id,ts,id\n1,2,3\n4,5,6\n"));
  EXPECT_EQ(r.column_names(), (std::vector<std::string>{"id", "ts", "id"}));
  const struct {
    QueryValue ref;
    std::int64_t want;
  } cases[] = {{3, 3}, {"3", 3}, {"-1", -1}, {-7, -7}, {"007", 7}, {"id", 0}, {"ts", 1}};
  for (const auto& c : cases) EXPECT_EQ(r.resolve(c.ref), c.want) << c.ref.dump();

  // "--2" is refused as an invalid value. "x2" and " 0" fall through to name lookup and fail with
  // KeyLookup, which lists every column name, duplicates included.
  EXPECT_THROW(r.resolve("--2"), InvalidValue);
  try {
    r.resolve("x2");
    ADD_FAILURE();
  } catch (const KeyLookup& e) {
    EXPECT_STREQ(e.what(), "unknown column/field 'x2'; available: ['id', 'ts', 'id']");
  }
  try {
    r.resolve(" 0");  // not trimmed: a name, and no column has it
    ADD_FAILURE();
  } catch (const KeyLookup& e) {
    EXPECT_STREQ(e.what(), "unknown column/field ' 0'; available: ['id', 'ts', 'id']");
  }
}

TEST_F(Reader, ContainerWithoutRowGroupsHasNoNames) {
  // With no zones there is no row group and so no block to read a header from. Names are absent,
  // digit strings still resolve, names fail with a hint to use integer indices, and neither bounds
  // nor monotonicity is known.
  QELReader r(crafted(T_INT, {}));
  EXPECT_FALSE(r.column_names());
  EXPECT_EQ(r.resolve("2"), 2);
  try {
    r.resolve("name");
    ADD_FAILURE();
  } catch (const KeyLookup& e) {
    EXPECT_STREQ(e.what(), "unknown column/field 'name'; available: use integer indices");
  }
  EXPECT_FALSE(r.column_bounds(0));
  EXPECT_FALSE(r.is_monotonic(0));
}

TEST_F(Reader, ZoneMapBoundsAndMonotonicity) {
  using Z = ZoneValue;
  const Z none{};
  // Each case gives the per-group (min, max) zones, the overall bounds and the expected
  // monotonicity. A group's maximum may equal the next minimum ("touching", 5 then 5) but not
  // exceed it ("overlapping", 5 then 4). An absent maximum skips that comparison, so 0 following
  // it still counts as monotonic, and the bounds take the lowest minimum, 0. Decimal and text
  // columns get no bounds and are never monotonic.
  const struct {
    const char* name;
    int type;
    std::vector<std::pair<Z, Z>> zones;
    std::optional<std::pair<std::int64_t, std::int64_t>> bounds;
    bool monotonic;
  } cases[] = {
      {"disjoint", T_INT, {{Z{1L}, Z{5L}}, {Z{6L}, Z{9L}}}, std::pair{1L, 9L}, true},
      {"touching", T_INT, {{Z{1L}, Z{5L}}, {Z{5L}, Z{9L}}}, std::pair{1L, 9L}, true},
      {"overlapping", T_INT, {{Z{1L}, Z{5L}}, {Z{4L}, Z{9L}}}, std::pair{1L, 9L}, false},
      {"descending", T_INT, {{Z{6L}, Z{9L}}, {Z{1L}, Z{5L}}}, std::pair{1L, 9L}, false},
      {"absent minimum", T_INT, {{Z{1L}, Z{5L}}, {none, Z{9L}}}, std::pair{1L, 9L}, false},
      {"absent maximum not compared", T_INT, {{Z{1L}, none}, {Z{0L}, Z{9L}}}, std::pair{0L, 9L}, true},
      {"decimal column", T_DEC, {{Z{1.0}, Z{5.0}}, {Z{6.0}, Z{9.0}}}, std::nullopt, false},
      {"text column", T_TEXT, {{Z{std::string("a")}, Z{std::string("b")}}}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    QELReader r(crafted(c.type, c.zones));
    auto b = r.column_bounds(0);
    ASSERT_EQ(b.has_value(), c.bounds.has_value()) << c.name;
    if (b) {
      EXPECT_EQ(b->lo, c.bounds->first) << c.name;
      EXPECT_EQ(b->hi, c.bounds->second) << c.name;
    }
    EXPECT_EQ(r.is_monotonic(0), c.monotonic) << c.name;
    // -1 is the last (only) column; anything outside the columns is refused.
    EXPECT_EQ(r.is_monotonic(-1), c.monotonic) << c.name;
    // With one column, both 1 and -2 lie outside it, and both methods raise IndexLookup instead of
    // returning nothing.
    EXPECT_THROW(r.column_bounds(1), IndexLookup) << c.name;
    EXPECT_THROW(r.is_monotonic(-2), IndexLookup) << c.name;
  }
}

TEST_F(Reader, ScanAndTimeRange) {
  QELReader r(make("qcolumnar", CSV));
  // A closed range on ts given as text bounds "150".."350" selects ts 200 and 300. The select list
  // [2, 0] returns name first, then id.
  Where where{{QueryValue(1), QueryValue::array({"150", "350"})}};
  QueryResult scanned = r.scan(where, std::vector<QueryValue>{2, 0});
  EXPECT_EQ(scanned.rows, (std::vector<Row>{{"b", "2"}, {"abc", "3"}}));
  EXPECT_EQ(scanned.stats["matched"], 2);

  // time_range with the same column and bounds must give the same rows and the same stats, plus a
  // monotonic flag set to true for ts.
  QueryResult ranged = r.time_range(1, "150", "350", std::vector<QueryValue>{2, 0});
  EXPECT_EQ(ranged.rows, scanned.rows);
  Stats expected = scanned.stats;
  expected["monotonic"] = true;
  EXPECT_EQ(ranged.stats, expected);

  // With no arguments, scan returns every data row with all its columns and without the header (5
  // rows).
  QueryResult all = r.scan();
  EXPECT_EQ(all.rows.size(), 5u);
  EXPECT_EQ(all.rows.front(), (Row{"1", "100", "abc"}));

  // A streamed scan hands over the same rows in the same order, keeps none,
  // and reports the same stats.
  for (const Where& w : {Where{}, where}) {
    std::vector<Row> streamed;
    // The callback receives each row as an rvalue and moves it into streamed, so the two answers
    // can be compared in order.
    Stats stats = r.scan_each(w, std::vector<QueryValue>{2, 0}, [&](Row&& row) { streamed.push_back(std::move(row)); });
    QueryResult collected = r.scan(w, std::vector<QueryValue>{2, 0});
    EXPECT_EQ(streamed, collected.rows);
    EXPECT_EQ(stats, collected.stats);
  }
}

// Containers written before rows were answered from the tail region (as
// `qel compress qcolumnar` wrote them then, zstd back-end): they still decode
// to their bytes and answer as they did, their quoted line feed and odd line
// end being no rows; and their names come from the blocks.
const char* const kEarlierQuoted =
    "51454c020703046d657461012028b52ffd241399000001070e040303018080040100019301781b012c64761a9605696e646578012128"
    "b52ffd2414a10000230302062d0303612c6205706c61696e2803143cf4462c1606626c6f636b730293014128b52ffd2415a900000201"
    "0a010300000000000000070769640a310a330abda793b94128b52ffd241ff90000030101020a0103000000000000000f0f6e616d650a"
    "612c620a706c61696e0a1939573f4128b52ffd241ad1000002010a0103000000000000000c0c73636f72650a31300a33300a3c2ff090"
    "1a0128b52ffd240c610000020a322c22780a79222c3230b3c07961d981829728f8872f7a41201aa991d88e16a714928323df3c2bec86"
    "1d79eeb99aa1533601";
// Hex text of a whole container. The test below gives the text it must decode to and the rows it
// must answer.
const char* const kEarlierMixedLineEnds =
    "51454c020703046d657461011e28b52ffd24118900000107070403020180800401015c4715012cf5a487c605696e646578011528b52f"
    "fd2408410000230302062403143cb59498c806626c6f636b73025c4128b52ffd2415a9000002010a010300000000000000070769640a"
    "310a330abda793b94128b52ffd2416b1000002010a0103000000000000000808760a31300a33300ae3441848140128b52ffd24063100"
    "000204322c3230eaf70a96a4c85166ff391ad71f7e2204f2517c0919a0b7d30d4d6f1471af54a2b49a78dfa1533601";

// Each case holds a container's hex, the exact source text it must decode to, its column names,
// and the rows a "0".."100" range on column 0 returns.
TEST_F(Reader, EarlierContainersAnswerAsBefore) {
  const struct {
    const char* hex;
    std::string text;
    std::vector<std::string> names;
    std::vector<Row> rows;
  } cases[] = {
      {kEarlierQuoted, "id,name,score\n1,\"a,b\",10\n2,\"x\ny\",20\n3,plain,30\n", {"id", "name", "score"},
       {{"1", "a,b", "10"}, {"3", "plain", "30"}}},
      {kEarlierMixedLineEnds, "id,v\r\n1,10\r\n2,20\n3,30\r\n", {"id", "v"}, {{"1", "10"}, {"3", "30"}}},
  };
  for (const auto& c : cases) {
    const std::string bytes = testing_support::unhex(c.hex);
    // Decoding must restore the source bytes exactly, including the quoted line feed and the mixed
    // CR LF and LF ends.
    EXPECT_EQ(QueryableColumnar().decode(unpack(bytes, 5)), c.text);
    const QELReader r(dir.write("earlier.qel", bytes));
    EXPECT_EQ(r.column_names(), std::optional<std::vector<std::string>>(c.names));
    const QueryResult q = r.scan({{QueryValue(0), QueryValue::array({"0", "100"})}});
    EXPECT_EQ(q.rows, c.rows);
    // These containers answer without a tail_scanned stat.
    EXPECT_FALSE(q.stats.contains("tail_scanned"));
  }
}

// Cutting off INTEG_LEN bytes or flipping the last byte leaves the scan answer unchanged.
TEST_F(Reader, TrailerIsNotRead) {
  std::string path = make("qcolumnar", CSV);
  std::string bytes = testing_support::slurp_file(path);
  for (const std::string& damaged : {bytes.substr(0, bytes.size() - INTEG_LEN),
                                     bytes.substr(0, bytes.size() - 1) + std::string(1, bytes.back() ^ 1)}) {
    QELReader r(dir.write("cut.qel", damaged));
    // name equal to "abc" matches the rows with id 1 and 3.
    EXPECT_EQ(r.scan({{QueryValue(2), QueryValue::array({"=", "abc"})}}).rows.size(), 2u);
  }
}

TEST_F(Reader, DamagedStreamsFailCleanly) {
  // A blocks stream shorter than the index says: the header's names cannot
  // be cut out of it.
  std::string path = crafted(T_INT, {{ZoneValue{1L}, ZoneValue{5L}}});
  // The single zone makes a one-group container. Cutting its blocks stream to three bytes leaves
  // the index pointing past the stream's end.
  StreamMap s = unpack(testing_support::slurp_file(path), 5);
  s.set("blocks", s.get_or_empty("blocks").substr(0, 3));
  QueryMeta m = parse_meta(s.get_or_empty("meta"));
  // The header flag makes column_names cut the names out of the first block, which now fails.
  m.header = true;
  s.set("meta", encode_meta(m));
  QELReader short_blocks(dir.write("short.qel", MAGIC + '\x07' + pack(s, 9, B_STORED).body));
  EXPECT_THROW(short_blocks.column_names(), QELError);
  // Every name resolved meets that failure, none kept from an earlier try;
  // positions need no names.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      short_blocks.resolve("id");
      ADD_FAILURE() << "resolved on attempt " << attempt;
    } catch (const QELError& e) {
      EXPECT_STREQ(e.what(), "block of column 0 lies outside the blocks stream");
    }
  }
  // A position resolves without reading any block.
  EXPECT_EQ(short_blocks.resolve(0), 0);

  // Missing streams name themselves.
  StreamMap no_index;
  // A container holding only meta fails at open with a KeyLookup that names the missing stream.
  no_index.set("meta", s.get_or_empty("meta"));
  try {
    QELReader r(dir.write("noindex.qel", MAGIC + '\x07' + pack(no_index, 9, B_STORED).body));
    ADD_FAILURE();
  } catch (const KeyLookup& e) {
    EXPECT_STREQ(e.what(), "'index'");
  }
  // A stream table cut anywhere fails with the container layer's error, never
  // as "not queryable" and never by reading past the bytes. (This file has
  // no integrity trailer: every byte belongs to the stream table.)
  std::string whole = testing_support::slurp_file(path);
  // Guard that the crafted file has no integrity trailer, so every cut below falls inside the
  // stream table.
  ASSERT_NE(whole.substr(whole.size() - INTEG_LEN, 4), INTEG_MAGIC);
  // Every prefix from 5 bytes up to one byte short of the whole file must fail to open.
  for (std::size_t n = 5; n < whole.size(); ++n) {
    std::string cut = dir.write("cut.qel", whole.substr(0, n));
    try {
      QELReader r(cut);
      ADD_FAILURE() << "opened at " << n;
    } catch (const NotQueryable&) {
      ADD_FAILURE() << "not queryable at " << n;
    } catch (const Error&) {
    }
  }
}

}  // namespace
}  // namespace qel
