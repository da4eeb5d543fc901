// The adapter pipeline driven by a small test adapter (progress lines, the
// components it writes and their order) and the results table.
#include "core/adapter.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/printed_forms.h"
#include "core/framework_file.h"
#include "core/results_table.h"
#include "tests/support/varying_figures.h"

namespace qel::framework {
namespace {

// Runs the whole adapter pipeline on fixed data. DemoAdapter supplies parsed elements, field specs
// and a vocabulary. compress() prints progress and per-component sizes, writes the framework file
// and checks its streams, and the file is then read back to compare each component's raw bytes.
// The demo mixes an element with no records, one parsed without a spec and one specced but never
// parsed; only 'event', 'second' and the vocabulary come out. print_results is checked row by row,
// including where a zero size throws.
class DemoAdapter : public Adapter {
 public:
  std::string name() const override { return "demo"; }
  Elements parse(const std::string&) override {
    return {{"event", {{{"t", 1000}, {"n", 5}, {"host", "x"}}, {{"t", 1010}, {"n", 7}, {"host", "y"}}}},
            {"empty", {}},
            {"unlisted", {{{"n", 1}}}},
            {"second", {{{"n", 3}}}}};
  }
  ElementSpecs get_field_specs() override {
    return {{"event", {{"t", "TIMESTAMP_DELTA"}, {"n", "DELTA_INT"}, {"host", "RAW_BYTES"}}},
            {"empty", {{"n", "VARINT"}}},
            {"not_parsed", {{"n", "VARINT"}}},
            {"second", {{"n", "DELTA_INT"}}}};
  }
  Vocabs get_vocabs() override { return {{"hosts", {"x", "y", "y"}}}; }
};

TEST(Adapter, PipelineLinesAndComponents) {
  TempFile output(".frm");
  std::ostringstream out;
  std::uint64_t size = DemoAdapter().compress("in.log", output.path(), 6, out);
  EXPECT_EQ(size, file_size(output.path()));
  // event's 9 raw bytes are two records of t, n and a zero-ended host. Its 68 / 9 = 755.6% shows
  // sizes after compression set against raw sizes, which passes 100% for tiny inputs.
  EXPECT_EQ(testing_support::without_varying_figures(out.str()),
            "[demo] Parsing in.log...\n"
            "  Parsed 4 elements in #s\n"
            "  event       :            9 ->           68 (755.6%)\n"
            "  second      :            1 ->           60 (6000.0%)\n"
            "  vocab_hosts:            5 ->           64 (1280.0%)\n"
            "\n"
            "  Output: " + std::to_string(size) + " bytes (0.00 MB)\n"
            "  Total time: #s\n"
            "  Checking stream integrity (NOT a losslessness check)...\n"
            "  Stream integrity OK\n");
  auto components = read_qel_file(output.path());
  struct Expected { const char* name; const char* raw_hex; };
  // vocab_hosts is the item count 2 followed by each host with a zero byte, the repeated y kept
  // once.
  const Expected expected[] = {
      {"event", "d00f" "0a" "7800" "14" "04" "7900"},  // t and n keep separate chains
      {"second", "06"},                                // a new element type restarts from 0
      {"vocab_hosts", "02" "7900" "7800"},             // y ranks first
  };
  ASSERT_EQ(components.size(), std::size(expected));
  for (std::size_t i = 0; i < components.size(); ++i) {
    EXPECT_EQ(components[i].first, expected[i].name);
    EXPECT_EQ(to_hex(components[i].second), expected[i].raw_hex) << expected[i].name;
  }
}

TEST(Adapter, BaseClassStopsAfterTheParsingLine) {
  std::ostringstream out;
  // The base adapter prints its parsing line and then throws NotImplemented; the unwritable output
  // path shows the throw comes before any attempt to write the file.
  EXPECT_THROW(Adapter().compress("in", "/nonexistent-dir/out.frm", 9, out), NotImplemented);
  EXPECT_EQ(out.str(), "[base] Parsing in...\n");
}

TEST(PrintResults, Tables) {
  const std::string head =
      "\n"
      "Source                               Size    Ratio\n"
      "--------------------------------------------------\n"
      "Input                            1,000 B    100.0%\n";
  struct Case { std::string label; std::int64_t output; std::optional<std::int64_t> baseline; std::string tail; };
  // Ratios are output over input: 250 of 1000 gives 25.00%. The comparison divides the larger size
  // by the smaller: 500 / 250 - 1 = 100.0% and 250 / 200 - 1 = 25.0%. A baseline of 0 prints like
  // no baseline, and a tie is reported as the baseline winning by 0.0%.
  const Case cases[] = {
      {"QEL", 250, std::nullopt, "QEL                                250 B    25.00%\n"},
      {"QEL", 250, 0, "QEL                                250 B    25.00%\n"},
      {"QEL", 250, 500,
       "QEL                                250 B    25.00%\n"
       "Baseline                           500 B    50.00%\n"
       "\n  QEL beats baseline by 100.0%\n"},
      {"QEL", 250, 200,
       "QEL                                250 B    25.00%\n"
       "Baseline                           200 B    20.00%\n"
       "\n  Baseline beats QEL by 25.0%\n"},
      {"QEL", 250, 250,
       "QEL                                250 B    25.00%\n"
       "Baseline                           250 B    25.00%\n"
       "\n  Baseline beats QEL by 0.0%\n"},
      {"a label longer than twenty-five", 1234567, std::nullopt,
       "a label longer than twenty-five    1,234,567 B  123456.70%\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    print_results(c.label, 1000, c.output, c.baseline, out);
    EXPECT_EQ(out.str(), head + c.tail);
  }
}

TEST(PrintResults, ZeroSizesRaiseAfterTheRowsBeforeThem) {
  std::ostringstream out;
  // Each row is printed before the next is computed, so with an input of 0 the header and Input
  // row are already out when the QEL ratio divides by zero.
  EXPECT_THROW(print_results("QEL", 0, 10, std::nullopt, out), DivisionByZero);
  EXPECT_EQ(out.str(),
            "\n"
            "Source                               Size    Ratio\n"
            "--------------------------------------------------\n"
            "Input                                0 B    100.0%\n");
  std::ostringstream out2;
  // With an output of 0 both size rows print, and the throw comes from the comparison, which
  // divides by the QEL size.
  EXPECT_THROW(print_results("QEL", 100, 0, 50, out2), DivisionByZero);
  EXPECT_EQ(out2.str().substr(out2.str().find("QEL ")),
            "QEL                                  0 B     0.00%\n"
            "Baseline                            50 B    50.00%\n");
}

}  // namespace
}  // namespace qel::framework
