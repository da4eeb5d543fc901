// Family detection: each family, the order of the tests, the JSON probe and
// the delimiter scoring on small fixtures.
#include "container/detect_family.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "tests/support/scratch_dir.h"

namespace qel {
namespace {

class DetectFamily : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& bytes) { return dir_.write(name, bytes); }
  testing_support::ScratchDir dir_;
};

std::string repeat(const std::string& s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

std::string dicom_bytes(const std::string& preamble_start) {
  std::string b = preamble_start;
  b.resize(128, '\0');
  return b + "DICM" + std::string("\x02\x00\x00\x00UL", 6);
}

TEST_F(DetectFamily, FamiliesAndEdgeCases) {
  std::string pretty = "{\n  \"rows\": [\n";
  while (pretty.size() < 70000) pretty += "    {\"id\": 12345, \"name\": \"somebody\"},\n";
  std::string delim_150_50 = repeat("a,b,c,d,e\n", 150) + repeat("a,b,c,d,e,f\n", 50);
  std::string accented(8100 * 2, '\0');
  for (std::size_t i = 0; i < accented.size(); i += 2) accented.replace(i, 2, "\xc3\xa9");

  struct Case { const char* name; std::string bytes; const char* family; std::optional<std::string> delim; };
  const Case cases[] = {
      {"empty", "", "log", std::nullopt},
      {"whitespace only", " \n\t\r\n\xe3\x80\x80\n", "log", std::nullopt},
      {"dicom", dicom_bytes(""), "dicom", std::nullopt},
      {"dicom before numpy", dicom_bytes("\x93NUMPY\x01\x00"), "dicom", std::nullopt},
      {"131 bytes end in DIC: not dicom", std::string(128, 'x') + "DIC", "log", std::nullopt},
      {"numpy", std::string("\x93NUMPY\x01\x00v\x00{'descr': '<f8'}", 24), "embed", std::nullopt},
      {"vcf after blank lines", "\n\n   ##fileformat=VCFv4.2\n#CHROM\tPOS\n", "vcf", std::nullopt},
      {"one ndjson line", "{\"a\":1}\n", "jsondoc", std::nullopt},
      {"ndjson lines", "{\"a\":1}\n  {\"a\":2}\n\n{\"a\":3}\n", "ndjson", std::nullopt},
      {"one line with NaN parses", "{\"a\": NaN}\n", "jsondoc", std::nullopt},
      {"keyless document with Infinity", "[NaN, Infinity, -Infinity]\n", "jsondoc", std::nullopt},
      {"array of objects per line", "[\n{\"a\":1},\n{\"a\":2}\n]\n", "jsondoc", std::nullopt},
      {"pretty document over 64 KiB", pretty, "jsondoc", std::nullopt},
      {"key 60 long, unfinished", "[\"" + std::string(60, 'k') + "\" :", "jsondoc", std::nullopt},
      {"key 61 long, unfinished", "[\"" + std::string(61, 'k') + "\" :", "log", std::nullopt},
      {"key colon after newlines", "{\"a\"\n\n\u2003 : 1,", "jsondoc", std::nullopt},
      {"key window counts characters", "[\"" + accented + "\", {\"key\": ", "jsondoc", std::nullopt},
      {"key beyond the window", "[\"" + std::string(8200, 'x') + "\", {\"key\": ", "log", std::nullopt},
      {"bracketed log", repeat("[2024-01-01 10:00:00] worker started\n", 5), "log", std::nullopt},
      {"bracketed lists", repeat("[1, 2, 3]\n", 4), "table", ","},
      {"a,b;c ties to the comma", repeat("a,b;c\n", 3), "table", ","},
      {"two semicolons beat one comma", repeat("a;b;c,d\n", 3), "table", ";"},
      {"tabs", repeat("x\ty\n", 3), "table", "\t"},
      {"pipes over a stray comma", "a|b|c\nd|e|f,g\nh|i|j\n", "table", "|"},
      {"two csv lines", "a,b\nc,d\n", "log", std::nullopt},
      {"blank lines are skipped", "a,b\n\xe3\x80\x80\n\nc,d\r\n \t\ne,f", "table", ","},
      {"unicode line boundaries", "a,b\x1c" "c,d\xe2\x80\xa8" "e,f", "table", ","},
      {"150 of 200 lines hold 4 commas", delim_150_50, "table", ","},
      {"binary", std::string("\xff\xfe\x00\x01\x80\x81\xc3", 7) + repeat("\xfa\xfb", 100), "log", std::nullopt},
      {"a run of open brackets", std::string(65536 + 10, '['), "log", std::nullopt},
  };
  int i = 0;
  for (const auto& c : cases) {
    const auto path = write("case" + std::to_string(i++), c.bytes);
    const FamilyGuess got = detect_family(path);
    EXPECT_EQ(got.family, c.family) << c.name;
    EXPECT_EQ(got.delimiter, c.delim) << c.name;
  }
}

TEST(DetectDelim, ScoringAndModalCount) {
  struct Case { const char* name; std::u32string text; std::optional<std::string> delim; };
  const Case cases[] = {
      // Comma counts 1,2,2,1: the modal count is 1 (seen first), scoring 0.5
      // and losing to the tab's 0.75; taking 2 would score 1.0 and win.
      {"modal tie keeps first count", U"a,b\tc\na,b,c\td\na,b,c\te\na,b\n", "\t"},
      // Comma counts 2,1,1,2: now the first seen is the larger, scoring 1.0.
      {"modal tie, larger count first", U"a,b,c\td\na,b\tc\na,b\tc\na,b,c\n", ","},
      {"mostly zero counts", U"a;b\nc\nd\ne\n", std::nullopt},
      {"one tab everywhere", U"a\tb\nc\td\ne\tf\n", "\t"},
      {"under three lines", U"a,b\n\n\nc,d\n", std::nullopt},
      {"no candidate at all", U"alpha\nbeta\ngamma\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_detect_delim(c.text), c.delim) << c.name;

  // Only the first 200 non-blank lines count: 200 lines of one pipe, then
  // many more lines of three commas.
  std::u32string long_text;
  for (int k = 0; k < 200; ++k) long_text += U"a|b\n";
  for (int k = 0; k < 500; ++k) long_text += U"a,b,c,d\n";
  EXPECT_EQ(_detect_delim(long_text), std::optional<std::string>("|"));
}

// A sample that reads as quoted CSV is split as CSV readers split it: a
// candidate inside quoted fields delimits nothing, and a record whose quoted
// field spans lines is counted once.
TEST(DetectDelim, QuotedFieldsHideTheirCandidates) {
  struct Case { const char* name; std::u32string text; std::optional<std::string> delim; };
  const Case cases[] = {
      {"semicolons in quoted fields of a CSV",
       U"id,tags,score\n1,\"red;green;blue;cyan\",10\n2,\"red;blue;cyan;pink\",20\n3,\"a;b;c;d\",30\n", ","},
      {"pipes in quoted fields of a CSV", U"id,t\n1,\"a|b|c\"\n2,\"d|e|f\"\n3,\"g|h|i\"\n", ","},
      {"tabs in quoted fields of a CSV", U"id,t\n1,\"a\tb\tc\"\n2,\"d\te\tf\"\n3,\"g\th\ti\"\n", ","},
      {"commas in quoted fields of a TSV", U"id\tt\n1\t\"a, b, c\"\n2\t\"d, e, f\"\n3\t\"g, h, i\"\n", "\t"},
      {"commas in quoted fields, semicolon table", U"a;b\n\"1,5\";\"2,5,0\"\n\"3,5\";x\n\"4,5\";y\n", ";"},
      {"commas and semicolons in quoted fields, pipe table",
       U"a|b\n\"x,y;z,w\"|1\n\"p;q,r;s\"|2\n\"t,u;v\"|3\n", "|"},
      {"every field quoted, CR LF", U"\"a\";\"b\"\r\n\"1,2\";\"3,4\"\r\n\"5,6\";\"7,8\"\r\n", ";"},
      {"quoted line ends holding commas, semicolon table",
       U"id;note\n1;\"one,\ntwo,\nthree,\"\n2;\"four,\nfive,\"\n3;x\n", ";"},
      // A quote that is no quoted field (an inch mark) changes nothing.
      {"stray quote, plain reading", U"tv;5\" screen,x,y\nradio;2\" dial,x,y\nlamp;none,x,y\n", ","},
      // Every field quoted: split at the candidate inside the quotes, each
      // record reads as text after a closing quote, and that reading must
      // not outscore the one that finds the table well formed.
      {"every field quoted, commas inside, semicolon table",
       U"\"name\";\"address\";\"zip\"\n\"P1\";\"1 Main St, Springfield, IL, USA\";\"10001\"\n"
       U"\"P2\";\"2 Main St, Springfield, IL, USA\";\"10002\"\n\"P3\";\"3 Main St, Springfield, IL, USA\";\"10003\"\n",
       ";"},
      {"every field quoted, semicolons inside, comma table",
       U"\"a\",\"b\"\n\"1\",\"x;y;z\"\n\"2\",\"x;y;z\"\n\"3\",\"p;q;r\"\n", ","},
      {"every field quoted after a byte order mark, CR LF",
       U"\ufeff\"a\"|\"b\"\r\n\"1\"|\"x\ty\tz\"\r\n\"2\"|\"x\ty\tz\"\r\n\"3\"|\"p\tq\tr\"\r\n", "|"},
      // Row names first, quoted, under an empty quoted name.
      {"row names, semicolons in quoted text, comma table",
       U"\"\",\"address\"\n\"1\",\"1 Main St; Springfield; IL\"\n\"2\",\"2 Main St; Springfield; IL\"\n"
       U"\"3\",\"3 Main St; Springfield; IL\"\n",
       ","},
      {"row names, decimal commas, semicolon table",
       U"\"\";\"city\";\"price\"\n\"1\";\"Paris, FR\";1,5\n\"2\";\"Rome, IT\";2,25\n\"3\";\"Oslo, NO\";3,75\n", ";"},
  };
  for (const auto& c : cases) EXPECT_EQ(_detect_delim(c.text), c.delim) << c.name;

  // A quoted field left open where the sample ends: in a whole file it never
  // closes and the plain reading holds, where the head of a longer file was
  // cut it is read as CSV.
  const std::u32string head = U"id,t\n1,\"a;b;c\"\n2,\"d;e;f\"\n3,\"g;h;i\"\n4,\"j;k;l;m;n;o;p";
  EXPECT_EQ(_detect_delim(head, true), std::optional<std::string>(","));
  EXPECT_EQ(_detect_delim(head, false), std::optional<std::string>(";"));

  // A quote opened in the first record and still open where the head was
  // cut leaves no whole record to count: the lines decide, as in a whole
  // file, where that quote keeps the plain reading.
  std::u32string open_first = U"id,\"name,score\n";
  for (int k = 0; k < 10; ++k) open_first += U"1,a;b,2\n";
  for (const bool cut_short : {true, false})
    EXPECT_EQ(_detect_delim(open_first, cut_short), std::optional<std::string>(",")) << "cut short: " << cut_short;
}

TEST_F(DetectFamily, ReadHeadAndUnreadableFiles) {
  const auto path = write("head", "0123456789");
  EXPECT_EQ(_read_head(path, 4), "0123");
  EXPECT_EQ(_read_head(path, 100), "0123456789");
  EXPECT_EQ(_read_head(write("empty", ""), 100), "");
  EXPECT_THROW(detect_family(dir_.file("missing")), OSError);
  EXPECT_THROW(detect_family(dir_.path()), OSError);
}

}  // namespace
}  // namespace qel
