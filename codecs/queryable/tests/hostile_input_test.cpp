// Untrusted streams: damaged meta, index, blocks and tail regions must end in
// a qel error (never a crash or an oversized allocation), and a few exact
// cases show the checks that matter.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "common/file_io.h"
#include "core/varint.h"
#include "codecs/queryable/block_codec.h"
#include "codecs/queryable/fuzz/exercise.h"
#include "codecs/queryable/queryable_format.h"
#include "codecs/queryable/table_decoder.h"
#include "codecs/queryable/tail_region.h"
#include "codecs/qcolumnar/queryable_columnar.h"
#include "tests/support/run_program.h"

namespace qel {
namespace {

StreamMap encoded(Codec& codec, const std::string& text) {
  TempFile f;
  auto w = f.writer();
  w.write(text);
  w.close();
  return codec.encode(f.path()).streams;
}

TEST(HostileInput, MutatedStreamsFailCleanly) {
  QueryableColumnar qc(",", 3, /*bloom=*/true, /*quote_aware=*/true);
  QueryableJSON qj(2);
  const StreamMap seeds[] = {
      encoded(qc, "id,name\n1,a\n2,\"b\"\n3,c\nragged\n4,d\n"),
      encoded(qj, "{\"a\":1,\"b\":\"x\"}\n[0]\n{\"a\":2,\"b\":null}\n{\"a\":3,\"b\":\"b\"}"),
      // Row layouts, a layout block per group and a row left to the tail.
      encoded(qj, "{\"a\": 1, \"b\": [2]}\n{\"b\":\"x\",\"a\":2,\"a\":3}\n[0]\n{\"a\":4}\n{ }"),
      // A header and rows the blocks cannot hold, answered from the tail.
      encoded(qc, "\"i\nd\",b\r\n1,a\r\n2,\"x\ny\"\r\n3,b\n4,\"c\"d\r5,e\r\n"),
  };
  std::mt19937 rng(12345);
  for (const StreamMap& seed : seeds) {
    std::string base = fuzzing::input_of(seed);
    fuzzing::exercise(base);
    for (int round = 0; round < 1500; ++round) {
      std::string s = base;
      int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits && !s.empty(); ++e) {
        std::size_t at = rng() % s.size();
        switch (rng() % 4) {
          case 0: s[at] = static_cast<char>(rng()); break;
          case 1: s.resize(at); break;
          case 2: s.insert(at, 1, static_cast<char>(rng())); break;
          default: s[at] = static_cast<char>(s[at] ^ (1 << (rng() % 8))); break;
        }
      }
      fuzzing::exercise(s);
    }
  }
}

// What meta says of a delimited table's tail is checked against the rest of
// meta, and names read from the tail against the tail itself.
TEST(HostileInput, TailRowsOfADelimitedTableAreChecked) {
  QueryableColumnar qc(",", 2, false, /*quote_aware=*/true);
  const StreamMap good = encoded(qc, "\"na\nme\",v\n1,2\n3,4\n");
  const QueryMeta m = parse_meta(good.get_or_empty("meta"));
  ASSERT_TRUE(m.first_record_in_tail && m.header);
  EXPECT_EQ(qc.query(good, {{QueryValue("v"), QueryValue::array({"=", "4"})}}).rows, (std::vector<Row>{{"3", "4"}}));
  const struct {
    const char* name;
    std::function<void(QueryMeta&)> damage;
    const char* refusal;
  } refused[] = {
      {"a header row in no group", [](QueryMeta& x) { x.first_record_in_tail = false, x.n_struct = x.nrg = 0; },
       "corrupt queryable meta (header)"},
      {"a first record in the tail of a table without a tail",
       [](QueryMeta& x) { x.nlines = x.n_struct, x.tail_rows = 0, x.tail_len = 0, x.payload_len = x.tail_off; },
       "corrupt queryable meta (first record)"},
      {"more tail rows than tail records", [](QueryMeta& x) { x.tail_rows = x.nlines - x.n_struct + 1; },
       "corrupt queryable meta (tail rows)"},
      {"row layouts in a delimited table", [](QueryMeta& x) { x.layout_column = true; },
       "corrupt queryable meta (flags)"},
      {"a first record in the tail of a JSON table", [](QueryMeta& x) { x.kind = KIND_QJSON, x.header = false; },
       "corrupt queryable meta (flags)"},
  };
  for (const auto& c : refused) {
    QueryMeta bad = m;
    c.damage(bad);
    try {
      parse_meta(encode_meta(bad));
      ADD_FAILURE() << c.name << ": not refused";
    } catch (const QELError& e) {
      EXPECT_STREQ(e.what(), c.refusal) << c.name;
    }
  }

  // Meta says the first record is in the tail, but the tail starts later.
  const std::string shifted_tail = [] {
    TailWriter w(BlockBackend::Zstd);
    w.add(1, "\"na\nme\",v");
    return w.finish();
  }();
  StreamMap damaged = good;
  std::string blocks = good.get_or_empty("blocks");
  blocks.replace(m.tail_off, m.tail_len, shifted_tail);
  QueryMeta moved = m;
  moved.tail_len = shifted_tail.size();
  moved.payload_len = moved.tail_off + moved.tail_len;
  damaged.set("meta", encode_meta(moved));
  damaged.set("blocks", blocks);
  EXPECT_THROW(qc.query(damaged, {{QueryValue("v"), QueryValue::array({"=", "4"})}}), QELError);
}

// The names a table carried on from another container keeps in meta: one to
// a column, exactly as long as its head says, never beside a header record
// or the flag that the table names nothing; the size check before the meta
// is read in full makes room for them.
TEST(HostileInput, MetaNamesAreChecked) {
  QueryMeta m;
  m.nlines = m.n_struct = 2;
  m.rg = 2;
  m.nrg = 1;
  m.ncols = 2;
  m.coltypes = {T_TEXT, T_INT};
  m.delim = ",";
  m.tail_rows = 0;
  m.names = std::vector<std::string>{"", std::string(3000, 'n')};
  const std::string meta = encode_meta(m);
  EXPECT_EQ(parse_meta(meta).names, m.names);
  const StreamLimit* limit = queryable_stream_limits().fixed("meta");
  ASSERT_NE(limit, nullptr);
  EXPECT_GE(limit->check_head(meta.substr(0, STREAM_HEAD_BYTES)), meta.size());

  EXPECT_THROW(parse_meta(meta.substr(0, meta.size() - 1)), QELError);
  EXPECT_THROW(parse_meta(meta + "x"), QELError);
  QueryMeta bad = m;
  bad.names = std::vector<std::string>{"only one"};
  EXPECT_THROW(parse_meta(encode_meta(bad)), QELError);
  bad = m;
  bad.header = true;
  EXPECT_THROW(parse_meta(encode_meta(bad)), QELError);
  bad = m;
  bad.unnamed = true;
  EXPECT_THROW(parse_meta(encode_meta(bad)), QELError);
  bad = m;
  bad.kind = KIND_QJSON;
  bad.delim.reset();
  EXPECT_THROW(parse_meta(encode_meta(bad)), QELError);
}

TEST(HostileInput, HugeCountsAreRefusedBeforeAllocating) {
  QueryMeta m;
  m.nlines = m.n_struct = 1ULL << 60;
  m.rg = 1;
  m.nrg = m.n_struct;
  m.ncols = 3;
  m.coltypes = {T_INT, T_INT, T_INT};
  m.delim = ",";
  m.tail_off = m.payload_len = 10;
  QueryMeta parsed = parse_meta(encode_meta(m));
  EXPECT_THROW(parse_index(std::string(40, '\x01'), parsed), QELError);
  m.ncols = 1ULL << 40;
  EXPECT_THROW(parse_meta(encode_meta(m)), QELError);
}

TEST(HostileInput, BlocksAreCheckedAndCapped) {
  EXPECT_THROW(_block_decompress(""), QELError);
  EXPECT_THROW(_block_decompress("\x07xyz"), QELError);
  std::string good = block_compress("a\nb", "", BlockBackend::Auto);
  EXPECT_EQ(_block_decompress(good), "a\nb");
  EXPECT_THROW(_block_decompress(good.substr(0, good.size() - 1)), QELError);
  EXPECT_THROW(_block_decompress(good + "x"), QELError);
}

// A meta that claims a huge row group over a one-cell block: the query reads
// that block, finds the cell count wrong and stops, sizing nothing by the
// claim first.
TEST(HostileInput, RowCountsAreConfirmedByABlockFirst) {
  QueryMeta m;
  m.nlines = m.n_struct = m.rg = 1ULL << 29;
  m.nrg = 1;
  m.ncols = 1;
  m.coltypes = {T_TEXT};
  m.delim = ",";
  std::string block = block_compress("a", "", BlockBackend::Zstd);
  m.tail_off = m.payload_len = block.size();
  IndexEntry e;
  e.clen = block.size();
  StreamMap s;
  s.set("meta", encode_meta(m));
  s.set("index", encode_index({e}, m.coltypes));
  s.set("blocks", block);
  // Each query refuses the claim after reading its one block.
  auto refused_after_one_read = [&] {
    for (const Select& select : {Select{}, Select{std::vector<QueryValue>{}}}) {
      int reads = 0;
      ReadBlock read = [&](std::uint64_t off, std::uint64_t clen) {
        ++reads;
        return block.substr(off, clen);
      };
      try {
        QueryableColumnar().query(s, {}, select, read);
        return false;
      } catch (const QELError&) {
      }
      if (reads != 1) return false;
    }
    return true;
  };
  EXPECT_TRUE(refused_after_one_read());
  // A per-row vector sized by the claim would take 512 MiB: with far less to
  // grow by, it fails to allocate, and the query is no QELError.
  EXPECT_TRUE(testing_support::passes_in_capped_child(refused_after_one_read, std::uint64_t{128} << 20));
}

// Blocks can expand a thousandfold, so the decoded table is bounded: the
// limit holds for the output and for one row group's decoded blocks.
TEST(HostileInput, DecodedTablesStopAtTheOutputLimit) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "row" + std::to_string(i) + "," + std::string(50, 'x') + "\n";
  QueryableColumnar codec(",", 500);
  StreamMap s = encoded(codec, text);
  RowWriter join = [](std::string& out, const RowCells& row) {
    for (std::size_t c = 0; c < row.cells.size(); ++c) {
      if (c) out += ',';
      out.append(row.cells[c]);
    }
  };
  struct Case {
    std::uint64_t limit;
    bool refused;
  };
  for (const Case& c : {Case{text.size(), false}, Case{text.size() - 1, true}, Case{text.size() / 2, true},
                        Case{1000, true}}) {
    if (c.refused) {
      EXPECT_THROW(decode_table(s, KIND_QCOLUMNAR, join, c.limit), QELError) << c.limit;
    } else {
      EXPECT_EQ(decode_table(s, KIND_QCOLUMNAR, join, c.limit), text);
    }
  }
}

}  // namespace
}  // namespace qel
