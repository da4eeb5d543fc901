// `qel query` on damaged queryable containers: a changed byte in any block
// either leaves the printed rows exactly as they were (the byte lies in a
// block the query never uses, or in a part no row depends on) or ends the
// query with one "error:" line, a non-zero status and no row; an extract
// from a damaged block writes no file.
#include <gtest/gtest.h>

#include <filesystem>

#include "container/constants.h"
#include "container/integrity.h"
#include "container/stream_table.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace qel::testing_support {
namespace {

std::string table_csv() {
  std::string csv = "id,city,amount\n";
  const char* cities[] = {"Lyon", "Oslo", "Quito", "Perth", "Hanoi"};
  for (int i = 0; i < 60; ++i)
    csv += std::to_string(i * 7) + "," + cities[i % 5] + "," + std::to_string(i * 13 % 101) + ".25\n";
  return csv;
}

std::string table_ndjson() {
  std::string text;
  const char* tags[] = {"red", "green", "blue"};
  for (int i = 0; i < 60; ++i)
    text += "{\"n\":" + std::to_string(i * 3) + ",\"tag\":\"" + tags[i % 3] + "\",\"ok\":" +
            (i % 2 ? "true" : "false") + "}\n";
  return text;
}

// Where the stored "blocks" payload lies in the container file.
std::pair<std::size_t, std::size_t> blocks_span(const std::string& file) {
  std::string_view core = _split_integrity(file).core;
  StreamMap streams = unpack(core, 5);
  const std::string& blocks = streams.get_or_empty("blocks");
  std::size_t at = core.rfind(blocks);
  EXPECT_NE(at, std::string::npos);
  return {at, blocks.size()};
}

struct Kind {
  const char* codec;
  const char* input_name;
  std::string input;
  std::vector<std::string> query;  // arguments after the container
};

TEST(DamagedQuery, NoRowFromADamagedBlock) {
  const Kind kinds[] = {
      {"qcolumnar", "t.csv", table_csv(), {}},
      {"qcolumnar", "t.csv", table_csv(), {"--where", "amount:20:80", "--select", "city,id"}},
      {"qjson", "t.ndjson", table_ndjson(), {"--eq", "tag:blue"}},
      {"qjson", "t.ndjson", table_ndjson(), {}},
  };
  for (const Kind& k : kinds) {
    ScratchDir dir;
    dir.write(k.input_name, k.input);
    ASSERT_EQ(run_qel({"compress", k.codec, dir.file(k.input_name), dir.file("t.qel"), "--keep-queryable",
                       "--row-group", "16"})
                  .status,
              0);
    const std::string good = slurp_file(dir.file("t.qel"));
    std::vector<std::string> args{"query", dir.file("bad.qel")};
    args.insert(args.end(), k.query.begin(), k.query.end());
    dir.write("bad.qel", good);
    const ProgramResult clean = run_qel(args);
    ASSERT_EQ(clean.status, 0) << clean.err;
    ASSERT_FALSE(clean.out.empty());

    auto [at, size] = blocks_span(good);
    int refused = 0;
    for (std::size_t i = at; i < at + size; i += 1 + size / 60) {
      std::string bad = good;
      bad[i] = static_cast<char>(bad[i] ^ 0x10);
      dir.write("bad.qel", bad);
      const ProgramResult r = run_qel(args);
      if (r.status == 0) {
        EXPECT_EQ(r.out, clean.out) << k.codec << " byte " << i << " changed the rows without an error";
        continue;
      }
      ++refused;
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.out, "") << k.codec << " byte " << i;
      EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
    EXPECT_GT(refused, 0) << k.codec;
  }
}

TEST(DamagedQuery, ExtractFromADamagedBlockWritesNoFile) {
  ScratchDir dir;
  dir.write("t.csv", table_csv());
  ASSERT_EQ(run_qel({"compress", "qcolumnar", dir.file("t.csv"), dir.file("t.qel"), "--keep-queryable"}).status, 0);
  const std::string good = slurp_file(dir.file("t.qel"));
  auto [at, size] = blocks_span(good);
  int refused = 0;
  for (std::size_t i = at; i < at + size; i += 1 + size / 12) {
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    dir.write("bad.qel", bad);
    const ProgramResult r = run_qel({"query", dir.file("bad.qel"), "--extract", dir.file("sub.qel")});
    if (r.status == 0) {
      std::filesystem::remove(dir.file("sub.qel"));
      continue;
    }
    ++refused;
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("sub.qel"))) << "byte " << i;
    EXPECT_EQ(dir.entry_count(), 3u);  // t.csv, t.qel, bad.qel
  }
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace qel::testing_support
