// The json decoder on hand-made and damaged streams: its specified leniency,
// the errors it must raise instead of reading out of bounds, and tapes nested
// far deeper than any stack would allow.
#include <gtest/gtest.h>

#include "codecs/json/tests/ndjson_test_util.h"
#include "common/errors.h"
#include "tests/support/codec_cases.h"

namespace qel::ndjson {
namespace {
using testing::unhex;

// One shredded line by default; fields are raw stream bytes.
struct Streams {
  // The defaults describe one shredded line with no rules (rules 00) and no columns (value_index
  // 00). Each case fills in the tape and anything else it needs.
  std::string meta = unhex("01 00"), flags = unhex("01"), tape, keyvocab, rules = unhex("00"),
              value_index = unhex("00"), values, verbatim;
  // Sets all eight streams that this codec reads, "rules" among them.
  StreamMap map() const {
    StreamMap m;
    m.set("meta", meta);
    m.set("flags", flags);
    m.set("tape", tape);
    m.set("keyvocab", keyvocab);
    m.set("rules", rules);
    m.set("value_index", value_index);
    m.set("values", values);
    m.set("verbatim", verbatim);
    return m;
  }
};

// A fresh codec for each decode, so no state leaks between cases.
std::string decode(const Streams& s) { return ShredDeriveJSON().decode(s.map()); }

// Inputs the decoder accepts and the exact text it gives for each.
TEST(TapeDecoder, LenientReadings) {
  struct Case {
    const char* what;
    Streams s;
    std::string out;
  };
  std::vector<Case> cases;
  auto add = [&](const char* what, auto edit, std::string out) {
    Streams s;
    edit(s);
    cases.push_back({what, s, std::move(out)});
  };
  add("empty object", [](Streams& s) { s.tape = unhex("01 00"); }, "{}");
  add("empty array member", [](Streams& s) { s.tape = unhex("01 01 00 02 00"); s.keyvocab = "\"k\""; }, "{\"k\":[]}");
  // An unknown kind byte 07 is read as an array.
  add("unknown kind is an array", [](Streams& s) { s.tape = unhex("07 00"); }, "[]");
  // Any trailing meta byte other than 1 gives output with no final newline.
  add("meta byte other than 1", [](Streams& s) { s.meta = unhex("01 02"); s.tape = unhex("01 00"); }, "{}");
  // Any nonzero flag byte marks the line as shredded.
  add("flag byte other than 0", [](Streams& s) { s.flags = unhex("05"); s.tape = unhex("01 00"); }, "{}");
  add("surplus tape, leaves, flags and verbatim",
      [](Streams& s) {
        s.flags = unhex("01 00 00");
        // Decoding stops after the one line's value. The trailing 09 09, the second value "2", the
        // extra value_index byte, the extra flags and the unused verbatim text are all ignored.
        s.tape = unhex("02 01 00 00 09 09");
        s.value_index = unhex("01 03 ff");
        s.values = "1\n2";
        s.verbatim = "v\nw";
      },
      "[1]");
  add("blob length past the end takes what remains",
      [](Streams& s) { s.tape = unhex("02 01 00 00"); s.value_index = unhex("01 7f"); s.values = "xyz"; }, "[xyz]");
  add("derived leaf without source content gets a NUL",
      [](Streams& s) {
        s.tape = unhex("02 01 03 00");
        s.rules = unhex("01 02 01") + "a" + unhex("01") + "b" + unhex("01 05");
      },
      std::string("[\"a\0b\"]", 7));
  add("derived leaf uses the stream's literals and the latest content",
      [](Streams& s) {
        s.tape = unhex("02 03 00 00 00 00 03 00");
        s.rules = unhex("01 02 02") + "<<" + unhex("02") + ">>" + unhex("01 00");
        s.value_index = unhex("01 0b");
        s.values = "\"a\\u00e9\"\n7";
      },
      "[\"a\\u00e9\",7,\"<<7>>\"]");
  add("literal count above source count ends with the last literal",
      [](Streams& s) {
        s.tape = unhex("02 01 03 00");
        s.rules = unhex("01 03 01") + "a" + unhex("01") + "b" + unhex("01") + "c" + unhex("00");
      },
      "[\"c\"]");
  // Zero lines with no trailing newline decode to an empty string.
  add("no lines, no trailing newline", [](Streams& s) { s.meta = unhex("00 00"); }, "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decode(c.s), c.out);
  }
}

// Damaged streams end with the error kinds decompress reports as "not a valid
// QEL file"; none may crash, read out of bounds or allocate by a bare count.
TEST(TapeDecoder, DamagedStreams) {
  struct Case {
    const char* what;
    Streams s;
  };
  std::vector<Case> cases;
  auto add = [&](const char* what, auto edit) {
    // Each damaged case starts from the valid "{}" tape, so only the edit it names can cause the
    // refusal.
    Streams s;
    s.tape = unhex("01 00");
    edit(s);
    cases.push_back({what, s});
  };
  add("empty meta", [](Streams& s) { s.meta = ""; });
  add("meta without its final byte", [](Streams& s) { s.meta = unhex("01"); });
  add("unterminated varint", [](Streams& s) { s.meta = unhex("ff ff"); });
  // A ten-byte varint gives a vast line count. It must fail for lack of flags rather than size
  // anything from the count.
  add("more lines than flags", [](Streams& s) { s.meta = unhex("ff ff ff ff ff ff ff ff ff 01 01"); });
  add("tape ends", [](Streams& s) { s.tape = ""; });
  add("tape ends inside a count", [](Streams& s) { s.tape = unhex("01 80"); });
  // The member count far exceeds the tape's remaining bytes and must fail when the tape ends, not
  // by allocating.
  add("huge member count, short tape", [](Streams& s) { s.tape = unhex("02 ff ff ff ff ff ff ff ff 7f 02 00"); });
  add("key id beyond the vocabulary", [](Streams& s) { s.tape = unhex("01 01 05 01 00"); s.keyvocab = "\"k\""; });
  add("column id beyond the columns", [](Streams& s) { s.tape = unhex("02 01 00 03"); });
  add("column read past its last leaf",
      [](Streams& s) { s.tape = unhex("02 02 00 00 00 00"); s.value_index = unhex("01 01"); s.values = "1"; });
  add("verbatim lines run out", [](Streams& s) { s.meta = unhex("02 00"); s.flags = unhex("00 00"); s.verbatim = ""; });
  add("quoted leaf that is no JSON string",
      [](Streams& s) { s.tape = unhex("02 01 00 00"); s.value_index = unhex("01 03"); s.values = "\"ab"; });
  add("raw control character in a quoted leaf",
      [](Streams& s) { s.tape = unhex("02 01 00 00"); s.value_index = unhex("01 04"); s.values = "\"a\tb\""; });
  add("rule id beyond the table", [](Streams& s) { s.tape = unhex("02 01 03 00"); });
  add("rule without literal parts", [](Streams& s) { s.tape = unhex("02 01 03 00"); s.rules = unhex("01 00 00"); });
  add("fewer literals than sources",
      [](Streams& s) { s.tape = unhex("02 01 03 00"); s.rules = unhex("01 01 00 02 00 00"); });
  add("rule count beyond the rules stream", [](Streams& s) { s.rules = unhex("ff ff ff ff 0f 01 00 00"); });
  // A literal length far longer than the single byte "a" that follows it.
  add("literal running past the rules stream", [](Streams& s) { s.rules = unhex("01 01 ff 7f 61"); });
  add("column count beyond value_index", [](Streams& s) { s.value_index = unhex("ff ff ff ff ff ff ff ff 7f 01"); });
  add("derived content with a character outside latin-1",
      [](Streams& s) {
        s.tape = unhex("02 02 00 00 03 00");
        s.rules = unhex("01 02 00 00 01 00");
        s.value_index = unhex("01 08");
        s.values = "\"\\u0100\"";
      });
  // expect_refused runs decode and checks that it fails with one of the refused error kinds,
  // labelled by the case's name.
  for (const auto& c : cases) qel::testing::expect_refused([&] { decode(c.s); }, c.what);
  StreamMap missing = Streams{}.map();
  StreamMap without_rules;
  for (const auto& [name, bytes] : missing)
    if (name != "rules") without_rules.set(name, bytes);
  // A missing "rules" stream is a KeyLookup error, checked apart from the refused cases.
  EXPECT_THROW(ShredDeriveJSON().decode(without_rules), KeyLookup);
}

TEST(TapeDecoder, DeepTapeDecodesWithoutRecursion) {
  // A million nested one-member arrays with an empty array innermost. Decoding by recursion at
  // this depth would exhaust the call stack.
  constexpr std::size_t depth = 1000000;
  Streams s;
  // Two tape bytes per level plus the final 02 00 is exactly the reserved size.
  s.tape.reserve(depth * 2 + 2);
  for (std::size_t i = 0; i < depth; ++i) s.tape += unhex("02 01");
  s.tape += unhex("02 00");
  std::string out = decode(s);
  // One "[" and one "]" per level plus the innermost "[]": 2 × depth + 2 characters.
  ASSERT_EQ(out.size(), 2 * depth + 2);
  EXPECT_EQ(out.substr(0, 3), "[[[");
  EXPECT_EQ(out.substr(out.size() - 3), "]]]");
}

}  // namespace
}  // namespace qel::ndjson
