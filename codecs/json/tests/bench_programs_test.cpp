// The benchmark blob and the benchmark report: blob layout and its lenient
// reading, the report's lines, ordering and mismatch detail, and the exit
// status of the programs.
#include <gtest/gtest.h>

#include <functional>

#include "codecs/json/bench_blob.h"
#include "codecs/json/bench_report.h"
#include "codecs/json/jsonshred_v2_command_line.h"
#include "codecs/json/jsonshred_v3_command_line.h"
#include "codecs/json/shred_derive_json.h"
#include "codecs/json/shred_json.h"
#include "codecs/json/tests/ndjson_test_util.h"
#include "common/errors.h"
#include "common/file_io.h"
#include "common/printed_forms.h"
#include "core/component.h"
#include "core/text_lines.h"
#include "tests/support/run_program.h"

namespace qel::ndjson {
namespace {
using testing::hex;

StreamMap sample() {
  StreamMap m;
  m.set("meta", "\x01\x01");
  m.set("empty", "");
  m.set("caf\xc3\xa9", std::string(1000, 'x'));
  return m;
}

TEST(BenchBlob, LayoutAndRoundTrip) {
  EXPECT_EQ(hex(serialize(StreamMap{}, 9, NameEncoding::Latin1).blob), "00");
  EXPECT_TRUE(deserialize(std::string(1, '\0'), NameEncoding::Utf8).empty());

  for (auto enc : {NameEncoding::Latin1, NameEncoding::Utf8}) {
    SerializedBlob b = serialize(sample(), 6, enc);
    EXPECT_EQ(b.blob.substr(0, 6), std::string("\x03\x04meta", 6));
    ASSERT_EQ(b.sizes.size(), 3u);
    EXPECT_EQ(b.sizes[1].raw, 0u);
    EXPECT_GT(b.sizes[1].compressed, 0u);  // an empty stream is still a whole .xz stream
    // The é name: one byte in latin-1, two in UTF-8.
    std::string name_len = enc == NameEncoding::Latin1 ? "\x04" : "\x05";
    EXPECT_NE(b.blob.find(name_len + (enc == NameEncoding::Latin1 ? "caf\xe9" : "caf\xc3\xa9")), std::string::npos);
    EXPECT_EQ(deserialize(b.blob, enc).entries(), sample().entries());
    EXPECT_EQ(deserialize(b.blob + "trailing", enc).entries(), sample().entries());
    EXPECT_THROW(deserialize(b.blob.substr(0, b.blob.size() - 5), enc), XZError);
  }
  StreamMap ascii;
  ascii.set("tape", "abc");
  EXPECT_EQ(serialize(ascii, 6, NameEncoding::Latin1).blob, serialize(ascii, 6, NameEncoding::Utf8).blob);
  StreamMap wide;
  wide.set("\xe2\x82\xac", "x");
  EXPECT_THROW(serialize(wide, 6, NameEncoding::Latin1), InvalidValue);
  EXPECT_THROW(serialize(ascii, 10, NameEncoding::Latin1), XZError);
}

TEST(BenchBlob, RepeatedNameKeepsFirstPlaceAndLastPayload) {
  StreamMap a, b;
  a.set("s", "first");
  a.set("t", "middle");
  b.set("s", "second");
  std::string blob_a = serialize(a, 1, NameEncoding::Utf8).blob, blob_b = serialize(b, 1, NameEncoding::Utf8).blob;
  std::string blob = "\x03" + blob_a.substr(1) + blob_b.substr(1);
  StreamMap m = deserialize(blob, NameEncoding::Utf8);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.entries()[0], (StreamMap::Entry{"s", "second"}));
  EXPECT_EQ(m.entries()[1], (StreamMap::Entry{"t", "middle"}));
  EXPECT_THROW(deserialize("\x03" + blob_a.substr(1), NameEncoding::Utf8), IndexLookup);
  EXPECT_THROW(deserialize(std::string("\x01\x01\xff\x00", 4), NameEncoding::Utf8), TextDecodingError);
}

// Python-style lzma.decompress: streams one after another are joined; bytes
// after the last stream are ignored when liblzma refuses them at once, but
// bytes that could begin a stream must finish it.
TEST(BenchBlob, BytesAfterAPayloadStream) {
  std::string one = framework::compress_to_xz("x", 6);
  struct Case {
    std::string tail;
    const char* result;  // nullptr: XZError
  } cases[] = {
      {"", "x"},
      {one, "xx"},
      {"\xff\xff", "x"},
      {"junk", "x"},
      {one.substr(0, 10), nullptr},
      {std::string(1, '\0'), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.tail));
    if (c.result)
      EXPECT_EQ(lzma_decompress_all(one + c.tail), c.result);
    else
      EXPECT_THROW(lzma_decompress_all(one + c.tail), XZError);
  }
}

// A payload whose xz decoder cannot have its memory (preset 9: a 64 MiB
// dictionary) fails for want of memory: never as bad xz data, and never, as
// a stream after the first, left out as bytes that are no stream. Each case
// runs in a child whose address space may grow by far less than that; the
// first stream of the second, at preset 0, fits.
TEST(BenchBlob, MemoryTheDecoderCannotHaveIsOutOfMemory) {
  StreamMap streams;
  streams.set("tape", "abc");
  const std::string blob = serialize(streams, 9, NameEncoding::Utf8).blob;
  const std::string small_then_large = framework::compress_to_xz("x", 0) + framework::compress_to_xz("y", 9);
  const struct {
    const char* name;
    std::function<void()> decode;
  } cases[] = {
      {"a blob", [&] { deserialize(blob, NameEncoding::Utf8); }},
      {"a second stream", [&] { lzma_decompress_all(small_then_large); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool ran_out = testing_support::passes_in_capped_child(
        [&] {
          try {
            c.decode();
          } catch (const OutOfMemory&) {
            return true;
          }
          return false;
        },
        std::uint64_t{6} << 20);
    EXPECT_TRUE(ran_out) << "decoded in part, or refused as bad xz data, without the memory its decoder needs";
  }
}

BenchFlavour v3_flavour(std::function<std::string(const StreamMap&)> decode = nullptr) {
  BenchFlavour f{"jsonshred_v3", "shred+derive", "QEL v3", NameEncoding::Latin1, " | derived leaves: ", "derived",
                 true,
                 [](const std::string& p, std::optional<std::int64_t> m) { return ShredDeriveJSON().encode(p, m); },
                 [](const StreamMap& s) { return ShredDeriveJSON().decode(s); }};
  if (decode) f.decode = std::move(decode);
  return f;
}

std::vector<std::string> report_lines(const BenchFlavour& f, const std::string& text, std::optional<std::int64_t> m,
                                      BenchResult* result = nullptr) {
  TempFile file(".ndjson", "", "ev-");
  write_file_atomic(file.path(), text);
  ::testing::internal::CaptureStdout();
  BenchResult r = run_bench(f, file.path(), 6, m);
  if (result) *result = r;
  std::string out = ::testing::internal::GetCapturedStdout();
  return split_text_lines(out).lines;
}

TEST(BenchReport, Lines) {
  std::string text;
  for (int i = 0; i < 1500; ++i)
    text += "{\"actor\":{\"login\":\"u" + std::to_string(i % 7) + "\",\"display_login\":\"u" + std::to_string(i % 7) +
            "\"},\"n\":" + std::to_string(i) + "}\n";
  BenchResult r;
  auto lines = report_lines(v3_flavour(), text, 1000, &r);
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1].substr(0, 36), "=== jsonshred_v3 (shred+derive): ev-");
  EXPECT_EQ(lines[1].substr(lines[1].size() - 31), ".ndjson (first 1,000 lines) ===");
  EXPECT_EQ(lines[2].substr(0, 21), "Original (scope):    ");
  EXPECT_EQ(lines[3], "Lines: 1,000 | structured: 1,000 | verbatim: 0 | columns: 2 | derived leaves: 1,000");
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], "Streams (raw -> lzma):");
  // Sorted by compressed size, largest first; ties keep stream order.
  std::vector<std::pair<long, std::string>> rows;
  for (int i = 6; i < 14; ++i) {
    std::string c = lines[i].substr(lines[i].rfind(' ') + 1);
    c.erase(std::remove(c.begin(), c.end(), ','), c.end());
    rows.push_back({std::stol(c), lines[i].substr(2, 14)});
  }
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.first > b.first; }));
  EXPECT_EQ(lines[14], "");
  EXPECT_EQ(lines[15].substr(0, 20), "QEL v3 lossless:    ");
  EXPECT_EQ(lines[16].substr(0, 21), "plain LZMA (preset6):");
  // Eight .xz headers outweigh the gain on so small an input.
  EXPECT_GT(r.blob_bytes, r.baseline_bytes);
  EXPECT_EQ(lines[17].substr(0, 21), "Winner: LZMA WINS by ");
  EXPECT_EQ(lines[17].back(), '%');
  EXPECT_EQ(lines[18], "");
  EXPECT_EQ(lines[19], "LOSSLESS (byte-for-byte): True");
  EXPECT_TRUE(r.lossless);
}

TEST(BenchReport, MismatchDetail) {
  std::string text = "{\"a\":\"0123456789012345678901234567890123456789\"}\n";
  auto flip = [](const StreamMap& s) {
    std::string d = ShredDeriveJSON().decode(s);
    d[40] = 'X';
    return d;
  };
  auto lines = report_lines(v3_flavour(flip), text, std::nullopt);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "LOSSLESS (byte-for-byte): False");
  EXPECT_EQ(lines[lines.size() - 2],
            "  first diff @ 40: b'456789012345678901234567890123456789\"}\\n' vs "
            "b'456789012345678901234567890123X56789\"}\\n'");
  EXPECT_EQ(lines.back(), "  len original=49 decoded=49");

  auto prefix = [](const StreamMap& s) { return ShredDeriveJSON().decode(s).substr(0, 10); };
  lines = report_lines(v3_flavour(prefix), text, std::nullopt);
  EXPECT_EQ(lines[lines.size() - 2], "LOSSLESS (byte-for-byte): False");
  EXPECT_EQ(lines.back(), "  len original=49 decoded=10");

  // The report is printed unchanged, and the program then fails.
  TempFile file(".ndjson");
  write_file_atomic(file.path(), text);
  ::testing::internal::CaptureStdout();
  int status = run_bench_command(v3_flavour(flip), {file.path(), "6"});
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 1);
  EXPECT_NE(printed.find("LOSSLESS (byte-for-byte): False\n"), std::string::npos);
}

// An empty input is a whole report of nothing: both sizes with "(empty
// input)" for their share, the winner and the round trip, and a status of 0.
TEST(BenchReport, EmptyInputIsAWholeReportOfNothing) {
  BenchResult r;
  auto lines = report_lines(v3_flavour(), "", std::nullopt, &r);
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[2], "Original (scope):    " + size_field(0) + " bytes");
  EXPECT_EQ(lines[lines.size() - 5].substr(0, 20), "QEL v3 lossless:    ");
  EXPECT_TRUE(lines[lines.size() - 5].ends_with(" bytes  (empty input)")) << lines[lines.size() - 5];
  EXPECT_EQ(lines[lines.size() - 4].substr(0, 21), "plain LZMA (preset6):");
  EXPECT_TRUE(lines[lines.size() - 4].ends_with(" bytes  (empty input)")) << lines[lines.size() - 4];
  EXPECT_EQ(lines[lines.size() - 3].substr(0, 8), "Winner: ");
  EXPECT_EQ(lines.back(), "LOSSLESS (byte-for-byte): True");
  EXPECT_TRUE(r.lossless);
  TempFile file(".ndjson");
  write_file_atomic(file.path(), "");
  for (const auto& run : {run_jsonshred_v3, run_jsonshred_v2}) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(run({file.path()}), 0);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("LOSSLESS (byte-for-byte): True\n"), std::string::npos);
  }
}

TEST(BenchPrograms, ExitStatusAndOutput) {
  TempFile good(".ndjson", "", "ev-"), bad(".ndjson");
  std::string lines;
  for (int i = 0; i < 1500; ++i) lines += "{\"n\":" + std::to_string(i) + "}\n";
  write_file_atomic(good.path(), lines);
  write_file_atomic(bad.path(), "{\"a\":1}\n\xff\n");
  const std::string bin = std::string(QEL_TEST_BINARY_DIR) + "/bin/";
  std::string good_name = good.path().substr(good.path().rfind('/') + 1);
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string line2;     // the report's second line, when one is expected
    std::string contains;  // further text of the report; for a failure, its error line when given
  } cases[] = {
      {{bin + "jsonshred_v3", good.path(), "6", "0"},
       0,
       "=== jsonshred_v3 (shred+derive): " + good_name + " (full file) ===",
       "\n  rules   "},
      {{bin + "jsonshred_v2", good.path(), "6", "1000"},
       0,
       "=== jsonshred_v2 (shredded): " + good_name + " (first 1,000 lines) ===",
       " | columns: 1 | keys: 1\n"},
      {{bin + "jsonshred_v3", bad.path(), "6"}, 0, "", "LOSSLESS (byte-for-byte): True\n"},
      {{bin + "jsonshred_v2", bad.path(), "6"}, 1, "", ""},
      {{bin + "jsonshred_v2", good.path(), "six"}, 1, "", ""},
      // A preset outside xz's 0 to 9 is refused before any work.
      {{bin + "jsonshred_v3", good.path(), "10"}, 1, "", "error: ValueError: preset: 10 is out of range (0 to 9)\n"},
      {{bin + "jsonshred_v2", good.path(), "-1"}, 1, "", "error: ValueError: preset: -1 is out of range (0 to 9)\n"},
      // A negative line count is a slice end: all lines but the last -N.
      {{bin + "jsonshred_v3", good.path(), "6", "-2"},
       0,
       "=== jsonshred_v3 (shred+derive): " + good_name + " (first -2 lines) ===",
       "\nLines: 1,498 | structured: 1,498 | "},
      {{bin + "jsonshred_v2", good.path(), "6", "-1500"},
       0,
       "=== jsonshred_v2 (shredded): " + good_name + " (first -1,500 lines) ===",
       "\nLines: 0 | structured: 0 | "},
      {{bin + "jsonshred_v2", "/nonexistent/file"}, 1, "", ""},
  };
  for (const auto& c : cases) {
    std::string command;
    for (const std::string& word : c.argv) command += (command.empty() ? "" : " ") + word;
    SCOPED_TRACE(command);
    const testing_support::ProgramResult r = testing_support::run_program(c.argv);
    EXPECT_EQ(r.status, c.status) << r.err;
    const std::string& printed = r.out;
    if (c.status != 0) {
      EXPECT_EQ(printed, "");  // every failure comes before the report
      if (!c.contains.empty()) EXPECT_EQ(r.err, c.contains);
      continue;
    }
    if (!c.line2.empty()) {
      std::size_t first_lf = printed.find('\n');
      EXPECT_EQ(printed.substr(first_lf + 1, printed.find('\n', first_lf + 1) - first_lf - 1), c.line2);
    }
    EXPECT_NE(printed.find(c.contains), std::string::npos) << printed;
  }
}

}  // namespace
}  // namespace qel::ndjson
