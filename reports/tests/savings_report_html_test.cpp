/*
 * Tests for the HTML savings page. savings_page turns a root folder, measurement rows and already
 * computed totals (bytes scanned, projected bytes, yearly saving, rate per GB-month, sample size
 * in MB) into twelve lines with no final line feed, and _write_html writes that page to a file.
 */
#include "reports/savings_report_html.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/file_io.h"
#include "tests/support/scratch_dir.h"

namespace qel::reports {
namespace {

// Splits on line feeds and always adds the text after the last one, so a page ending in a line
// feed would give an empty last entry.
std::vector<std::string> lines_of(const std::string& page) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = page.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(page.substr(start, nl - start));
  lines.push_back(page.substr(start));
  return lines;
}

TEST(SavingsReport, EmptyScanPage) {
  // The heading names the root's last folder, and the text states the sample size given as the
  // last argument, in MB.
  const std::string page = savings_page("/srv/data/", {}, 0, 0.0, 0.0, 0.023, 8);
  ASSERT_NE(page.back(), '\n');
  const auto lines = lines_of(page);
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[0], "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>QEL savings scan</title>");
  EXPECT_TRUE(lines[1].starts_with("<style>"));
  EXPECT_TRUE(lines[3].ends_with("</style></head><body>"));
  EXPECT_EQ(lines[4], "<h1>QEL savings scan \u2014 data</h1>");  // a trailing "/" does not count
  EXPECT_EQ(lines[5], "<p>Every ratio below was <b>measured</b>: the first 8 MB of each file was compressed");
  EXPECT_EQ(lines[8], "<div class=\"tot\"><b>0.000 GB scanned</b> \u2192 projected <b>0.000 GB</b> after QEL");
  EXPECT_EQ(lines[9],
            "\u2192 <b>~$0/yr</b> storage saved at $0.023/GB-month (<i>rate is an assumption \u2014 your bill may "
            "differ</i>)</div>");
  EXPECT_EQ(lines[10],
            "<table><tr><th>file</th><th>bytes</th><th>codec</th><th>sample ratio</th><th>provenance</th></tr>"
            "</table>");
  EXPECT_EQ(lines[11], "</body></html>");
}

TEST(SavingsReport, RowsTotalsAndEscapedNames) {
  MeasurementRow small;  // the sample covered the whole small file
  small.file = "r/a&b<c>.log";
  small.size = 1234567;
  small.sample = 1234567;
  small.out = 1000;
  small.ratio = 3.14159;
  small.codec = "log";
  MeasurementRow head = small;  // only the head was measured
  head.file = "r/sub/big.csv";
  head.size = 9000000000ULL;
  head.sample = 8388608;
  head.codec = "qcolumnar";
  // The raw row keeps the small row's codec but reads as a tie with xz; the refused row shows
  // dashes for codec and ratio, and its error as provenance.
  MeasurementRow raw = small;
  raw.file = "r/n.bin";
  raw.raw_fallback = true;
  raw.ratio = 1.0;
  MeasurementRow refused;
  refused.file = "r/bad.json";
  refused.size = 5;
  refused.error = "did not verify (gate refused)";

  // The totals are printed as given, not summed from the rows: 2500000000 bytes shows as 2.500 GB,
  // 2.0e9 as 2.000 GB, and 1234.5 a year as ~$1,234.
  const std::string page =
      savings_page("r", {small, head, raw, refused}, 2500000000ULL, 2.0e9, 1234.5, 1.0, 8);
  const auto lines = lines_of(page);
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[4], "<h1>QEL savings scan \u2014 r</h1>");
  EXPECT_EQ(lines[8], "<div class=\"tot\"><b>2.500 GB scanned</b> \u2192 projected <b>2.000 GB</b> after QEL");
  EXPECT_TRUE(lines[9].starts_with("\u2192 <b>~$1,234/yr</b> storage saved at $1.0/GB-month"));
  // Names are shown relative to the root and HTML-escaped, byte counts get thousands separators,
  // and ratios get two decimals, so 3.14159 becomes 3.14x.
  EXPECT_EQ(lines[10],
            "<table><tr><th>file</th><th>bytes</th><th>codec</th><th>sample ratio</th><th>provenance</th></tr>"
            "<tr><td>a&amp;b&lt;c&gt;.log</td><td>1,234,567</td><td>log</td><td>3.14x</td>"
            "<td>measured on first 1234567 bytes</td></tr>"
            "<tr><td>sub/big.csv</td><td>9,000,000,000</td><td>qcolumnar</td><td>3.14x</td>"
            "<td>measured on first 8388608 bytes</td></tr>"
            "<tr><td>n.bin</td><td>1,234,567</td><td>log</td><td>1.00x</td>"
            "<td>ties xz \u2014 no structural win</td></tr>"
            "<tr><td>bad.json</td><td>5</td><td>-</td><td>-</td><td>did not verify (gate refused)</td></tr>"
            "</table>");
}

TEST(SavingsReport, WritingReplacesTheFileWholeAndFailsCleanly) {
  testing_support::ScratchDir d;
  // The old file is far longer than the new page, so equal contents show that the file was
  // replaced whole rather than written over from its start.
  const std::string path = d.write("r.html", std::string(100000, 'x'));
  _write_html(path, d.path(), {}, 0, 0.0, 0.0, 0.023, 8);
  EXPECT_EQ(read_file(path), savings_page(d.path(), {}, 0, 0.0, 0.0, 0.023, 8));
  // A path whose folder does not exist throws OSError.
  EXPECT_THROW(_write_html(d.file("missing/r.html"), d.path(), {}, 0, 0.0, 0.0, 0.023, 8), OSError);
}

}  // namespace
}  // namespace qel::reports
