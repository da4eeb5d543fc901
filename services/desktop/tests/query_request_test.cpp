// The query body as api_query reads it, the page export's names and the
// text form of container bytes, function by function.
#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/json_text.h"
#include "services/desktop/api_page.h"
#include "services/desktop/query_request.h"
#include "services/desktop/reply_text.h"

namespace qel::desktop {
namespace {

using Json = nlohmann::ordered_json;

TEST(QueryRequest, LimitForms) {
  const struct {
    Json limit;
    std::int64_t rows;
  } cases[] = {
      {50, 50},          {"50", 50},          {" 7 ", 7},        {"+3", 3},     {2.9, 2},
      {-2.9, 0},         {0, 0},              {-3, 0},           {"-3", 0},     {500000, kMaxQueryRows},
      {"99999999999999999999999", kMaxQueryRows}, {18446744073709551615ULL, kMaxQueryRows}, {1e300, kMaxQueryRows},
      {100000, 100000},  {"0007", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(read_limit(c.limit), c.rows) << c.limit.dump();
  for (const Json bad : {Json("5.5"), Json("abc"), Json(""), Json("1 2"), Json(true), Json(nullptr), Json::array()})
    EXPECT_THROW(read_limit(bad), Error) << bad.dump();
  EXPECT_EQ(read_query_request(R"({"path": "p"})").limit, kDefaultQueryRows);
}

TEST(QueryRequest, KeysConditionsAndSources) {
  const QueryRequest r = read_query_request(
      R"({"where": {"2": [100, null], "price": ["=", "42", "ignored"], "-1": [1], "02": [5, 6]},
          "select": [0, "name"], "path": "/data/x.qel"})");
  ASSERT_EQ(r.where.size(), 3u);
  // "02" names position 2 again: its condition replaces the first, in its place.
  EXPECT_EQ(r.where[0].first, Json(2));
  EXPECT_EQ(r.where[0].second, Json::array({5, 6}));
  EXPECT_EQ(r.where[1].first, Json("price"));
  EXPECT_EQ(r.where[1].second, Json::array({"=", "42"}));
  EXPECT_EQ(r.where[2].first, Json(-1));
  EXPECT_EQ(r.select, (std::vector<QueryValue>{0, "name"}));
  EXPECT_EQ(r.path, "/data/x.qel");
  EXPECT_FALSE(r.url);

  // A non-empty url wins; an empty one falls back to the path.
  EXPECT_EQ(read_query_request(R"({"url": "http://h/x.qel", "path": 3})").url, "http://h/x.qel");
  EXPECT_EQ(read_query_request(R"({"url": "", "path": "p"})").path, "p");
  EXPECT_TRUE(read_query_request(R"({"where": {}, "select": null, "path": "p"})").where.empty());

  const char* bad[] = {
      "",  // no path
      "{}", "[1]", "not json", R"({"url": 5})", R"({"path": 5})",
      R"({"where": [1], "path": "p"})", R"({"where": {"0": 5}, "path": "p"})",
      R"({"where": {"0": "ab"}, "path": "p"})", R"({"where": {"0": {"a": 1}}, "path": "p"})",
      R"({"where": {"0": null}, "path": "p"})", R"({"where": {"0": []}, "path": "p"})",
      R"({"where": {"0": ["="]}, "path": "p"})", R"({"where": {"--2": [1, 2]}, "path": "p"})",
      R"({"select": "name", "path": "p"})", R"({"limit": "x", "path": "p"})",
  };
  for (const char* body : bad) EXPECT_THROW(read_query_request(body), Error) << body;
}

// A key naming the reference of an earlier one (the same position, however
// spelt, or the same name) replaces that one's condition in its place,
// however many conditions stand between; a name is never a position.
TEST(QueryRequest, ConditionsOfOneReferenceReplaceInPlace) {
  // Positions 0 ... n-1, each [i], then `more`; and what they read as.
  const auto positions = [](std::size_t n, const std::string& more) {
    std::string text = "{";
    for (std::size_t i = 0; i < n; ++i)
      text += (i ? ", \"" : "\"") + std::to_string(i) + "\": [" + std::to_string(i) + "]";
    return text + ", " + more + "}";
  };
  const auto read = [](std::size_t n, const std::string& more) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i)
      text += (i ? ", [" : "[") + std::to_string(i) + ", [" + std::to_string(i) + "]]";
    return text + (more.empty() ? "" : ", " + more) + "]";
  };
  const struct {
    std::string where;
    std::string read;  // [[key, condition], ...]
  } cases[] = {
      {R"({"2": [1], "x": [2], "02": [3]})", R"([[2, [3]], ["x", [2]]])"},
      {R"({"-0": [1], "0": [2], "00": ["=", 3, 4]})", R"([[0, ["=", 3]]])"},
      {R"({"1": [1], "a": [2], "\u0061": [3], "01": [4], "a1": [5]})", R"([[1, [4]], ["a", [3]], ["a1", [5]]])"},
      {positions(40, R"("005": ["=", "five"], "c": [1], "039": [0, 1], "40": [40], "0": [null, 0])"), ""},
  };
  std::string many = read(40, R"(["c", [1]], [40, [40]])");
  many.replace(many.find("[0, [0]]"), 8, "[0, [null, 0]]");
  many.replace(many.find("[5, [5]]"), 8, "[5, [\"=\", \"five\"]]");
  many.replace(many.find("[39, [39]]"), 10, "[39, [0, 1]]");
  for (const auto& c : cases) {
    const QueryRequest r = read_query_request(R"({"path": "p", "where": )" + c.where + "}");
    Json pairs = Json::array();
    for (const auto& [key, condition] : r.where) pairs.push_back(Json::array({key, condition}));
    EXPECT_EQ(json_text(pairs), c.read.empty() ? many : c.read) << c.where;
  }
}

// What a query is read into is bounded whatever its body holds: a member it
// does not read costs nothing, however many values it carries, and the
// members it reads may hold kMaxQueryValues values together (the path, the
// select array and each column here), one more being refused before
// anything more is built.
TEST(QueryRequest, ValuesReadAreBounded) {
  const auto zeros = [](std::size_t n) {
    std::string text = "[0";
    for (std::size_t i = 1; i < n; ++i) text += ",0";
    return text + "]";
  };
  EXPECT_EQ(read_query_request("{\"path\": \"p\", \"pad\": " + zeros(400000) + "}").path, "p");
  const QueryRequest most = read_query_request("{\"path\": \"p\", \"select\": " + zeros(kMaxQueryValues - 2) + "}");
  ASSERT_TRUE(most.select);
  EXPECT_EQ(most.select->size(), kMaxQueryValues - 2);
  const auto conditions_of = [](std::size_t n) {
    std::string text = "{\"0\": [1, 2]";
    for (std::size_t i = 1; i < n; ++i) text += ", \"" + std::to_string(i) + "\": [1, 2]";
    return text + "}";
  };
  // A member given twice counts only the value that runs, its last: two
  // halves of the bound are read.
  const std::string half = conditions_of(kMaxQueryValues / 6);
  const QueryRequest twice = read_query_request("{\"path\": \"p\", \"where\": " + half + ", \"where\": " + half +
                                                ", \"select\": " + zeros(kMaxQueryValues / 4) + ", \"select\": [1]}");
  EXPECT_EQ(twice.where.size(), kMaxQueryValues / 6);
  ASSERT_TRUE(twice.select);
  EXPECT_EQ(twice.select->size(), 1u);
  const std::string conditions = conditions_of(kMaxQueryValues / 3 + 1);
  for (const std::string& body : {"{\"path\": \"p\", \"select\": " + zeros(kMaxQueryValues - 1) + "}",
                                  "{\"path\": \"p\", \"where\": " + conditions + "}"}) {
    try {
      read_query_request(body);
      ADD_FAILURE() << "read whole: " << body.substr(0, 60);
    } catch (const InvalidValue& e) {
      EXPECT_EQ(std::string(e.what()), "the query holds more than " + std::to_string(kMaxQueryValues) +
                                           " values (its conditions, their bounds and the columns it selects)");
    }
  }
}

TEST(QueryRequest, NegativePositionsRefused) {
  const Where named{{Json("price"), Json::array({1, 2})}, {Json(2), Json::array({1, 2})}};
  EXPECT_NO_THROW(refuse_negative_positions(named, std::vector<QueryValue>{0, "name", "2"}, 3));
  try {
    refuse_negative_positions({{Json(-1), Json::array({1, 2})}}, std::nullopt, 3);
    FAIL() << "a negative key was accepted";
  } catch (const KeyLookup& e) {
    EXPECT_STREQ(e.what(), "column -1 out of range (3 columns)");
  }
  EXPECT_THROW(refuse_negative_positions({}, std::vector<QueryValue>{"-1"}, 3), KeyLookup);
  EXPECT_THROW(refuse_negative_positions({}, std::vector<QueryValue>{-3}, 3), KeyLookup);
}

TEST(PageExport, OutputAndStagedNames) {
  EXPECT_EQ(page_output_name("report.csv"), "report.csv.velt.html");
  EXPECT_EQ(page_output_name("sales.qel"), "sales.velt.html");
  EXPECT_EQ(page_output_name("sales.QEL"), "sales.QEL.velt.html");
  EXPECT_EQ(page_output_name(".."), "...velt.html");
  EXPECT_EQ(staged_upload_name(".."), "input.bin");
  EXPECT_EQ(staged_upload_name("."), "input.bin");
  EXPECT_EQ(staged_upload_name("...csv"), "...csv");
}

TEST(ReplyText, Utf8KeptOtherBytesAsLatin1) {
  EXPECT_EQ(reply_text("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(reply_text("caf\xe9"), "caf\xc3\xa9");
  const Json rows = reply_rows({{Cell("a"), std::nullopt}, {Cell("\xff"), Cell("")}, {Cell("c"), Cell("d")}}, 2);
  EXPECT_EQ(rows, Json::parse(R"([["a", null], ["\u00ff", ""]])"));
  EXPECT_EQ(reply_names(std::nullopt), Json(nullptr));
}

// A row written as text is the row json_text writes of reply_rows' value:
// the query reply keeps its bytes when it is written as its rows are found.
TEST(ReplyText, RowTextIsTheTextOfTheRowValue) {
  const std::vector<Row> rows = {
      {},
      {Cell("a"), std::nullopt, Cell("")},
      {Cell("caf\xe9"), Cell("caf\xc3\xa9"), Cell("\"quoted\"\\ and\nnewline\t\x01"),
       Cell("\xf0\x9f\x98\x80 \xed\xb3\x80")},
      {std::nullopt},
  };
  const Json values = reply_rows(rows, rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) EXPECT_EQ(reply_row_json(rows[r]), json_text(values[r])) << r;
}

}  // namespace
}  // namespace qel::desktop
