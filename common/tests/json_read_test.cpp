// Parsing JSON from outside with a bound on nesting: the bound itself is
// accepted, one level more is refused before anything is built, brackets
// inside strings do not count, and malformed text is a ValueError that says
// where.
#include "common/json_read.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/json_text.h"
#include "common/py_text.h"

namespace qel {
namespace {

std::string nested(std::size_t depth, const std::string& open, const std::string& close, const std::string& core) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += core;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JsonRead, NestingUpToTheBoundIsReadBeyondItRefused) {
  struct Case {
    std::string open, close, core;
  } shapes[] = {{"[", "]", "1"}, {"{\"a\":", "}", "null"}, {"[{\"k\":", "}]", "\"x\""}};
  for (const auto& s : shapes) {
    const std::size_t per_level = s.open == "[{\"k\":" ? 2 : 1;
    const std::size_t at_limit = MAX_JSON_DEPTH / per_level;
    const auto value = parse_json(nested(at_limit, s.open, s.close, s.core));
    EXPECT_TRUE(value.is_array() || value.is_object()) << s.open;
    EXPECT_NO_THROW(parse_json_sorted(nested(at_limit, s.open, s.close, s.core)));
    for (const std::string& deep : {nested(at_limit + 1, s.open, s.close, s.core),
                                    nested(100000, s.open, s.close, s.core)}) {
      try {
        parse_json(deep);
        ADD_FAILURE() << s.open << " accepted";
      } catch (const InvalidValue& e) {
        EXPECT_STREQ(e.kind(), "ValueError");
        EXPECT_EQ(std::string(e.what()), "JSON text nested deeper than 512 levels");
      }
      EXPECT_THROW(parse_json_sorted(deep), InvalidValue);
    }
  }
  // Unclosed brackets count as well: a long run of "[" is refused by its
  // depth, not walked by the parser.
  EXPECT_THROW(parse_json(std::string(1000000, '[')), InvalidValue);
  EXPECT_EQ(parse_json("[[1]]", 2), nlohmann::ordered_json::parse("[[1]]"));
  EXPECT_THROW(parse_json("[[1]]", 1), InvalidValue);
}

TEST(JsonRead, BracketsInsideStringsDoNotCount) {
  const std::string text = "{\"s\": \"" + std::string(2000, '[') + "\\\"" + std::string(2000, '{') + "\"}";
  EXPECT_EQ(parse_json(text)["s"].get<std::string>(), std::string(2000, '[') + "\"" + std::string(2000, '{'));
  EXPECT_FALSE(json_nests_deeper_than("[\"]]]]\", [1]]", 2));
  EXPECT_TRUE(json_nests_deeper_than("[\"]]]]\", [[1]]]", 2));
}

TEST(JsonRead, MalformedTextIsAValueErrorWithItsPlace) {
  for (const char* bad : {"not json", "", "{\"a\":}", "[1,", "{} {}"}) {
    try {
      parse_json(bad);
      ADD_FAILURE() << bad;
    } catch (const InvalidValue& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.find("[json.exception"), std::string::npos) << message;
      EXPECT_NE(message.find("line 1, column"), std::string::npos) << message;
    }
  }
  // Members keep their order in the ordered form, are sorted in the other.
  EXPECT_EQ(parse_json(R"({"b":1,"a":2})").begin().key(), "b");
  EXPECT_EQ(parse_json_sorted(R"({"b":1,"a":2})").begin().key(), "a");
}

// Numbers read as written come back with the digits they were written
// with, wherever they stand; 64-bit integers stay integers, strings strings.
TEST(JsonRead, NumbersAsWrittenKeepTheirDigits) {
  const char* texts[] = {
      "123456789012345678901234567890",
      "-123456789012345678901234567891",
      "18446744073709551616",
      "1.50",
      "-2.5E+3",
      "1e-400",
      "0.1000000000000000001",
      "[1.0, {\"a\": 2.50e-3, \"b\": [9223372036854775808]}]",
      "{\"s\": \"1.50\", \"i\": 12, \"n\": null}",
  };
  for (const char* text : texts) EXPECT_EQ(json_text(parse_json_numbers_as_written(text)), text);
  const auto value = parse_json_numbers_as_written(R"({"big": 1e5, "int": -7, "u": 18446744073709551615, "s": "1e5"})");
  EXPECT_EQ(number_as_written(value["big"]), "1e5");
  EXPECT_TRUE(value["int"].is_number_integer());
  EXPECT_TRUE(value["u"].is_number_unsigned());
  EXPECT_EQ(number_as_written(value["s"]), std::nullopt);
  EXPECT_EQ(value["s"], "1e5");
  // A double's reading of the same text would change the first two.
  EXPECT_EQ(json_text(parse_json("[123456789012345678901234567890, 1.50]")), "[1.2345678901234568e+29, 1.5]");
}

// A file name's undecodable bytes, written as the lone surrogates
// \udc80..\udcff, are read back where a file names files, keys included, and
// nowhere else; any other lone surrogate, or escapes a writer would never
// write, are refused as before.
TEST(JsonRead, FileNameEscapesAreReadWhereFilesNameFiles) {
  const struct {
    std::string text;
    std::string name;  // the bytes of the one string the text holds
  } accepted[] = {
      {R"(["bad\udcff\udcfe.csv"])", "bad\xff\xfe.csv"},
      {R"(["lone\uDC80"])", "lone\x80"},
      {R"(["caf\u00e9\udce2\udc82\u20ac"])", "caf\xc3\xa9\xe2\x82\xe2\x82\xac"},  // a cut sequence before a whole one
      {R"(["\udced\udcb3\udcbf"])", "\xed\xb3\xbf"},                              // the bytes of an encoded surrogate
      {R"(["\ud83d\ude00"])", "\xf0\x9f\x98\x80"},                                // a pair is one character, as always
  };
  for (const auto& c : accepted) {
    const auto value = parse_json_with_file_names(c.text);
    ASSERT_TRUE(value.is_array() && value.size() == 1 && value[0].is_string()) << c.text;
    EXPECT_EQ(py::file_name_from_text(value[0].get<std::string>()), c.name) << c.text;
    EXPECT_EQ(value[0].get<std::string>(), py::file_name_as_text(c.name)) << c.text;
  }

  // Keys and values, in place among plain strings; written back the same.
  const std::string record = R"({"name": "d\udcff/x", "n\udc80": ["a", "\udcfe", "b"], "size": 3})";
  const auto value = parse_json_with_file_names(record);
  EXPECT_EQ(json_text(value), record);
  EXPECT_EQ(value["name"], "d\xed\xb3\xbf/x");
  EXPECT_EQ(value["n\xed\xb2\x80"][2], "b");

  const std::string refused[] = {
      R"(["\udc7f"])",   // below the escapes of bytes
      R"(["\ud800x"])",  // a lone high surrogate
      R"(["\udcff\ud800"])",
      R"(["\udcc3\udca9"])",  // stands for c3 a9, which a writer writes as \u00e9
      "[\"\\udcff\xff\"]",    // bytes in the text that are not UTF-8
      R"(["\udcff)",          // unterminated
  };
  for (const std::string& text : refused) {
    EXPECT_THROW(parse_json_with_file_names(text), InvalidValue) << text;
    EXPECT_THROW(parse_json(text), InvalidValue) << text;
  }
  EXPECT_THROW(parse_json(R"(["\udcff"])"), InvalidValue);  // the common reader stays as strict as before

  // A fault after such a string is reported at its place in the text as
  // written (the token the message quotes is the parser's).
  std::string with_escape, without;
  try {
    parse_json_with_file_names(R"(["\udcff", x])");
  } catch (const InvalidValue& e) {
    with_escape = e.what();
  }
  try {
    parse_json(R"(["abcdef", x])");
  } catch (const InvalidValue& e) {
    without = e.what();
  }
  EXPECT_FALSE(with_escape.empty());
  EXPECT_EQ(with_escape.substr(0, with_escape.find(';')), without.substr(0, without.find(';')));
}

// The readings that build a whole document with its members in order, each
// called with the nesting bound.
const struct {
  const char* name;
  nlohmann::ordered_json (*read)(std::string_view, std::size_t);
} kOrderedReadings[] = {
    {"parse_json", parse_json},
    {"parse_json_keeping_number_texts", parse_json_keeping_number_texts},
    {"parse_json_numbers_as_written", parse_json_numbers_as_written},
    {"parse_json_with_file_names", parse_json_with_file_names},
};

// An object of `count` members "k0", "k1", ..., each its number, then the
// members `more`.
std::string many_members(std::size_t count, const std::string& more = "") {
  std::string text = "{";
  for (std::size_t i = 0; i < count; ++i)
    text += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": " + std::to_string(i);
  if (!more.empty()) text += (count ? ", " : "") + more;
  return text + "}";
}

// Every reading builds objects as nlohmann's own parser does, however many
// members they hold: in the order first written, a member given again with
// its last value in its first place (at the top, within arrays and nested
// objects, its earlier value an object or not), names compared as read (an
// escape and its letter are one name).
TEST(JsonRead, ObjectsKeepTheirOrderAndLastValues) {
  const struct {
    std::string text;
    std::string built;  // json_text of the value; "" for what nlohmann's parser builds
  } cases[] = {
      {R"({"b": 1, "a": 2, "b": 3})", R"({"b": 3, "a": 2})"},
      {R"([{"x": 1, "x": {"y": 1, "y": [2], "z": 3}}, {"x": 2}])", R"([{"x": {"y": [2], "z": 3}}, {"x": 2}])"},
      {R"({"a": {"b": [1]}, "c": 0, "a": [2], "\u0061": "last"})", R"({"a": "last", "c": 0})"},
      {R"({"": 1, "\u0000": 2, "": 3})", R"({"": 3, "\u0000": 2})"},
      {many_members(3, R"("k1": "again", "k3": 3)"), R"({"k0": 0, "k1": "again", "k2": 2, "k3": 3})"},
      // Objects past the few members a walk compares: their first, middle
      // and last members given again, and new ones after.
      {many_members(16, R"("k0": "x")"), ""},
      {many_members(17, R"("k16": "x", "k0": "y")"), ""},
      {many_members(17, R"("k17": "new", "k17": "again", "k18": 18)"), ""},
      {many_members(40, R"("k16": "r", "k0": [1], "k39": {"a": 1, "a": 2}, "k15": null, "k40": 40, "k16": "s")"), ""},
      {many_members(30, R"("\u006b1": "escaped", "k": 1, "k1": "plain", "": 1, "k10": "ten", "": 2)"), ""},
      {"[" + many_members(20, R"("k19": 0)") + ", " + many_members(100, R"("k99": [], "k50": {}, "k0": 0)") + "]", ""},
      {"{\"o\": " + many_members(50) + ", \"p\": 1, \"o\": " + many_members(60, R"("k7": "seven")") + "}", ""},
      {"{\"o\": " + many_members(50, "\"in\": " + many_members(20, R"("k3": 3.5)")) + ", \"o\": 1}", R"({"o": 1})"},
  };
  for (const auto& c : cases) {
    const std::string built = c.built.empty() ? json_text(nlohmann::ordered_json::parse(c.text)) : c.built;
    for (const auto& reading : kOrderedReadings)
      EXPECT_EQ(json_text(reading.read(c.text, MAX_JSON_DEPTH)), built) << reading.name << ": " << c.text;
  }
}

// A number given again is built as its reading builds numbers, wherever its
// member stands.
TEST(JsonRead, NumbersOfMembersGivenAgainAsEachReadingBuildsThem) {
  const std::string text = many_members(20, R"("k3": 1.50, "k19": 1e-400, "k3": 2.50, "k20": [0.1000000000000000001])");
  const auto built = [](const std::string& k3, const std::string& k19, const std::string& k20) {
    std::string out = many_members(20, "\"k20\": [" + k20 + "]");
    out.replace(out.find("\"k3\": 3,"), 8, "\"k3\": " + k3 + ",");
    out.replace(out.find("\"k19\": 19"), 9, "\"k19\": " + k19);
    return out;
  };
  EXPECT_EQ(json_text(parse_json(text)), built("2.5", "0.0", "0.1"));
  EXPECT_EQ(json_text(parse_json_with_file_names(text)), built("2.5", "0.0", "0.1"));
  EXPECT_EQ(json_text(parse_json_keeping_number_texts(text)),
            built("\"2.50\"", "\"1e-400\"", "\"0.1000000000000000001\""));
  EXPECT_EQ(json_text(parse_json_numbers_as_written(text)), built("2.50", "1e-400", "0.1000000000000000001"));
}

// A file name's escapes make a name as any other does: given again, also as
// "\u0064" for its "d", it is the one member, past the few a walk compares.
TEST(JsonRead, FileNamesGivenAgainAreOneMember) {
  const std::string text = many_members(20, R"("d\udcff": 1, "k5": "five", "\u0064\udcff": 2, "e\udcfe": [3])");
  const nlohmann::ordered_json value = parse_json_with_file_names(text);
  ASSERT_EQ(value.size(), 22u);
  EXPECT_EQ(std::next(value.begin(), 20).key(), py::file_name_as_text("d\xff"));
  EXPECT_EQ(value.at(py::file_name_as_text("d\xff")), 2);
  EXPECT_EQ(value.at("k5"), "five");
  std::string expected = many_members(20, R"("d\udcff": 2, "e\udcfe": [3])");
  expected.replace(expected.find("\"k5\": 5,"), 8, "\"k5\": \"five\",");
  EXPECT_EQ(json_text(value), expected);
}

// Every reading refuses text that nests past the bound, and text that is no
// JSON, in the same words, also after many members and within one given
// again.
TEST(JsonRead, EveryReadingRefusesInTheSameWords) {
  const std::string after_many = many_members(30, R"("k3": -})");  // the fault at its next to last byte
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"a": 1,})",
       "parse error at line 1, column 9: syntax error while parsing object key - unexpected '}'; expected string "
       "literal"},
      {R"({"a" 1})",
       "parse error at line 1, column 6: syntax error while parsing object separator - unexpected number literal; "
       "expected ':'"},
      {R"({"a": 1, "a": tru})",
       "parse error at line 1, column 18: syntax error while parsing value - invalid literal; last read: '\"a\": "
       "tru}'"},
      {"[1] x",
       "parse error at line 1, column 5: syntax error while parsing value - invalid literal; last read: '1] x'; "
       "expected end of input"},
      {"",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', "
       "'{', or a literal"},
      {"[1e400]", "number overflow parsing '1e400'"},
      {R"(["\ud800"])",
       "parse error at line 1, column 9: syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF "
       "must be followed by U+DC00..U+DFFF; last read: '\"\\ud800\"'"},
      {after_many,
       "parse error at line 1, column " + std::to_string(after_many.size() - 1) +
           ": syntax error while parsing value - invalid number; expected digit after '-'; last read: '-}'"},
      {std::string(MAX_JSON_DEPTH + 1, '['), "JSON text nested deeper than 512 levels"},
      {many_members(30, "\"k3\": " + nested(MAX_JSON_DEPTH, "[", "]", "0")), "JSON text nested deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    for (const auto& reading : kOrderedReadings) {
      try {
        reading.read(c.text, MAX_JSON_DEPTH);
        ADD_FAILURE() << reading.name << " accepted " << c.text;
      } catch (const InvalidValue& e) {
        EXPECT_EQ(std::string(e.what()), c.message) << reading.name << ": " << c.text;
      }
    }
  }
  // The bound itself is read by each.
  const std::string deepest = many_members(30, "\"k3\": " + nested(MAX_JSON_DEPTH - 1, "[", "]", "0"));
  for (const auto& reading : kOrderedReadings)
    EXPECT_EQ(reading.read(deepest, MAX_JSON_DEPTH), nlohmann::ordered_json::parse(deepest)) << reading.name;
}

// A stored record names a file by its name as written now or, for a name
// that is not UTF-8, as an earlier writer wrote its bytes (a byte that is not
// UTF-8 as the character of its number); a UTF-8 name by itself alone, so
// that "é" (c3 a9) is never another file's record.
TEST(JsonRead, StoredNamesOfAFile) {
  const struct {
    std::string name;
    std::vector<std::string> names;
  } cases[] = {
      {"plain.csv", {"plain.csv"}},
      {"t\xC3\xA9", {"t\xC3\xA9"}},
      {"\xC3\x83\xC2\xA9", {"\xC3\x83\xC2\xA9"}},  // "Ã©", though its characters are é's bytes one by one
      {"t\xE9", {"t\xE9", "t\xC3\xA9"}},
      {"jos\xC3\xA9/t\xE9", {"jos\xC3\xA9/t\xE9", "jos\xC3\xA9/t\xC3\xA9"}},  // whole characters stay whole
      {"bad\xFF\xFE.csv", {"bad\xFF\xFE.csv", "bad\xC3\xBF\xC3\xBE.csv"}},
      {"a\xE2\x82", {"a\xE2\x82", "a\xC3\xA2\xC2\x82"}},  // a cut sequence: byte by byte
      {"\xED\xA0\x80", {"\xED\xA0\x80"}},                 // written as \ud800, which no reader takes
  };
  for (const auto& c : cases) EXPECT_EQ(stored_names_of_file(c.name), c.names) << c.name;
}

// Only the named members of an object are built, each as its numbers say;
// the rest is read and checked, never built; a member written twice keeps
// its last value in its first place, as parse_json gives it.
TEST(JsonRead, MembersReadAreTheOnesKept) {
  const std::vector<KeptJsonMember> kept{{"a"}, {"b", JsonNumbers::as_texts}, {"c", JsonNumbers::as_written}};
  const struct {
    std::string text;
    bool object;
    std::string members;  // json_text of what was kept
  } cases[] = {
      {R"({"a": 0.5, "pad": [1, [2, {"a": 3}], "x"], "b": [0.1000000000000000001, 7], "c": 1e-400})", true,
       R"({"a": 0.5, "b": ["0.1000000000000000001", 7], "c": 1e-400})"},
      {R"({"b": {"a": 1}, "a": [], "a": {"z": null}})", true, R"({"b": {"a": 1}, "a": {"z": null}})"},
      {R"({"other": 1})", true, "{}"},
      {"{}", true, "{}"},
      {R"([{"a": 1}])", false, "{}"},
      {R"("a")", false, "{}"},
      {"7", false, "{}"},
  };
  for (const auto& c : cases) {
    const JsonMembers read = read_json_members(c.text, kept, 100);
    EXPECT_EQ(read.object, c.object) << c.text;
    EXPECT_FALSE(read.too_many_values) << c.text;
    EXPECT_EQ(json_text(read.members), c.members) << c.text;
  }
  // What is kept counts its values (scalars, arrays and objects); what is not
  // kept counts none, however many it holds; a member given twice counts
  // only the value it ends with, at the top and within a kept value.
  const struct {
    std::string text;
    std::size_t max_values;
    bool too_many;
  } bounds[] = {
      {R"({"a": [1, 2, [3]], "pad": [0, 0, 0, 0, 0, 0, 0, 0]})", 5, false},
      {R"({"a": [1, 2, [3, 4]]})", 5, true},
      {R"({"a": 1, "b": 2, "c": 3})", 2, true},
      {R"({"a": [1, 2, 3, 4], "a": [1, 2, 3, 4]})", 5, false},
      {R"({"a": [1, 2, 3, 4], "a": [1, 2, 3, 4, 5]})", 5, true},
      {R"({"a": [1, 2, 3, 4], "b": 1, "a": "x", "b": [1, 2, 3]})", 6, false},
      {R"({"a": [1, 2, 3], "c": [1, 2], "a": [1, 2, 3]})", 6, true},
      {R"({"b": {"x": [1, 2], "x": [1, 2], "y": 1}})", 5, false},
      {R"({"b": [{"x": [1], "x": [1]}, {"x": [1, 2]}]})", 8, false},
      {R"({"b": [{"x": [1], "x": [1]}, {"x": [1, 2]}]})", 7, true},
      {R"({"b": {"x": {"y": [1, 2], "y": 1}, "x": [1, 2]}})", 5, false},
  };
  for (const auto& c : bounds) {
    SCOPED_TRACE(c.text);
    const JsonMembers read = read_json_members(c.text, kept, c.max_values);
    EXPECT_EQ(read.too_many_values, c.too_many);
    // Within the bound, what is kept is what an unbounded read keeps.
    if (!c.too_many) EXPECT_EQ(json_text(read.members), json_text(read_json_members(c.text, kept, 1000).members));
  }
  // Text that is no JSON, or nests too deep, is refused as parse_json refuses it.
  for (const std::string& bad :
       {std::string(R"({"pad": [1, }, "a": 1})"), std::string(R"({"a": 1} x)"), std::string(), std::string(600, '[')})
    EXPECT_THROW(read_json_members(bad, kept, 100), InvalidValue) << bad;
}

// A member given again and again, however many names its object holds
// before it, keeps the rule of one given twice: its last value stands in its
// first place (as parse_json gives it), and only that value counts against
// the bound, which still stops a read past it. Names are compared as read:
// an escape and its letter are one name, also where one is a long name read
// aside from the parser and the other, with an escape, read by it.
TEST(JsonRead, RepeatedMembersCountOnceWhateverTheirNumber) {
  const auto repeated = [](std::size_t distinct, const std::string& value, std::size_t repeats) {
    std::string text = R"({"b": {)";
    for (std::size_t i = 0; i < distinct; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    for (std::size_t i = 0; i < repeats; ++i) text += "\"k" + std::to_string(distinct - 1) + "\": " + value + ", ";
    return text + R"("k0": "last"}, "a": 1})";
  };
  const std::string p(5000, 'p');
  const struct {
    std::string text;
    std::size_t most;  // the most values the kept members hold at once
  } cases[] = {
      // An object of 300 names, the last given 2,000 times more, the first
      // once more: the object, 299 scalars, the last value, and "a".
      {repeated(300, "[1, 2]", 2000), 1 + 299 + 3 + 1},
      {repeated(300, "[1, [2, 3]]", 2000), 1 + 299 + 5 + 1},
      // While x's last value is read, y still holds its first.
      {R"({"b": {"x": 1, "y": [2], "x": 3, "z": 4, "x": [5, 6], "y": 7}})", 1 + 3 + 2 + 1},
      {R"({"b": {"a": [1, 2], "\u0061": 3}, "a": 1, "\u0061": [2]})", 1 + 1 + 2},
      {"{\"b\": {\"" + p + "\": [1, 2], \"\\u0070" + p.substr(1) + "\": 3, \"q\": 4}}", 1 + 3},
      {R"({"b": [{"x": [1], "x": 2}, {"x": {"y": [1], "y": 2}, "x": {"y": 3}}]})", 1 + 2 + 1 + 3},
      {R"({"a": [1, 2, 3], "pad": 0, "a": 4, "pad": 0, "a": [5, 6], "b": 7})", 3 + 1},
  };
  const std::vector<KeptJsonMember> kept{{"a"}, {"b"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    const nlohmann::ordered_json whole = parse_json(c.text);
    nlohmann::ordered_json expected = nlohmann::ordered_json::object();
    for (const auto& [name, value] : whole.items())
      if (name == "a" || name == "b") expected[name] = value;
    const JsonMembers read = read_json_members(c.text, kept, c.most);
    EXPECT_FALSE(read.too_many_values);
    EXPECT_EQ(json_text(read.members), json_text(expected));
    EXPECT_TRUE(read_json_members(c.text, kept, c.most - 1).too_many_values);
  }
}

// Long texts are read aside from the parser (which would hold each some
// four times over), with the parser's outcome: the same values, kept or
// not, as member names too, and the same refusals, their positions counted
// in the text as written (one the parser meets at a long text itself quotes
// the placeholder it read there, not the text).
TEST(JsonRead, LongTextsAreReadAsTheParserReadsThem) {
  const std::string p(5000, 'p');
  const std::vector<KeptJsonMember> kept{{"a"}, {"b"}, {p}};
  const std::string good[] = {
      "{\"a\": \"" + p + "\", \"pad\": \"" + p + "\", \"b\": [\"" + p + "\", {\"" + p + "\": \"x\"}]}",
      "{\"a\": \"" + p + "\\\"\\\\\\n\\t/\\/\", \"" + p + "\": 1}",
      "{\"a\": \"caf\\u00e9 " + p + "\", \"b\": \"caf\xc3\xa9 " + p + "\"}",
  };
  for (const std::string& text : good) {
    const nlohmann::ordered_json whole = parse_json(text);
    nlohmann::ordered_json expected = nlohmann::ordered_json::object();
    for (const KeptJsonMember& member : kept)
      if (whole.contains(member.name)) expected[member.name] = whole[member.name];
    const JsonMembers read = read_json_members(text, kept, 100);
    EXPECT_EQ(json_text(read.members), json_text(expected)) << text.substr(0, 40);
  }
  const std::string bad[] = {
      "{\"pad\": \"" + p + "\xff\", \"a\": 1}",      // no UTF-8
      "{\"pad\": \"" + p + "\x01\", \"a\": 1}",      // a control character
      "{\"pad\": \"" + p + "\\ud800\", \"a\": 1}",  // a lone surrogate
      "{\"pad\": \"" + p + "\", \"a\": tru}",       // after a long text
  };
  for (const std::string& text : bad) {
    std::string parser_said, reader_said;
    try {
      parse_json(text);
    } catch (const InvalidValue& e) {
      parser_said = e.what();
    }
    try {
      read_json_members(text, kept, 100);
    } catch (const InvalidValue& e) {
      reader_said = e.what();
    }
    EXPECT_FALSE(parser_said.empty()) << text.substr(5000);
    EXPECT_EQ(reader_said, parser_said) << text.substr(5000);
  }
}

}  // namespace
}  // namespace qel
