// The seek/range reader on containers made by the real codecs and on hand-
// built stream tables: refusals and damaged tables, block ranges, reference
// resolution, names, the byte accounting of scans, and close.
#include "readers/range_reader.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/errors.h"
#include "common/printed_forms.h"
#include "readers/qel_reader.h"
#include "readers/tests/container_fixtures.h"
#include "tests/support/read_calls.h"
#include "tests/support/run_program.h"

namespace qel {
namespace {

using readers_testing::container_bytes;
using readers_testing::make_container;
using readers_testing::table_entry;
using readers_testing::unnamed;
using readers_testing::with_header;
using readers_testing::zoned_streams;
using testing_support::ScratchDir;

const std::string CSV = "id,ts,name\n1,100,abc\n2,200,b\n3,300,abc\n4,400,x\n5,500,name\n";

class RangeReaderTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::string make(const std::string& domain, const std::string& text, std::int64_t row_group = 2,
                   const std::string& name = "t.qel") {
    return make_container(dir, domain, text, row_group, name);
  }
  // A hand-written table: MAGIC, codec byte, count, entries.
  std::string table(const std::string& name, std::uint64_t count, const std::string& entries, int codec = 7) {
    return dir.write(name, MAGIC + std::string(1, static_cast<char>(codec)) + encode_varint(count) + entries);
  }
};

TEST_F(RangeReaderTest, FilesThatAreNotQueryableContainers) {
  const std::string not_qel = " is not an QEL file";
  const std::string other_codec = " is not a queryable (qcolumnar/qjson) file";
  const std::string packed = pack(StreamMap{}).body;
  const struct {
    const char* name;
    std::string bytes;
    std::string tail;
  } cases[] = {
      {"empty", "", not_qel},
      {"three bytes", "QEL", not_qel},
      {"wrong magic", "QEL\x03\x07" + packed, not_qel},
      {"plain text", "id,ts\n1,2\n", not_qel},
      {"jsondoc codec", MAGIC + '\x06' + packed, other_codec},
      {"raw container", MAGIC + '\xff' + '\x00' + "payload", other_codec},
      {"bundle", MAGIC + '\x0c' + packed, other_codec},
  };
  for (const auto& c : cases) {
    const std::string path = dir.write("x.qel", c.bytes);
    try {
      RangeReader r(path);
      ADD_FAILURE() << c.name << " opened";
    } catch (const NotQueryable& e) {
      EXPECT_EQ(e.what(), repr_text(path) + c.tail) << c.name;
    }
  }
  // The magic alone has no codec byte: out of range, not "not queryable".
  EXPECT_THROW(RangeReader(dir.write("m.qel", MAGIC)), IndexLookup);
  // The file system's own errors, named as their errno says.
  std::filesystem::create_directory(dir.file("folder.qel"));
  for (const auto& [name, kind] : {std::pair{"missing.qel", "FileNotFoundError"}, {"folder.qel", "IsADirectoryError"}}) {
    try {
      RangeReader r(dir.file(name));
      ADD_FAILURE() << name;
    } catch (const OSError& e) {
      EXPECT_STREQ(e.kind(), kind);
    }
  }
}

TEST_F(RangeReaderTest, DamagedStreamTables) {
  const StreamMap good = zoned_streams(T_INT, {{ZoneValue{1L}, ZoneValue{5L}}});
  const std::string meta = table_entry("meta", B_STORED, good.get_or_empty("meta").size(), good.get_or_empty("meta"));
  const std::string wide = std::string(9, '\xff') + '\x02';  // 2^64 and above
  const struct {
    const char* name;
    std::uint64_t count;
    std::string entries;
    std::string kind;
    std::string message;
  } cases[] = {
      {"no streams", 0, "", "KeyError", "'meta'"},
      {"only meta", 1, meta, "KeyError", "'index'"},
      {"count cut", 3, "\x85", "EOFError", "truncated varint"},
      {"name length cut", 2, meta + "\x80", "EOFError", "truncated varint"},
      {"no back-end byte", 1, "\x04meta", "IndexError", ""},
      {"name longer than the file", 1, "\xff\xff\x03meta", "IndexError", ""},
      {"payload length cut", 1, "\x04meta\x02", "EOFError", "truncated varint"},
      {"name not UTF-8", 1, table_entry("m\xff", B_STORED, 1, "x"), "UnicodeDecodeError", ""},
      {"xz payload cut short", 1, table_entry("meta", B_XZ, 40, "\xfd" "7zXZ"), "QELError", ""},
      {"length of 2^64", 1, "\x04meta\x02" + wide, "QELError", "varint value exceeds 64 bits"},
  };
  for (const auto& c : cases) {
    try {
      RangeReader r(table("d.qel", c.count, c.entries));
      ADD_FAILURE() << c.name << " opened";
    } catch (const Error& e) {
      EXPECT_STREQ(e.kind(), c.kind.c_str()) << c.name << ": " << e.what();
      if (!c.message.empty()) {
        EXPECT_EQ(e.what(), c.message) << c.name;
      }
    }
  }
  // Any number of continuation bytes: a long zero-valued varint is a count of 0.
  try {
    RangeReader r(dir.write("z.qel", MAGIC + '\x07' + std::string(30, '\x80') + '\x00'));
    ADD_FAILURE();
  } catch (const KeyLookup& e) {
    EXPECT_STREQ(e.what(), "'meta'");
  }
}

TEST_F(RangeReaderTest, BlockRangesAndHeaderBytes) {
  const std::string path = make("qcolumnar", CSV);
  RangeReader r(path);
  const std::uint64_t len = r.blocks_length();
  ASSERT_GT(len, 5u);
  EXPECT_EQ(r._read_block(0, len).size(), len);
  EXPECT_EQ(r.header_bytes(), static_cast<i128>(r.file_size()) - len);
  const std::string l = std::to_string(len);
  const struct {
    i128 off, clen;
    std::string range;
  } bad[] = {{0, len + 1, "[0," + std::to_string(len + 1) + ")"}, {-1, 1, "[-1,0)"}, {5, -1, "[5,4)"}};
  for (const auto& b : bad) {
    try {
      r._read_block(b.off, b.clen);
      ADD_FAILURE() << b.range;
    } catch (const InvalidValue& e) {
      EXPECT_EQ(e.what(), "block range " + b.range + " outside blocks region (len " + l + ")");
    }
  }
  // The block bytes are those of the stream table's blocks payload.
  const StreamMap streams = unpack(testing_support::slurp_file(path), 5);
  EXPECT_EQ(r._read_block(1, len - 2), streams.get_or_empty("blocks").substr(1, len - 2));
}

TEST_F(RangeReaderTest, StatedLengthsBeyondTheFile) {
  // "blocks" claims 2^64 - 1 bytes: recorded as stated, header bytes negative,
  // ranges compared and printed without overflow.
  const StreamMap s = zoned_streams(T_INT, {{ZoneValue{1L}, ZoneValue{5L}}});
  const std::string entries = table_entry("meta", B_STORED, s.get_or_empty("meta").size(), s.get_or_empty("meta")) +
                              table_entry("index", B_STORED, s.get_or_empty("index").size(), s.get_or_empty("index")) +
                              table_entry("blocks", B_STORED, UINT64_MAX, s.get_or_empty("blocks"));
  RangeReader r(table("huge.qel", 3, entries));
  EXPECT_EQ(r.blocks_length(), UINT64_MAX);
  EXPECT_EQ(r.header_bytes(), static_cast<i128>(r.file_size()) - static_cast<i128>(UINT64_MAX));
  try {
    r._read_block(static_cast<i128>(UINT64_MAX), 1);
    ADD_FAILURE();
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(),
                 "block range [18446744073709551615,18446744073709551616) outside blocks region (len "
                 "18446744073709551615)");
  }
  // A read inside the stated region but past the file end returns what is there.
  EXPECT_EQ(r._read_block(0, 1u << 30), s.get_or_empty("blocks"));
  // A scan that reads no block still counts the (negative) header bytes.
  QueryResult q = r.scan({{QueryValue(0), QueryValue::array({100, 200})}});
  EXPECT_EQ(q.stats["block_bytes_read"], 0);
  EXPECT_EQ(q.stats["file_bytes_read"].get<double>(), static_cast<double>(r.header_bytes()));
}

TEST_F(RangeReaderTest, ContainerWithoutBlocks) {
  StreamMap s = zoned_streams(T_INT, {{ZoneValue{1L}, ZoneValue{5L}}});
  StreamMap no_blocks;
  no_blocks.set("meta", s.get_or_empty("meta"));
  no_blocks.set("index", s.get_or_empty("index"));
  RangeReader r(dir.write("nb.qel", container_bytes(no_blocks)));
  EXPECT_FALSE(r.blocks_offset());
  EXPECT_EQ(r.header_bytes(), static_cast<i128>(r.file_size()));
  EXPECT_THROW(r._read_block(0, 0), QELError);
  try {
    r._read_block(0, 1);
    ADD_FAILURE();
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "block range [0,1) outside blocks region (len 0)");
  }
  EXPECT_THROW(r.scan(), InvalidValue);
  // Skipping every group needs no block.
  QueryResult none = r.scan({{QueryValue(0), QueryValue::array({6, 9})}});
  EXPECT_TRUE(none.rows.empty());
  EXPECT_EQ(none.stats["file_bytes_read"], r.file_size());
}

TEST_F(RangeReaderTest, ResolveAndColumnTypes) {
  RangeReader r(make("qcolumnar", "id,c5,c5,name\n1,2,3,x\n4,5,6,y\n"));
  EXPECT_EQ(r.column_names(), (std::vector<std::string>{"id", "c5", "c5", "name"}));
  const struct {
    QueryValue ref;
    std::int64_t want;
  } cases[] = {{3, 3},        {"3", 3},       {"-1", -1},     {"99", 99}, {"007", 7},
               {"name", 3},   {"c5", 1},      {"c2", 2},      {"C3", 3},  {"c0", 0}};
  for (const auto& c : cases) EXPECT_EQ(r.resolve(c.ref), c.want) << c.ref.dump();
  for (const char* unknown : {"c4", "C4", "c", "c-1", "x", "c 1"}) {
    try {
      r.resolve(unknown);
      ADD_FAILURE() << unknown;
    } catch (const KeyLookup& e) {
      EXPECT_EQ(e.what(), "unknown column/field " + repr_text(unknown));
    }
  }
  EXPECT_THROW(r.resolve("--2"), InvalidValue);
  EXPECT_EQ(r.coltype("-1"), T_TEXT);
  EXPECT_EQ(r.coltype("id"), T_INT);
  EXPECT_EQ(r.coltype(-4), T_INT);
  EXPECT_THROW(r.coltype(4), IndexLookup);
  EXPECT_THROW(r.coltype(-5), IndexLookup);

  // With two columns, "C2" names none.
  RangeReader two(make("qcolumnar", "1,2\n3,4\n", 2, "two.qel"));
  EXPECT_THROW(two.resolve("C2"), KeyLookup);
  EXPECT_EQ(two.resolve("c1"), 1);
}

// A table of many columns named in its header record: resolving each of its
// names reads that record (a block of every column) no more often than
// resolving one, and every name comes to its position. Each name read the
// record again: 40 names of 40 columns made some 1,600 reads where one
// name made 40.
TEST_F(RangeReaderTest, ManyNamesReadTheHeaderRecordOnce) {
  constexpr int kColumns = 40;
  std::string csv;
  for (int c = 0; c < kColumns; ++c) csv += (c ? ",n" : "n") + std::to_string(c);
  csv += "\n";
  for (int row = 0; row < 3; ++row) {
    for (int c = 0; c < kColumns; ++c) csv += (c ? "," : "") + std::to_string(row * c);
    csv += "\n";
  }
  const std::string path = make("qcolumnar", csv, 2, "wide.qel");
  if (!testing_support::read_calls()) GTEST_SKIP() << "this kernel counts no read calls (/proc/self/io)";
  // The read calls of opening a reader and resolving the first `names`
  // names, each to its position.
  const auto reads_to_resolve = [&](int names) {
    const std::uint64_t before = *testing_support::read_calls();
    {
      RangeReader r(path);
      for (int c = 0; c < names; ++c) EXPECT_EQ(r.resolve("n" + std::to_string(c)), c);
    }
    return *testing_support::read_calls() - before;
  };
  const std::uint64_t one = reads_to_resolve(1);
  const std::uint64_t every = reads_to_resolve(kColumns);
  EXPECT_LT(every, one + kColumns) << one << " read calls for one name, " << every << " for " << kColumns;
}

TEST_F(RangeReaderTest, ColumnNames) {
  // No row groups: no names.
  RangeReader empty(dir.write("e.qel", container_bytes(zoned_streams(T_INT, {}))));
  EXPECT_FALSE(empty.column_names());
  // A first block without a line feed is one whole name.
  StreamMap one = zoned_streams(T_TEXT, {{ZoneValue{std::string("a")}, ZoneValue{std::string("b")}}}, "only");
  RangeReader whole(dir.write("w.qel", container_bytes(with_header(one))));
  EXPECT_EQ(whole.column_names(), std::vector<std::string>{"only"});
  // A byte order mark that an earlier writer kept in the first name is no
  // part of it.
  StreamMap marked = zoned_streams(T_TEXT, {{ZoneValue{std::string("a")}, ZoneValue{std::string("b")}}},
                                   "\xEF\xBB\xBFonly\nb");
  EXPECT_EQ(RangeReader(dir.write("m.qel", container_bytes(with_header(marked)))).column_names(),
            std::vector<std::string>{"only"});
  // A first row said to be data names nothing; one of a table written before
  // that could be said, all text, still does.
  EXPECT_FALSE(RangeReader(dir.write("d.qel", container_bytes(unnamed(one)))).column_names());
  EXPECT_EQ(RangeReader(dir.write("o.qel", container_bytes(one))).column_names(), std::vector<std::string>{"only"});
  const StreamMap numbers = zoned_streams(T_INT, {{ZoneValue{std::int64_t{7}}, ZoneValue{std::int64_t{8}}}});
  EXPECT_FALSE(RangeReader(dir.write("n.qel", container_bytes(numbers))).column_names());
  RangeReader js(make("qjson", "{\"a\":1,\"b\":\"x\"}\n{\"a\":2,\"b\":\"y\"}\n", 2, "j.qel"));
  EXPECT_EQ(js.kind(), "qjson");
  EXPECT_EQ(js.column_names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(js.fields(), js.column_names());
  EXPECT_FALSE(whole.fields());
}

TEST_F(RangeReaderTest, ScansMatchTheInMemoryReaderAndCountBytes) {
  const std::string path = make("qcolumnar", CSV);
  RangeReader r(path);
  QELReader mem(path);
  const struct {
    const char* name;
    Where where;
    Select select;
  } cases[] = {
      {"everything", {}, std::nullopt},
      {"range on ts", {{QueryValue("ts"), QueryValue::array({"150", "350"})}}, std::vector<QueryValue>{"name", "c0"}},
      {"equality", {{QueryValue("c2"), QueryValue::array({"=", "abc"})}}, std::vector<QueryValue>{0}},
      {"no group matches", {{QueryValue(0), QueryValue::array({100, 200})}}, std::nullopt},
      {"empty projection", {{QueryValue(0), QueryValue::array({2, 3})}}, std::vector<QueryValue>{}},
  };
  for (const auto& c : cases) {
    Where resolved;
    for (const auto& [k, v] : c.where) resolved.emplace_back(QueryValue(r.resolve(k)), v);
    Select projection;
    if (c.select) {
      projection.emplace();
      for (const auto& k : *c.select) projection->push_back(QueryValue(r.resolve(k)));
    }
    const QueryResult got = r.scan(c.where, c.select);
    const QueryResult want = mem.scan(resolved, projection);
    EXPECT_EQ(got.rows, want.rows) << c.name;
    // The accounting: header bytes plus exactly the block bytes requested.
    const Stats& s = got.stats;
    EXPECT_EQ(s["block_bytes_read"], want.stats["bytes_read"]) << c.name;
    EXPECT_EQ(s["file_bytes_read"].get<std::int64_t>() - s["block_bytes_read"].get<std::int64_t>(),
              s["file_size"].get<std::int64_t>() - s["total_block_bytes"].get<std::int64_t>())
        << c.name;
    EXPECT_EQ(s["file_size"], std::filesystem::file_size(path)) << c.name;
    EXPECT_EQ(s["total_block_bytes"], r.blocks_length()) << c.name;
    std::vector<std::string> keys;
    for (const auto& [k, v] : s.items()) keys.push_back(k);
    EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()),
              (std::vector<std::string>{"file_size", "file_bytes_read", "block_bytes_read"}))
        << c.name;
  }
  EXPECT_EQ(r.scan({{QueryValue(0), QueryValue::array({100, 200})}}).stats["block_bytes_read"], 0);

  // Two references to one column: the later predicate holds.
  const QueryResult later =
      r.scan({{QueryValue("id"), QueryValue::array({1, 1})}, {QueryValue("c0"), QueryValue::array({4, 5})}},
             std::vector<QueryValue>{0});
  EXPECT_EQ(later.rows, (std::vector<Row>{{"4"}, {"5"}}));
  // An unknown select reference fails the scan and leaves the reader usable.
  EXPECT_THROW(r.scan({}, std::vector<QueryValue>{"nope"}), KeyLookup);
  EXPECT_EQ(r.scan().rows.size(), 5u);
}

TEST_F(RangeReaderTest, StreamsAfterBlocksAndRepeatedNames) {
  StreamMap s = zoned_streams(T_INT, {{ZoneValue{7L}, ZoneValue{8L}}});
  // Table order: meta, blocks, index, meta again (the later bytes count).
  const std::string meta = s.get_or_empty("meta"), index = s.get_or_empty("index"), blocks = s.get_or_empty("blocks");
  const std::string entries = table_entry("meta", B_STORED, 3, "bad") +
                              table_entry("blocks", B_STORED, blocks.size(), blocks) +
                              table_entry("index", B_STORED, index.size(), index) +
                              table_entry("meta", B_STORED, meta.size(), meta);
  RangeReader r(table("after.qel", 4, entries));
  // magic, codec byte, count (6), the first meta entry (10), blocks' name length, name, back-end, length (9).
  EXPECT_EQ(*r.blocks_offset(), static_cast<u128>(6 + 10 + 9));
  EXPECT_EQ(r.streams().size(), 2u);
  EXPECT_EQ(r.streams().entries().front().first, "meta");
  EXPECT_EQ(r.scan().rows, (std::vector<Row>{{"7"}, {"8"}}));
}

TEST_F(RangeReaderTest, DamagedContainersFailCleanly) {
  // Every cut and many single-byte changes either open and answer, or fail
  // with one of qel's error kinds: never a crash, never another exception.
  const std::string whole = testing_support::slurp_file(make("qcolumnar", CSV, 2, "d.qel"));
  auto attempt = [&](const std::string& bytes, const std::string& what) {
    try {
      RangeReader r(dir.write("x.qel", bytes));
      r.scan({{QueryValue(0), QueryValue::array({2, 4})}});
      r.column_names();
    } catch (const Error&) {
    } catch (const std::exception& e) {
      ADD_FAILURE() << what << ": " << e.what();
    }
  };
  for (std::size_t n = 0; n < whole.size(); ++n) attempt(whole.substr(0, n), "cut at " + std::to_string(n));
  for (std::size_t at = 5; at < whole.size(); at += 3)
    for (unsigned char v : {0x00, 0x7f, 0x80, 0xff}) {
      std::string b = whole;
      b[at] = static_cast<char>(v);
      attempt(b, "byte " + std::to_string(at));
    }
}

TEST_F(RangeReaderTest, Close) {
  RangeReader col(make("qcolumnar", CSV));
  RangeReader js(make("qjson", "{\"a\":1}\n{\"a\":2}\n", 2, "j.qel"));
  RangeReader named(make("qcolumnar", CSV, 2, "named.qel"));
  col.close();
  col.close();
  js.close();
  EXPECT_EQ(js.column_names(), std::vector<std::string>{"a"});
  EXPECT_EQ(js.resolve("a"), 0);
  EXPECT_EQ(col.resolve(2), 2);
  // A name needs the header record's blocks, also one resolved before the
  // close.
  EXPECT_EQ(named.resolve("ts"), 1);
  named.close();
  EXPECT_THROW(named.resolve("ts"), InvalidValue);
  EXPECT_THROW(named.name_position("ts"), InvalidValue);
  EXPECT_EQ(col.coltype(0), T_INT);
  EXPECT_THROW(col.column_names(), InvalidValue);
  EXPECT_THROW(js.scan(), InvalidValue);
  // A scan that reads no block still answers.
  EXPECT_EQ(col.scan({{QueryValue(0), QueryValue::array({100, 200})}}).stats["matched"], 0);
}

}  // namespace
}  // namespace qel
