// The helpers the line and array codecs share: the line model, the bounded
// stream reader, column cells and byte planes.
#include <gtest/gtest.h>

#include "common/errors.h"
#include "core/byte_planes.h"
#include "core/byte_reader.h"
#include "core/column_cells.h"
#include "core/text_lines.h"
#include "core/varint.h"

namespace qel {
namespace {

// Each case gives the text, an optional line limit, the lines expected and the trailing-newline
// flag. Trace "a\nb\nc\n" with limit 2: the split finds three lines once the empty piece after the
// final newline is dropped, and min(2, 3) keeps two. With limit -1 on "a\nb\nc", max(0, 3 - 1)
// keeps two. A "\r" before a newline stays in its line.
TEST(TextLines, SplitKeepsEveryByteAndTheFinalNewline) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> limit;
    std::vector<std::string> lines;
    bool trailing;
  };
  for (const auto& c : std::vector<Case>{
           {"", {}, {""}, false},
           {"\n", {}, {""}, true},
           {"a\r\nb", {}, {"a\r", "b"}, false},
           {"a\n\nb\n", {}, {"a", "", "b"}, true},
           {"a\nb\nc\n", 2, {"a", "b"}, true},
           {"a\nb\nc", 0, {}, false},
           {"a\nb\nc", -1, {"a", "b"}, false},
           {"a\nb", 9, {"a", "b"}, false},
       }) {
    TextLines t = split_text_lines(c.text, c.limit);
    EXPECT_EQ(t.lines, c.lines) << c.text;
    EXPECT_EQ(t.trailing_nl, c.trailing) << c.text;
    // The join gives the text back only when no limit dropped lines.
    if (!c.limit) {
      EXPECT_EQ(join_text_lines(t.lines, t.trailing_nl), c.text);
    }
  }
}

// Each reader is built over too little data. The first declares a length of 5 but only "abc"
// follows. The second declares 1000 items of at least one byte each, with a single byte left. The
// third holds a varint byte whose continuation bit has nothing after it. The fourth holds eleven
// continuation bytes, longer than any valid varint.
TEST(ByteReader, RefusesEveryOverrunWithQELError) {
  std::string data = encode_varint(5) + "abc";
  ByteReader a(data, "s");
  EXPECT_THROW(a.length_prefixed(), QELError);
  std::string huge_count = encode_varint(1000) + "x";
  ByteReader b(huge_count, "s");
  EXPECT_THROW(b.count(1), QELError);
  ByteReader c("\x80", "s");
  EXPECT_THROW(c.varint(), QELError);
  std::string too_long(11, '\xff');
  ByteReader d(too_long, "s");
  EXPECT_THROW(d.varint(), QELError);
  ByteReader e("", "s");
  EXPECT_THROW(e.byte(), QELError);
  ByteReader f("xy", "s");
  f.byte();
  EXPECT_THROW(f.expect_end(), QELError);
  // The error message must name the stream given to the reader, here 'meta'.
  try {
    ByteReader g("", "meta");
    g.byte();
    ADD_FAILURE() << "reading past the end did not throw";
  } catch (const QELError& err) {
    EXPECT_EQ(std::string(err.what()), "corrupt 'meta' stream: unexpected end");
  }
}

// Cells come back per column in the order they were added, however columns were interleaved;
// column 1 of the text writer never got a cell, so asking for one throws. The integers sit at the
// 18-digit limit, plus and minus.
TEST(ColumnCells, RoundTripAndRefuseInconsistentStreams) {
  TextColumnsWriter text;
  IntColumnsWriter ints;
  text.add(0, "a");
  text.add(2, "");
  text.add(0, "b");
  ints.add(1, -999999999999999999);
  ints.add(1, 999999999999999999);
  std::string text_stream = text.finish(), int_stream = ints.finish();
  TextColumnsReader tr(text_stream, "text");
  IntColumnsReader ir(int_stream, "ints");
  EXPECT_EQ(tr.next(0), "a");
  EXPECT_EQ(tr.next(0), "b");
  EXPECT_EQ(tr.next(2), "");
  EXPECT_THROW(tr.next(1), QELError);
  EXPECT_EQ(ir.next(1), -999999999999999999);
  EXPECT_EQ(ir.next(1), 999999999999999999);
  EXPECT_THROW(ir.next(1), QELError);
  tr.expect_consumed();
  // A stream built by hand whose text holds a single newline-ended cell, which the reader refuses
  // when it is built.
  std::string short_column = encode_varint(1) + encode_varint(2) + "only one\n";
  EXPECT_THROW(TextColumnsReader(short_column, "text"), QELError);
  // Differences that overflow a 64-bit value are refused, not wrapped.
  std::string overflow = encode_varint(1) + encode_varint(2) + encode_signed_varint(INT64_MAX) +
                         encode_signed_varint(INT64_MAX);
  IntColumnsReader bad(overflow, "ints");
  bad.next(0);
  EXPECT_THROW(bad.next(0), QELError);

  // Only canonical integers of at most 18 digits parse: no sign without digits, no "-0", no
  // leading zeros or '+', no fraction, no spaces, nothing from 10^18 up.
  std::int64_t v = 0;
  for (const std::string ok : {"0", "-1", "42", "999999999999999999"}) EXPECT_TRUE(parse_canonical_int(ok, v)) << ok;
  for (const std::string no : {"", "-", "-0", "007", "+1", "1.0", "1000000000000000000", " 1"})
    EXPECT_FALSE(parse_canonical_int(no, v)) << no;
}

TEST(BytePlanes, SplitAndJoinAreInverse) {
  std::string data = "ABCDabcd12";
  // With 4 planes, "ABCDabcd12" has two full groups of 4: plane k takes byte k of each group
  // ("Aa", "Bb", ...), and the 2 bytes left over form the tail.
  BytePlanes p = split_byte_planes(data, 4);
  EXPECT_EQ(p.planes, (std::vector<std::string>{"Aa", "Bb", "Cc", "Dd"}));
  EXPECT_EQ(p.tail, "12");
  EXPECT_EQ(join_byte_planes({p.planes[0], p.planes[1], p.planes[2], p.planes[3]}, p.tail), data);
  // Planes of unequal length cannot be interleaved back, so joining them throws.
  EXPECT_THROW(join_byte_planes({"ab", "c"}, ""), QELError);
}

}  // namespace
}  // namespace qel
