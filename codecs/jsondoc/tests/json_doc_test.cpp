// The jsondoc codec: doc-mode stream bytes, raw mode, byte-exact round trips
// through files, the decoder's leniency and its refusal of malformed streams.
#include "codecs/jsondoc/json_doc.h"

#include <gtest/gtest.h>

#include "codecs/jsondoc/doc_streams.h"
#include "common/errors.h"
#include "common/file_io.h"
#include "common/printed_forms.h"
#include "core/varint.h"
#include "tests/support/codec_cases.h"

namespace qel {
namespace {

// Goes through a real temporary .json file, so encode's read_file path is exercised. max_lines is
// passed on unchanged, for MaxLinesIsIgnored.
EncodeResult encode_text(const std::string& text, std::optional<std::int64_t> max_lines = std::nullopt) {
  TempFile file(".json");
  write_file_atomic(file.path(), text);
  return JSONDoc().encode(file.path(), max_lines);
}

// "<missing>" keeps an absent stream apart from an empty one, whose hex is "".
std::string stream_hex(const StreamMap& streams, const char* name) {
  const std::string* s = streams.find(name);
  return s ? to_hex(*s) : "<missing>";
}

// Joins the stream names with commas in the map's iteration order; the tests expect the order in
// which _encode_bytes sets them.
std::string names_of(const StreamMap& streams) {
  std::string out;
  for (const auto& [name, bytes] : streams) out += (out.empty() ? "" : ",") + name;
  return out;
}

// Holds a repeated member "a" and an array, so each of two paths gets two values.
const std::string kWorked = "{\"a\": 1, \"b\": [true, null], \"a\": 2}\n";

TEST(JSONDoc, DocModeStreams) {
  struct Case {
    std::string text, skeleton, colids, value_index, values, stats;
  };
  // For kWorked, the tokens 1, true, null, 2 go to columns 0, 1, 1, 0 (colids 00010100).
  // value_index 02 03 09 is the column count followed by the lengths of "1\n2" and "true\nnull",
  // and values is those two chunks with nothing between them. "[]" has no marker, so its
  // value_index is just the count 00.
  const Case cases[] = {
      {kWorked, "7b2261223a20002c202262223a205b002c20005d2c202261223a20007d0a", "00010100", "020309",
       "310a32747275650a6e756c6c", "{'mode': 'doc', 'cols': 2, 'values': 4}"},
      {"[]", "5b5d", "", "00", "", "{'mode': 'doc', 'cols': 0, 'values': 0}"},
      {"42", "00", "00", "0102", "3432", "{'mode': 'doc', 'cols': 1, 'values': 1}"},
      {"[\"\xC3\xA9\"]", "5b005d", "00", "0104", "22c3a922", "{'mode': 'doc', 'cols': 1, 'values': 1}"},
      {"{\"k\": [1.5, -2e3, \"z\"]}", "7b226b223a205b002c20002c20005d7d", "000000", "010c",
       "312e350a2d3265330a227a22", "{'mode': 'doc', 'cols': 1, 'values': 3}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const EncodeResult r = encode_text(c.text);
    EXPECT_EQ(names_of(r.streams), "meta,skeleton,colids,value_index,values");
    EXPECT_EQ(stream_hex(r.streams, "meta"), "01");
    EXPECT_EQ(stream_hex(r.streams, "skeleton"), c.skeleton);
    EXPECT_EQ(stream_hex(r.streams, "colids"), c.colids);
    EXPECT_EQ(stream_hex(r.streams, "value_index"), c.value_index);
    EXPECT_EQ(stream_hex(r.streams, "values"), c.values);
    EXPECT_EQ(repr_value(r.stats), c.stats);
    EXPECT_EQ(r.original, c.text);
    EXPECT_EQ(JSONDoc().decode(r.streams), c.text);
  }
}

// Each input is refused either by a check in _encode_bytes (a 0x00 byte, invalid UTF-8) or by the
// parser (no token, content after the document, a stray colon, an unterminated string, a raw line
// feed in a value). Only "meta" 00 and "raw" are then written.
TEST(JSONDoc, RawModeRoundTrips) {
  const std::string cases[] = {
      std::string("{\"a\": 1}\0", 9),           // a 0x00 byte, even in a document
      std::string("[\"\0\"]", 5),
      "[\"\xC3\x28\"]",                         // invalid UTF-8
      "[\"\xED\xA0\x80\"]",                     // encoded surrogate
      "\xEF\xBB\xBF{\"a\": 1}\n",               // byte-order mark
      "",
      " \n\t\r\n",
      "{\"a\":1}\n{\"a\":2}\n",                 // JSON lines
      "{:1}",
      "[1:2]",
      "[\"unterminated",
      "[\"raw\nline feed\"]",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(::testing::PrintToString(text));
    const EncodeResult r = encode_text(text);
    EXPECT_EQ(names_of(r.streams), "meta,raw");
    EXPECT_EQ(stream_hex(r.streams, "meta"), "00");
    EXPECT_EQ(*r.streams.find("raw"), text);
    EXPECT_EQ(repr_value(r.stats), "{'mode': 'raw', 'cols': 0, 'values': 0}");
    EXPECT_EQ(r.original, text);
    EXPECT_EQ(JSONDoc().decode(r.streams), text);
  }
}

// Besides real documents, these include shapes the parser accepts though they are not valid JSON
// ("[1}", "[1,]", a name without a colon), as well as CR LF whitespace. Each must still come back
// byte for byte.
TEST(JSONDoc, DocModeRoundTrips) {
  const std::string cases[] = {
      "{\n  \"type\": \"FeatureCollection\",\n  \"features\": [\n    {\n      \"type\": \"Feature\",\n"
      "      \"geometry\": {\"type\": \"Point\", \"coordinates\": [102.0, 0.5]},\n"
      "      \"properties\": {\"name\": \"A \\\"quoted\\\" \\u00e9 name\", \"n\": null}\n    },\n"
      "    {\"type\": \"Feature\", \"geometry\": {\"type\": \"LineString\", \"coordinates\": "
      "[[102.0, 0.0], [103.0, 1.0E+2]]}, \"properties\": {}}\n  ]\n}\n",
      "{\"a\":[1,2,{\"b\":false}],\"c\":\"\xE2\x82\xAC\xF0\x9F\x98\x80\",\"d\":-0.0e-5}",
      "\r\n[\t1 ,\r\n 2 ]\r\n",
      "[1}", "{]", "[1,]", "[true1]", "{\"a\" 1, \"b\" \"x\"}", "{\"\\ud800\": [\"\\ud83d\\ude00\"]}",
      "[\"tab\tand\rcr\"]", "[\"\"]", "[\"\", \"\", 1]", "\"just a string\"", "null",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    const EncodeResult r = encode_text(text);
    EXPECT_EQ(r.stats["mode"], "doc");
    EXPECT_EQ(JSONDoc().decode(r.streams), text);
  }
}

// The shared tricky inputs (NUL bytes, invalid UTF-8, CR LF, every byte value,
// long lines) are no documents: each must come back whole.
TEST(JSONDoc, SharedTrickyInputsRoundTrip) {
  auto make = [] { return CodecPtr(new JSONDoc()); };
  for (const auto& [name, text] : testing::tricky_inputs()) testing::expect_file_roundtrip(make, name, text);
}

// Damaged streams of a document in doc mode and of a file kept in raw mode
// are decoded or refused as an invalid container.
TEST(JSONDoc, DamagedStreamsAreDecodedOrRefused) {
  auto make = [] { return CodecPtr(new JSONDoc()); };
  testing::expect_hostile_streams_refused(make, encode_text(kWorked).streams);
  // The first text is kWorked in doc mode. The second holds a 0xFF byte, which is not valid UTF-8,
  // so it takes raw mode.
  testing::expect_hostile_streams_refused(make, encode_text("not json \xff\n{\"a\":1}\n").streams);
}

TEST(JSONDoc, MaxLinesIsIgnored) {
  const std::string text = "[\n1,\n2,\n3\n]\n";
  // With max_lines 1, the three-element array still encodes whole, and every stream matches the
  // unlimited encoding byte for byte.
  const EncodeResult whole = encode_text(text);
  const EncodeResult limited = encode_text(text, 1);
  EXPECT_EQ(limited.original, text);
  ASSERT_EQ(limited.streams.size(), whole.streams.size());
  for (const auto& [name, bytes] : whole.streams) EXPECT_EQ(*limited.streams.find(name), bytes) << name;
  EXPECT_FALSE(JSONDoc().has_encode_lines());
  // The test expects JSONDoc to offer no line encoding: encode_lines throws MissingAttribute and
  // no streams are stored.
  EXPECT_THROW(JSONDoc().encode_lines({"[1]"}, true), MissingAttribute);
  EXPECT_TRUE(JSONDoc().stored_streams().empty());
}

TEST(JSONDoc, MissingFileIsAnError) {
  // A path that cannot be read raises OSError instead of falling back to raw mode.
  EXPECT_THROW(JSONDoc().encode("/nonexistent/dir/file.json"), OSError);
}

StreamMap doc_streams(std::string meta, std::string skeleton, std::string colids, std::string value_index,
                      std::string values) {
  // Builds doc-mode streams by hand, without "raw". meta is passed in so tests can try other mode
  // bytes.
  StreamMap s;
  s.set("meta", std::move(meta));
  s.set("skeleton", std::move(skeleton));
  s.set("colids", std::move(colids));
  s.set("value_index", std::move(value_index));
  s.set("values", std::move(values));
  return s;
}

TEST(JSONDoc, DecoderLeniency) {
  using std::string;
  struct Case { const char* what; StreamMap streams; string expected; };
  // Meta 00 picks raw mode before any doc stream is read, so the garbage skeleton and the lone
  // 0xFF colid are never looked at.
  StreamMap raw_with_junk = doc_streams(string(1, '\0'), "garbage", "\xFF", "", "");
  raw_with_junk.set("raw", "as is");
  StreamMap raw_first_byte = doc_streams(string("\0\x01", 2), "x", "", "", "");
  raw_first_byte.set("raw", "R");
  // In the cut-short case, value_index 01 7F names one column of 127 bytes but values holds three,
  // so the chunk is "1\n2". In the next case, lengths 5 and 3 over "1" give column 0 "1" and
  // column 1 an empty chunk; the empty chunk still holds one empty value, so the output is "[1,]".
  // In the last, one marker reads only colid 0 and the one-byte chunk "1".
  const Case cases[] = {
      {"meta 00 returns raw whatever else is there", raw_with_junk, "as is"},
      {"only the first meta byte counts", raw_first_byte, "R"},
      {"empty meta is doc mode", doc_streams("", string("[\0]", 3), string(1, '\0'), "\x01\x01", "7"), "[7]"},
      {"any other first byte is doc mode", doc_streams("\x07", string("[\0]", 3), string(1, '\0'), "\x01\x01", "7"),
       "[7]"},
      {"a chunk is cut short at the end of values",
       doc_streams("\x01", string("[\0,\0]", 5), string("\0\0", 2), "\x01\x7F", "1\n2"), "[1,2]"},
      {"chunks past the end are empty, holding one empty value",
       doc_streams("\x01", string("[\0,\0]", 5), string("\0\x01", 2), "\x02\x05\x03", "1"), "[1,]"},
      {"tape, values and index left over are ignored",
       doc_streams("\x01", string("[\0]", 3), string("\0\x05\x09", 3), "\x01\x01\x44\x55", "1\n2\n3"), "[1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(JSONDoc().decode(c.streams), c.expected) << c.what;
}

TEST(JSONDoc, DecoderRefusesMalformedStreams) {
  using std::string;
  const EncodeResult worked = encode_text(kWorked);
  auto with = [&](const char* name, string bytes) {
    StreamMap s = worked.streams;
    s.set(name, std::move(bytes));
    return s;
  };
  auto without = [&](const char* name) {
    StreamMap s;
    for (const auto& [n, b] : worked.streams)
      if (n != name) s.set(n, b);
    return s;
  };
  struct Case { const char* what; StreamMap streams; };
  // The worked streams have two columns of two values each, with chunks of 3 and 9 bytes. Four
  // colids of 0 ask column 0 for a third and fourth value. Colids 00 01 run out after two of four
  // markers. The second chunk holds \xC3 followed by "(". A length of 1 over "\xC3\xA9" keeps only
  // the lead byte. Index 02 03 names two columns but gives only one length.
  const Case cases[] = {
      {"column id equal to the column count", with("colids", "\x00\x01\x02\x00")},
      {"huge column id", with("colids", "\x00\xFF\xFF\xFF\xFF\x0F")},
      {"marker past the last value of its column", with("colids", string("\0\0\0\0", 4))},
      {"truncated tape", with("colids", string("\0\x01", 2))},
      {"varint running off the tape", with("colids", "\x00\x81")},
      {"chunk that is not UTF-8", with("values", "1\n2true\n\xC3(ull")},
      {"chunk cut inside a UTF-8 sequence", doc_streams("\x01", string("[\0]", 3), string(1, '\0'), "\x01\x01", "\xC3\xA9")},
      {"truncated value index", with("value_index", "\x02\x03")},
      {"empty value index", with("value_index", "")},
      {"column count far beyond the index", with("value_index", "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01\x03\x09")},
      {"overlong varint", with("value_index", "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01")},
      {"missing meta", without("meta")},
      {"missing skeleton", without("skeleton")},
      {"missing colids", without("colids")},
      {"missing value_index", without("value_index")},
      {"missing values", without("values")},
      {"raw mode without raw", with("meta", string(1, '\0'))},
  };
  // Every case must raise QELError; returning any output, even a partial one, fails the test.
  for (const auto& c : cases) EXPECT_THROW(JSONDoc().decode(c.streams), QELError) << c.what;
}

TEST(JSONDoc, DeeplyNestedDocumentRoundTrips) {
  const std::size_t depth = 100000;
  // The 100000 nested arrays put "deep" under a path of 100000 element steps. That path is one
  // column with one value, and decoding must restore every bracket and the final line feed.
  std::string text = std::string(depth, '[') + "\"deep\"" + std::string(depth, ']') + "\n";
  const EncodeResult r = encode_text(text);
  EXPECT_EQ(repr_value(r.stats), "{'mode': 'doc', 'cols': 1, 'values': 1}");
  EXPECT_EQ(JSONDoc().decode(r.streams), text);
}

}  // namespace
}  // namespace qel
