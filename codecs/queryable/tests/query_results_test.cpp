// Query results pinned on tables of many cell kinds: every predicate kind on
// both queryable codecs, with and without bloom filters, must keep giving the
// same rows whatever the block payloads look like inside. The digests were
// taken from the codecs as they answered before their blocks were modeled.
#include <gtest/gtest.h>

#include <random>

#include "common/file_io.h"
#include "codecs/qcolumnar/queryable_columnar.h"
#include "codecs/qjson/queryable_json.h"

namespace qel {
namespace {

using J = QueryValue;

// Matched rows, their order and every cell, in one line.
std::string digest(const QueryResult& q) {
  // Each byte of each cell is folded into h by xor then multiply, and a 0x1f byte closes every
  // cell so "ab","c" and "a","bc" hash apart; with no rows h keeps its seed, which is why the
  // zero-row expectations end in 1469598103934665603.
  std::uint64_t h = 1469598103934665603ULL;
  auto mix = [&](std::string_view s) {
    for (unsigned char ch : s) h = (h ^ ch) * 1099511628211ULL;
    h = (h ^ 0x1f) * 1099511628211ULL;
  };
  for (const Row& row : q.rows) {
    // A null cell is hashed as the five bytes \x01 n u l l, keeping it apart from an empty cell
    // and from the text null.
    for (const Cell& c : row) mix(c ? *c : std::string("\x01null", 5));
    mix("\n");
  }
  // The digest reads rows:groups_scanned:hash, so a change in how many row groups were read fails
  // the test as surely as a change in the rows.
  return std::to_string(q.rows.size()) + ":" + std::to_string(q.stats["groups_scanned"].get<std::uint64_t>()) + ":" +
         std::to_string(h);
}

// 3000 rows plus a header from a fixed seed, so the table is the same each run; columns mix
// timestamps, prices, signed ints, quoted text holding a comma, empty cells, leading-zero codes
// and a column of ints, -0 and n/a.
std::string table_csv() {
  std::mt19937 rng(11);
  const char* kinds[] = {"alpha", "beta", "\"gamma, quoted\"", "delta", ""};
  std::string t = "id,when,price,qty,kind,code,note,odd\n";
  for (int i = 0; i < 3000; ++i) {
    char when[40];
    // Month is 1 + i/300, so rows fall in months 1 to 10 in order.
    std::snprintf(when, sizeof when, "2024-%02d-%02d %02d:%02d:%02d", 1 + i / 300, 1 + i % 28, i % 24, i % 60,
                  static_cast<int>(rng() % 60));
    int cents = static_cast<int>(rng() % 100000);
    // A price drops its fraction when the last cent digit is 0: 12345 cents gives 123.45, 12340
    // gives 123.
    std::string price = std::to_string(cents / 100) + (cents % 10 ? "." + std::to_string(cents % 100) : "");
    t += std::to_string(1000 + i) + "," + when + "," + price + "," + std::to_string(static_cast<int>(rng() % 200) - 100) +
         "," + kinds[rng() % 5] + "," + (i % 9 == 0 ? "007" : std::to_string(rng() % 1000)) + ",\"note " +
         std::to_string(i % 37) + ", more\"," + (i % 97 == 0 ? "n/a" : (i % 11 == 0 ? "-0" : std::to_string(i % 13))) +
         "\n";
  }
  return t;
}

// id counts 0 to 2999, ts has a zero-padded day from 1 to 28, v is a signed number with one
// fraction digit, tag is null on every seventh row and ok is false on every third.
std::string table_ndjson() {
  std::mt19937 rng(12);
  std::string t;
  for (int i = 0; i < 3000; ++i) {
    t += "{\"id\":" + std::to_string(i) + ",\"ts\":\"2024-05-" + (i % 28 < 9 ? "0" : "") + std::to_string(i % 28 + 1) +
         "T10:00:00Z\",\"v\":" + std::to_string(static_cast<int>(rng() % 1000) - 500) + "." +
         std::to_string(rng() % 10) + ",\"tag\":" + (i % 7 == 0 ? "null" : "\"t" + std::to_string(rng() % 4) + "\"") +
         ",\"ok\":" + (i % 3 ? "true" : "false") + "}\n";
  }
  return t;
}

struct Query {
  const char* label;
  Where where;
  Select select;
};

// Writes input to a temporary file, encodes it once and runs every query against the same streams,
// returning one digest per query in the order given.
template <typename Codec>
std::vector<std::string> run_all(Codec&& codec, const std::string& input, const std::vector<Query>& queries) {
  TempFile f(".in");
  {
    auto w = f.writer();
    w.write(input);
    w.close();
  }
  EncodeResult r = codec.encode(f.path());
  std::vector<std::string> out;
  for (const Query& q : queries) out.push_back(digest(codec.query(r.streams, q.where, q.select)));
  return out;
}

// Columns are picked by index or by header name; a select of nullopt returns every column, a
// vector only those listed; "nothing" asks for ids above any in the table, so no group is scanned
// and the digest begins 0:0.
const std::vector<Query>& columnar_queries() {
  static const std::vector<Query> q = {
      {"everything", {}, std::nullopt},
      {"int range", {{J(0), J::array({1500, 1600})}}, std::nullopt},
      {"int open low", {{J("id"), J::array({nullptr, 1010})}}, std::vector<J>{J(0), J(2)}},
      {"int open high", {{J(0), J::array({3990, nullptr})}}, std::vector<J>{J(3)}},
      {"int equality", {{J(3), J::array({"=", -7})}}, std::vector<J>{J(0), J(3)}},
      {"decimal range", {{J(2), J::array({10.5, 12.25})}}, std::vector<J>{J(0), J(2)}},
      {"decimal equality as text", {{J(2), J::array({"=", "123.4"})}}, std::nullopt},
      {"text equality", {{J(4), J::array({"=", "gamma, quoted"})}}, std::vector<J>{J(0), J(4), J(6)}},
      {"empty text equality", {{J(4), J::array({"=", ""})}}, std::vector<J>{J(0)}},
      {"text range", {{J(1), J::array({"2024-03-05", "2024-03-07"})}}, std::vector<J>{J(1)}},
      {"leading zeros as text", {{J(5), J::array({"=", "007"})}}, std::vector<J>{J(0), J(5)}},
      {"mixed column", {{J(7), J::array({"=", "-0"})}}, std::vector<J>{J(0), J(7)}},
      {"two predicates", {{J(4), J::array({"=", "beta"})}, {J(0), J::array({2000, 2600})}}, std::vector<J>{J(1), J(2)}},
      {"nothing", {{J(0), J::array({99999, nullptr})}}, std::nullopt},
  };
  return q;
}

const std::vector<Query>& json_queries() {
  static const std::vector<Query> q = {
      {"everything", {}, std::nullopt},
      {"int range", {{J("id"), J::array({100, 200})}}, std::vector<J>{J("id"), J("v")}},
      {"decimal open low", {{J("v"), J::array({nullptr, -480.5})}}, std::nullopt},
      {"text equality", {{J("tag"), J::array({"=", "t2"})}}, std::vector<J>{J("id")}},
      {"null equality", {{J("tag"), J::array({"=", nullptr})}}, std::vector<J>{J("id")}},
      {"bool equality", {{J("ok"), J::array({"=", false})}, {J("id"), J::array({0, 90})}}, std::nullopt},
      {"text range", {{J("ts"), J::array({"2024-05-03", "2024-05-04"})}}, std::vector<J>{J("ts"), J("id")}},
  };
  return q;
}

// With row groups of 700, 3000 rows make 5 groups, the middle field whenever every group is
// scanned; the same expectations serve with and without bloom filters, so blooms must change
// neither the rows nor the count of groups scanned.
TEST(QueryResults, UnchangedOnTablesOfManyCellKinds) {
  const std::vector<std::string> plain = {
      "3000:5:1823408013327282389",  "101:1:1904939492944394008",  "11:1:7189474440346708564",
      "10:1:14206333961237097627",   "14:5:12281715460386797259",  "7:5:6710940175185632107",
      "0:5:1469598103934665603",     "602:5:3403517425456077070",  "567:5:2034069533674311354",
      "20:2:13905716924401394846",   "334:5:7571230856971062331",  "270:5:16017918542090066371",
      "119:2:2135668917729456428",   "0:0:1469598103934665603"};
  std::vector<std::string> got;
  for (bool bloom : {false, true}) {
    got = run_all(QueryableColumnar(",", 700, bloom, true), table_csv(), columnar_queries());
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(got[i], plain[i]) << columnar_queries()[i].label << (bloom ? " with bloom" : "");
  }
  const std::vector<std::string> json = {
      "3000:5:2812055691878086825", "101:1:4219815239967667458", "69:5:15591449958030782214",
      "657:5:11580350107968407030", "429:5:8179915430736021133", "31:1:4574134286293423539",
      "108:5:1326541878997685042"};
  got = run_all(QueryableJSON(700), table_ndjson(), json_queries());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], json[i]) << json_queries()[i].label;
}

}  // namespace
}  // namespace qel
