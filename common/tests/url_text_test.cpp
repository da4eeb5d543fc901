// URL splitting (urlparse's rules) and password masking.
#include "common/url_text.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

TEST(UrlText, SplitsLikeUrlparse) {
  struct Case { std::string url, scheme, netloc, path, params, query, fragment; };
  const Case cases[] = {
      {"HTTPS://h:8/a/b.csv;v=1?q=x.csv#f", "https", "h:8", "/a/b.csv", "v=1", "q=x.csv", "f"},
      {"http://h/a;x/b.log", "http", "h", "/a;x/b.log", "", "", ""},
      {"http://h?x/y", "http", "h", "", "", "x/y", ""},
      {" \thttp://h/p\n.vcf", "http", "h", "/p.vcf", "", "", ""},
      {"127.0.0.1:80/x", "", "", "127.0.0.1:80/x", "", "", ""},
      {"/local/path.csv", "", "", "/local/path.csv", "", "", ""},
      {"s3://b/k;v", "s3", "b", "/k;v", "", "", ""},
  };
  for (const auto& c : cases) {
    UrlParts p = split_url(c.url);
    EXPECT_EQ(p.scheme, c.scheme) << c.url;
    EXPECT_EQ(p.netloc, c.netloc) << c.url;
    EXPECT_EQ(p.path, c.path) << c.url;
    EXPECT_EQ(p.params, c.params) << c.url;
    EXPECT_EQ(p.query, c.query) << c.url;
    EXPECT_EQ(p.fragment, c.fragment) << c.url;
  }
  EXPECT_EQ(url_last_segment("http://h/dir/events.ndjson?x=1"), "events.ndjson");
  EXPECT_EQ(url_last_segment("http://h/dir/"), "");
}

TEST(UrlText, MasksOnlyThePassword) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"https://user:secret@host/x", "https://user:***@host/x"},
      {"https://user:s:e@cret@host:8/x?a=b@c", "https://user:***@host:8/x?a=b@c"},
      {"https://user@host/x", "https://user@host/x"},
      {"https://host/x:y@z", "https://host/x:y@z"},
      {"http://host:80/", "http://host:80/"},
      {"no scheme", "no scheme"},
  };
  for (const auto& c : cases) EXPECT_EQ(masked_url(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qel
