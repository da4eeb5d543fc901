// Each derivation rule on a record that triggers it, and the cases where a
// rule must not fire. Every encode is also decoded back.
#include <gtest/gtest.h>

#include "codecs/json/derivation_rules.h"
#include "codecs/json/tests/ndjson_test_util.h"

namespace qel::ndjson {
namespace {
using testing::encode_lines;
using testing::hex;
using testing::joined;

const std::string API = "https://api.events.example";
const std::string AV = "https://avatars.events.example";
const std::string WEB = "https://events.example";

// encode_lines defaults to a trailing newline, so the expected text is joined with one as well.
void expect_round_trip(const std::vector<std::string>& lines, const LinesResult& r) {
  EXPECT_EQ(ShredDeriveJSON().decode(r.streams), joined(lines, true));
}

// A pull-request record with repo name "o/r", number 7, head sha "abc" and a single _links entry
// named `link`; rules 7 to 14 are each triggered through a different link name and href built from
// those fields.
std::string pr_record(const std::string& link, const std::string& href) {
  return R"({"repo":{"name":"o/r"},"payload":{"pull_request":{"number":7,"head":{"sha":"abc"},"_links":{")" + link +
         R"(":{"href":")" + href + R"("}}}}})";
}

TEST(DerivationRules, EachRuleFires) {
  struct Case {
    int rule;
    std::string line;
  } cases[] = {
      {0, R"({"repo":{"name":"o/r","url":")" + API + R"(/repos/o/r"}})"},
      {1, R"({"actor":{"login":"al","url":")" + API + R"(/users/al"}})"},
      {2, R"({"actor":{"id":123,"avatar_url":")" + AV + R"(/u/123?"}})"},
      {3, R"({"actor":{"login":"al","display_login":"al"}})"},
      {4, R"({"org":{"login":"acme","url":")" + API + R"(/orgs/acme"}})"},
      {5, R"({"org":{"id":9,"avatar_url":")" + AV + R"(/u/9?"}})"},
      {6, R"({"repo":{"name":"o/r"},"payload":{"commits":[{"sha":"f00","url":")" + API +
              R"(/repos/o/r/commits/f00"}]}})"},
      {7, pr_record("self", API + "/repos/o/r/pulls/7")},
      {8, pr_record("html", WEB + "/o/r/pull/7")},
      {9, pr_record("issue", API + "/repos/o/r/issues/7")},
      {10, pr_record("comments", API + "/repos/o/r/issues/7/comments")},
      {11, pr_record("review_comments", API + "/repos/o/r/pulls/7/comments")},
      {12, pr_record("review_comment", API + "/repos/o/r/pulls/comments{/number}")},
      {13, pr_record("commits", API + "/repos/o/r/pulls/7/commits")},
      {14, pr_record("statuses", API + "/repos/o/r/statuses/abc")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = encode_lines({c.line});
    // Exactly one leaf is derived, and the line is shredded rather than kept verbatim.
    EXPECT_EQ(r.stats["derived"], 1);
    EXPECT_EQ(r.stats["structured"], 1);
    const std::string& tape = *r.streams.find("tape");
    // The tape must hold kind byte 3, the derived-leaf token, followed by the case's rule id as a
    // single byte.
    EXPECT_NE(tape.find(std::string{'\x03', static_cast<char>(c.rule)}), std::string::npos);
    expect_round_trip({c.line}, r);
  }
}

// Leaves that look derivable but are not: each must be stored and come back.
TEST(DerivationRules, StoredWhenTheCandidateDiffers) {
  // Each case names the reason a leaf differs from or matches its candidate, together with the
  // number of derived leaves the encode must report.
  struct Case {
    const char* why;
    std::vector<std::string> lines;
    int derived;
  } cases[] = {
      {"suffix after the avatar id", {R"({"actor":{"id":123,"avatar_url":")" + AV + R"(/u/123?s=40"}})"}, 0},
      {"target before its source", {R"({"actor":{"display_login":"al","login":"al"}})"}, 0},
      {"target is not a string", {R"({"repo":{"name":"o/r","url":null}})"}, 0},
      {"quote in the source content",
       {R"({"repo":{"name":"o\"r","url":")" + API + R"(/repos/o\"r"}})"}, 0},
      {"backslash in the source content",
       {R"({"repo":{"name":"o\\r","url":")" + API + R"(/repos/o\\r"}})"}, 0},
      {"numeric source read as its text", {R"({"actor":{"id":1.5,"avatar_url":")" + AV + R"(/u/1.5?"}})"}, 1},
      {"sha after url uses the previous commit's sha",
       {R"({"repo":{"name":"o/r"},"payload":{"commits":[{"sha":"a1","url":")" + API +
        R"(/repos/o/r/commits/a1"},{"url":")" + API + R"(/repos/o/r/commits/b2","sha":"b2"}]}})"},
       1},
      {"contents carry over lines",
       {R"({"repo":{"name":"o/r"}})", R"({"repo":{"url":")" + API + R"(/repos/o/r"}})"}, 1},
      {"latin-1 content derives", {"{\"actor\":{\"login\":\"j\xf6rg\",\"display_login\":\"j\xf6rg\"}}"}, 1},
      {"escaped control character in content", {R"({"actor":{"login":"a\tb","display_login":"a\tb"}})"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = encode_lines(c.lines);
    EXPECT_EQ(r.stats["derived"], c.derived);
    expect_round_trip(c.lines, r);
  }
}

TEST(DerivationRules, FailedAttemptGivesSourceColumnsFirst) {
  // The url is null, so no derivation takes place, yet the attempt has already created the name
  // column.
  auto r = encode_lines({R"({"repo":{"url":null}})"});
  // Column 0 is /repo/name (empty, from the attempt), column 1 holds null.
  EXPECT_EQ(hex(*r.streams.find("value_index")), "02 00 04");
  EXPECT_EQ(*r.streams.find("values"), std::string("\0null", 5));
}

TEST(DerivationRules, FullyDerivedTargetHasNoColumn) {
  std::vector<std::string> lines;
  for (int i = 0; i < 3; ++i)
    lines.push_back(R"({"repo":{"name":"o/r)" + std::to_string(i) + R"(","url":")" + API + "/repos/o/r" +
                    std::to_string(i) + R"("}})");
  // Every url matches its own line's name, so all three are derived.
  auto r = encode_lines(lines);
  EXPECT_EQ(r.stats["derived"], 3);
  // Only the name column remains, since a target derived on every line is never stored.
  EXPECT_EQ(r.stats["columns"], 1);
  expect_round_trip(lines, r);
}

TEST(DerivationRules, LeafContent) {
  struct Case {
    std::string text, content;
  } cases[] = {{"123", "123"}, {"null", "null"}, {R"("ab")", "ab"}, {R"("a\"b\\c\n\u0001")", "a\"b\\c\n\x01"}};
  for (const auto& c : cases) {
    std::string out;
    append_leaf_content(out, c.text);
    EXPECT_EQ(out, c.content);
    std::string lenient;
    bool wide = false;
    // The stream variant must agree with the strict one on every case.
    append_stream_leaf_content(lenient, c.text, wide);
    EXPECT_EQ(lenient, c.content);
  }
}

}  // namespace
}  // namespace qel::ndjson
