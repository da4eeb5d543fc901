// The request rules of the local web application, function by function:
// the Host, Origin and key guards, the form query and the upload name.
#include <gtest/gtest.h>

#include "services/desktop/form_query.h"
#include "services/desktop/request_guards.h"
#include "services/desktop/upload_name.h"

namespace qel::desktop {
namespace {

// Brackets, surrounding spaces and letter case are tolerated, even an unclosed "[::1", while a
// second port colon, another loopback address, a longer name and an absent or empty header are
// refused.
TEST(RequestGuards, HostNamesLoopbackOnly) {
  const struct {
    std::optional<std::string> host;
    bool ok;
  } cases[] = {
      {"localhost:8181", true}, {"LOCALHOST", true},  {" 127.0.0.1 ", true}, {"[::1]:8181", true},
      {"[::1", true},           {"::1", true},        {"127.0.0.2", false},  {"evil.test", false},
      {"localhost:8181:1", false}, {std::nullopt, false}, {"", false},       {"localhost.evil.test", false},
  };
  // An absent header is reported as "(none)", so a failing case can be told apart from an empty
  // one.
  for (const auto& c : cases) EXPECT_EQ(host_ok(c.host), c.ok) << c.host.value_or("(none)");
}

// An absent Origin passes; a present one must name the page's own host and port, compared without
// regard to case, and the literal "null" is refused.
TEST(RequestGuards, OriginMustBeThePagesOwn) {
  EXPECT_TRUE(origin_ok(std::nullopt, "localhost:8181"));
  EXPECT_TRUE(origin_ok("http://localhost:8181", "localhost:8181"));
  EXPECT_TRUE(origin_ok("HTTP://LocalHost:8181", "localhost:8181"));
  EXPECT_FALSE(origin_ok("http://evil.test", "localhost:8181"));
  EXPECT_FALSE(origin_ok("http://localhost:9999", "localhost:8181"));
  EXPECT_FALSE(origin_ok("null", "127.0.0.1:8181"));
}

// A default config accepts any key or none, as does one whose key is empty; once a key is set and
// dev is off, only the byte-exact string passes, so case, a trailing space, an empty or absent
// value and a Latin-1 byte all fail.
TEST(RequestGuards, KeyIsExactWhenConfigured) {
  DesktopConfig dev;
  EXPECT_TRUE(key_ok(dev, std::nullopt));
  EXPECT_TRUE(key_ok(dev, "anything"));
  DesktopConfig empty_key;
  empty_key.key = "";
  EXPECT_TRUE(key_ok(empty_key, std::nullopt));
  DesktopConfig keyed;
  keyed.key = "Secret";
  keyed.dev = false;
  EXPECT_TRUE(key_ok(keyed, "Secret"));
  for (const std::optional<std::string>& wrong : {std::optional<std::string>{}, std::optional<std::string>{""},
                                                 std::optional<std::string>{"secret"},
                                                 std::optional<std::string>{"Secret "},
                                                 std::optional<std::string>{"Secre\xe9"}})
    EXPECT_FALSE(key_ok(keyed, wrong)) << wrong.value_or("(none)");
}

TEST(FormQuery, DecodesLikeAForm) {
  const auto p = decode_form_query("path=a+b%2Fc&url=&flag&x=%E2%82%AC&x=second&bad=%FF%41&lat=\xe9&pct=%zz");
  EXPECT_EQ(p.at("path"), "a b/c");
  EXPECT_EQ(p.count("url"), 0u);   // empty value dropped
  EXPECT_EQ(p.count("flag"), 0u);  // no "=" dropped
  EXPECT_EQ(p.at("x"), "\xe2\x82\xac");  // first value wins
  EXPECT_EQ(p.at("bad"), "\xef\xbf\xbd" "A");  // undecodable byte becomes U+FFFD
  EXPECT_EQ(p.at("lat"), "\xc3\xa9");  // a literal Latin-1 byte of the request line
  // A "%" not followed by two hex digits is kept as written rather than dropped.
  EXPECT_EQ(p.at("pct"), "%zz");
  // split_target cuts the target at its "?"; with none, the query part comes back empty.
  EXPECT_EQ(split_target("/api/schema?path=x"), (std::pair<std::string, std::string>{"/api/schema", "path=x"}));
  EXPECT_EQ(split_target("/"), (std::pair<std::string, std::string>{"/", ""}));
}

// Absent, empty or slash-ending headers all fall back to input.bin, and ".." comes back unchanged,
// since only the last component is taken.
TEST(UploadName, FinalComponentAsUtf8) {
  const struct {
    std::optional<std::string> header;
    std::string name;
  } cases[] = {
      {std::nullopt, "input.bin"}, {"", "input.bin"},          {"dir/", "input.bin"},
      {"some/folder/report.csv", "report.csv"}, {"x.qel", "x.qel"}, {"\xe9.csv", "\xc3\xa9.csv"},
      {"..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(upload_name(c.header), c.name) << c.header.value_or("(none)");
}

}  // namespace
}  // namespace qel::desktop
