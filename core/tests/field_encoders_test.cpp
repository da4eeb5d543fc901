// Field, record and vocabulary encoders: the worked byte values, the delta
// chains shared per type, and the error kind of each bad input.
#include "core/field_encoders.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/printed_forms.h"
#include "core/vocabulary.h"

namespace qel::framework {
namespace {

// Pins the byte forms of single fields, records and vocabularies, and the exception kind for each
// bad input. encode_field writes one value by its type name and needs a DeltaState for the delta
// types. encode_records writes each record's fields in spec order and shares one slot per delta
// type across fields and calls. build_vocab ranks items, and encode_vocab writes the ranked list.
// Failing calls are also checked for what they leave in the state.
TEST(EncodeField, ByType) {
  struct Case { Value value; std::string_view type; std::string hex; };
  // 300 as a varint is ac02, seven bits per byte with the low bits first. FIXED_INT is four bytes
  // little-endian, so 300 is 2c010000. RAW_BYTES appends a zero byte after the value. 2^64 takes
  // ten varint bytes with its top bit landing as 02 in the last, so VARINT accepts values past 64
  // bits.
  const Case cases[] = {
      {300, VARINT, "ac02"},
      {200, ENUM, "c801"},
      {5, VOCAB_ID, "05"},
      {300, FIXED_INT, "2c010000"},
      {4294967295LL, FIXED_INT, "ffffffff"},
      {"h\xc3\xa9", RAW_BYTES, "68c3a900"},
      {Value::bytes(std::string("a\0b", 3)), RAW_BYTES, "61006200"},  // zero bytes kept, no escaping
      {"", RAW_BYTES, "00"},
      {static_cast<i128>(static_cast<u128>(1) << 64), "VARINT", "80808080808080808002"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(encode_field(c.value, c.type)), c.hex) << c.type;
}

TEST(EncodeField, FailuresByKind) {
  DeltaState state;
  // Each of these raises its own kind: a negative varint, a string for an integer type, a value
  // outside 0..2^32-1 for FIXED_INT, a delta type without a state, and an integer for RAW_BYTES.
  EXPECT_THROW(encode_field(-1, VARINT), InvalidValue);
  EXPECT_THROW(encode_field("x", ENUM), WrongType);
  EXPECT_THROW(encode_field(-1, FIXED_INT), FixedWidthError);
  EXPECT_THROW(encode_field(4294967296LL, FIXED_INT), FixedWidthError);
  EXPECT_THROW(encode_field(1, DELTA_INT), MissingAttribute);
  EXPECT_THROW(encode_field(1, TIMESTAMP_DELTA), MissingAttribute);
  EXPECT_THROW(encode_field(0, RAW_BYTES), WrongType);
  EXPECT_THROW(encode_field("x", DELTA_INT, &state), WrongType);
  try {
    encode_field(1, "FLOAT", &state);
    ADD_FAILURE();
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "Unknown field type: FLOAT");
  }
  EXPECT_TRUE(state.empty());
  // A change too large for 128 bits fails cleanly and leaves the chain alone.
  const i128 max = static_cast<i128>(~static_cast<u128>(0) >> 1);
  state[std::string(DELTA_SLOT)] = -max - 1;
  // max minus the smallest i128 is 2^128 - 1, which no signed 128-bit change can hold.
  EXPECT_THROW(encode_field(max, DELTA_INT, &state), InvalidValue);
  EXPECT_TRUE(state[std::string(DELTA_SLOT)] == -max - 1);
}

TEST(EncodeField, DeltaChainKeepsValuesNotDeltas) {
  DeltaState state;
  std::string out;
  for (int v : {100, 105, 103}) out += encode_field(v, DELTA_INT, &state);
  // 100 opens the chain as c801, then the changes +5 and -2 follow as 0a and 03.
  EXPECT_EQ(to_hex(out), "c8010a03");
  EXPECT_TRUE(state.at("_delta_key") == 103);
  EXPECT_EQ(state.count("_ts_key"), 0u);
}

TEST(EncodeRecords, DeltaSlotsArePerTypeNotPerField) {
  struct Case { const char* what; FieldSpecs specs; std::vector<Record> records; std::string hex; };
  const Case cases[] = {
      {"two DELTA_INT fields form one chain: 10, 2, -1, 4",
       {{"a", "DELTA_INT"}, {"b", "DELTA_INT"}},
       {{{"a", 10}, {"b", 12}}, {{"a", 11}, {"b", 15}}},
       "14040108"},
      {"TIMESTAMP_DELTA and DELTA_INT keep separate chains: 1000, 5, 10, 1",
       {{"t", "TIMESTAMP_DELTA"}, {"n", "DELTA_INT"}},
       {{{"t", 1000}, {"n", 5}}, {{"t", 1010}, {"n", 6}}},
       "d00f0a1402"},
      {"a missing integer field counts as 0, also for a delta field",
       {{"n", "DELTA_INT"}, {"k", "VARINT"}},
       {{{"n", 7}}, {{"k", 3}}},
       "0e000d03"},
      {"no records, no bytes", {{"k", "VARINT"}}, {}, ""},
      {"mixed types in spec order",
       {{"name", "RAW_BYTES"}, {"id", "FIXED_INT"}, {"kind", "ENUM"}},
       {{{"kind", 2}, {"id", 1}, {"name", "ab"}}},
       "616200" "01000000" "02"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(encode_records(c.records, c.specs)), c.hex) << c.what;
}

TEST(EncodeRecords, SharedStateContinuesAcrossCalls) {
  const FieldSpecs specs{{"a", "DELTA_INT"}, {"t", "TIMESTAMP_DELTA"}};
  const std::vector<Record> first{{{"a", 10}, {"t", 500}}, {{"a", 8}, {"t", 510}}};
  const std::vector<Record> second{{{"a", 20}, {"t", 505}}};
  std::vector<Record> all = first;
  all.insert(all.end(), second.begin(), second.end());
  DeltaState state;
  std::string split = encode_records(first, specs, &state);
  split += encode_records(second, specs, &state);
  // Encoding in two calls with one shared state gives the bytes of a single call, so a chain
  // carries on across calls.
  EXPECT_EQ(split, encode_records(all, specs));
  EXPECT_TRUE(state.at("_delta_key") == 20 && state.at("_ts_key") == 505);
}

TEST(EncodeRecords, RawBytesFieldMustBePresent) {
  DeltaState state;
  // The second record lacks b, a RAW_BYTES field, and fails after its a (missing, so 0) has been
  // handled and the first record has already moved the delta slot to 1.
  EXPECT_THROW(encode_records({{{"a", 1}}, {{"b", "x"}}}, {{"a", "DELTA_INT"}, {"b", "RAW_BYTES"}}, &state),
               WrongType);
  EXPECT_TRUE(state.at("_delta_key") == 1);  // slots already updated stay
}

TEST(Vocabulary, RankingByCountThenFirstAppearance) {
  struct Case { std::vector<Value> items; std::size_t min_count; std::vector<Value> ranked; };
  const Case cases[] = {
      {{"b", "a", "b", "c", "a"}, 1, {"b", "a", "c"}},
      {{"b", "a", "b", "c", "a"}, 2, {"b", "a"}},
      {{"x", "y", "y"}, 1, {"y", "x"}},
      {{}, 1, {}},
      {{7, "7", 7}, 1, {7, "7"}},  // an integer and its digits are different items
  };
  for (const auto& c : cases) {
    // Items are ranked by count, ties by first appearance, and those below min_count are dropped;
    // dict maps each kept item to its rank.
    auto [dict, list] = build_vocab(c.items, c.min_count);
    EXPECT_EQ(list, c.ranked);
    ASSERT_EQ(dict.size(), list.size());
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(dict.at(list[i]), i);
  }
}

TEST(Vocabulary, Encoding) {
  struct Case { std::vector<Value> list; std::string hex; };
  const Case cases[] = {
      {{"ab", "c"}, "02616200" "6300"},
      {{}, "00"},
      {{7}, "013700"},
      {{-12}, "012d313200"},
      {{"h\xc3\xa9"}, "0168c3a900"},
  };
  // A vocabulary is a varint item count, then each item as text with a zero byte after it;
  // integers are written as their decimal digits, so -12 becomes 2d3132.
  for (const auto& c : cases) EXPECT_EQ(to_hex(encode_vocab(c.list)), c.hex);
}

}  // namespace
}  // namespace qel::framework
