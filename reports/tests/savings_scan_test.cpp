#include "reports/savings_scan.h"

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"
#include "tests/support/varying_figures.h"

namespace qel::reports {
namespace {

MeasurementRow measured(std::string file, std::uint64_t size, double ratio, std::string codec = "json",
                        bool raw = false) {
  MeasurementRow r;
  r.file = std::move(file);
  r.size = size;
  r.sample = size;
  r.out = 1;
  r.ratio = ratio;
  r.codec = std::move(codec);
  r.raw_fallback = raw;
  return r;
}

MeasurementRow failed(std::string file, std::uint64_t size, std::string error) {
  MeasurementRow r;
  r.file = std::move(file);
  r.size = size;
  r.error = std::move(error);
  return r;
}

TEST(SavingsScan, TotalsExtrapolateRatiosAndNeverShowALoss) {
  // 10^12 bytes projected to 2.5 * 10^11 at 0.023 $/GB-month: 207 $ a year.
  ScanTotals t = scan_totals({measured("a", 500000000000ULL, 4.0), measured("b", 500000000000ULL, 4.0)}, 0.023);
  EXPECT_EQ(t.total, 1000000000000ULL);
  EXPECT_DOUBLE_EQ(t.est_after, 2.5e11);
  EXPECT_NEAR(t.yearly, 207.0, 1e-9);

  // Error rows and ratio 0 count at full size; a ratio below 1 may outweigh
  // the rest, and then nothing is saved.
  ScanTotals loss = scan_totals({measured("a", 1000, 2.0), measured("b", 1000, 0.25), measured("c", 10, 0.0),
                                 failed("d", 7, "QELError")},
                                0.023);
  EXPECT_EQ(loss.total, 2017u);
  EXPECT_DOUBLE_EQ(loss.est_after, 500 + 4000 + 10 + 7);
  EXPECT_EQ(loss.saved, 0.0);
  EXPECT_EQ(loss.yearly, 0.0);
}

TEST(SavingsScan, TableLines) {
  const std::string root = "/data/logs";
  EXPECT_EQ(scan_header_line(), std::string("file") + std::string(46, ' ') + "       size     codec sample ratio  note");
  struct Case { MeasurementRow row; std::string line; };
  const std::string long_name(60, 'n');
  const Case cases[] = {
      {measured("/data/logs/a.log", 1234567, 3.14159, "log"),
       "a.log" + std::string(45, ' ') + "  1,234,567       log        3.14x  measured"},
      {measured("/data/logs/sub/b.csv", 10, 0.5, "qcolumnar", true),
       "sub/b.csv" + std::string(41, ' ') + "         10 qcolumnar        0.50x  ties xz -- no structural win"},
      {failed("/data/logs/c.ndjson", 99, "did not verify (gate refused)"),
       "c.ndjson" + std::string(42, ' ') + "         99         -            -  did not verify (gate refused)"},
      // Names are cut to 50 characters; a size wider than its column widens the line.
      {measured("/data/logs/" + long_name, 12345678901ULL, 2.0, "json"),
       std::string(50, 'n') + " 12,345,678,901      json        2.00x  measured"},
      // Characters, not bytes: a 2-byte character takes one column.
      {measured("/data/logs/\xc3\xa9.log", 1, 1.0, "log"), "\xc3\xa9.log" + std::string(45, ' ') +
                                                               "          1       log        1.00x  measured"},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_table_line(c.row, root), c.line);
  // A relative root is resolved against the current folder, "." and ".." lexically.
  EXPECT_EQ(scan_table_line(measured("./d/../d/x.log", 1, 1.0, "log"), "d/").substr(0, 6), "x.log ");
}

TEST(SavingsScan, AnEmptyFolderGivesTheTwoZeroLines) {
  testing_support::ScratchDir d;
  std::filesystem::create_directory(d.file("empty"));
  std::ostringstream out;
  auto rows = scan(d.file("empty"), ScanOptions{}, out);
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(testing_support::without_varying_figures(out.str()),
            scan_header_line() + "\n\n" +
                "scanned 0 file(s), 0.000 GB in #s (sample=8 MB/file -- ratios measured, totals "
                "extrapolated)\n"
                "projected after QEL: 0.000 GB  -> ~$0/yr storage at $0.023/GB-mo (assumption)\n");
  // A rate is printed in its shortest form, 1 as 1.0; an empty report path writes nothing.
  std::ostringstream out2;
  ScanOptions o;
  o.rate_storage = 1;
  o.sample_mb = 3;
  o.report = "";
  scan(d.file("empty"), o, out2);
  EXPECT_NE(out2.str().find("(sample=3 MB/file"), std::string::npos);
  EXPECT_NE(out2.str().find("at $1.0/GB-mo"), std::string::npos);
  EXPECT_EQ(out2.str().find("report written"), std::string::npos);
}

}  // namespace
}  // namespace qel::reports
