/*
 * Checks html_escape against a table of inputs: markup and quote characters become entities, valid
 * UTF-8 passes through unchanged, and an invalid byte is replaced.
 */
#include "common/html_text.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

TEST(HtmlText, EscapesMarkupAndKeepsPagesValidUtf8) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"a&b<c>d", "a&amp;b&lt;c&gt;d"},
      {"say \"hi\" it's", "say &quot;hi&quot; it&#x27;s"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"bad\xff.log", "bad\xef\xbf\xbd.log"},
      {"", ""},
  };
  // The input goes into each failure message, so a mismatch names the case that broke.
  for (const auto& c : cases) EXPECT_EQ(html_escape(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qel
