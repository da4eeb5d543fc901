// Stream table: layout written by pack, hostile tables given to unpack, and the
// sniffing helpers.
#include "container/stream_table.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "common/errors.h"
#include "container/backends.h"
#include "core/varint.h"
#include "tests/support/scratch_dir.h"

namespace qel {
namespace {

using testing_support::ScratchDir;

// Builds a StreamMap by calling set for each pair in the order listed, so tests can compare the
// map's entries() against that same order.
StreamMap map_of(std::initializer_list<std::pair<std::string, std::string>> entries) {
  StreamMap m;
  for (const auto& [k, v] : entries) m.set(k, v);
  return m;
}

// One stored entry: name, back-end 2, payload.
std::string stored_entry(const std::string& name, const std::string& payload) {
  // Layout of one table entry: varint name length, name bytes, one back-end byte, varint payload
  // length, payload. For example, stored_entry("s", "payload") gives 0x01 's' 0x02 0x07 followed
  // by the 7 payload bytes, 11 bytes in all.
  return encode_varint(name.size()) + name + "\x02" + encode_varint(payload.size()) + payload;
}

// With no streams the body is only the varint entry count 0.
TEST(Pack, EmptyMappingIsOneZeroByte) {
  PackResult r = pack(StreamMap{});
  EXPECT_EQ(r.body, std::string(1, '\0'));
  EXPECT_TRUE(unpack(r.body).empty());
}

TEST(Pack, LayoutSizesAndStoredNames) {
  StreamMap streams = map_of({{"meta", "abc"}, {"\xC3\xA9", ""}, {"blocks", "already packed"}});
  // Level 6 with xz as the default back-end, plus a list of names to store uncompressed. "meta" is
  // not listed, so it is xz-compressed; the two listed names get back-end byte 2. "not-a-stream"
  // names no stream and raises no error.
  PackResult r = pack(streams, 6, B_XZ, {"blocks", "\xC3\xA9", "not-a-stream"});
  std::string xz_meta = _backend_compress("abc", B_XZ, 6);
  // Entries follow the map's insertion order, and "meta" carries back-end byte 0 ahead of its xz
  // payload.
  std::string expected = std::string("\x03") + encode_varint(4) + "meta" + '\0' + encode_varint(xz_meta.size()) +
                         xz_meta + stored_entry("\xC3\xA9", "") + stored_entry("blocks", "already packed");
  EXPECT_EQ(r.body, expected);  // the accented name is 2 bytes long; stored empty payload has length 0
  ASSERT_EQ(r.sizes.size(), 3u);
  EXPECT_EQ(r.sizes[0].first, "meta");
  EXPECT_EQ(r.sizes[0].second.raw, 3u);
  EXPECT_EQ(r.sizes[0].second.packed, xz_meta.size());
  // A stored entry reports the same packed size as its raw size.
  EXPECT_EQ(r.sizes[2].second.raw, r.sizes[2].second.packed);
  EXPECT_FALSE(_backend_compress("", B_XZ, 6).empty());  // xz of nothing is not nothing
}

TEST(Pack, RoundTripKeepsOrderAcrossBackends) {
  StreamMap streams = map_of({{"z", "last letter first"}, {"a", std::string(5000, 'a')}, {"m", ""}});
  // Each back-end is tried at level 9; the order z, a, m must come back as inserted, not sorted.
  for (int backend : {B_XZ, B_ZSTD, B_STORED}) {
    StreamMap back = unpack(pack(streams, 9, backend).body);
    EXPECT_EQ(back.entries(), streams.entries()) << backend;
  }
}

// The back-end id is written as one byte, so 256 and -1 are both refused.
TEST(Pack, BackendIdMustFitOneByte) {
  EXPECT_THROW(pack(map_of({{"a", "b"}}), 9, 256), InvalidValue);
  EXPECT_THROW(pack(map_of({{"a", "b"}}), 9, -1), InvalidValue);
}

TEST(Unpack, PayloadEndingExactlyAtTheEndIsAccepted) {
  std::string blob = "\x01" + stored_entry("s", "payload");
  EXPECT_EQ(unpack(blob).get_or_empty("s"), "payload");
  std::string one_more = blob;
  // The blob is 12 bytes: count, name length, 's', back-end byte, payload length, then 7 payload
  // bytes. Index size-8 = 4 is the payload length byte. Length 7 ends exactly at byte 12; length 8
  // would end one byte past the blob.
  one_more[one_more.size() - 8] = 8;  // payload length 7 -> 8
  // The inner catch checks the message and then rethrows, so EXPECT_THROW still sees the QELError
  // type.
  EXPECT_THROW(
      {
        try {
          unpack(one_more);
        } catch (const QELError& e) {
          EXPECT_STREQ(e.what(), "stream body out of range");
          throw;
        }
      },
      QELError);
}

TEST(Unpack, HostileTablesGiveTheirExactError) {
  // A length of 2^63 must still give the range error.
  const std::string huge = encode_varint(static_cast<u128>(1) << 63);
  // In the 40-byte case, a count of 3 passes the size check, but after the 6-byte header and first
  // entry the next name length of 127 exceeds the 34 bytes left. In the bad xz case, back-end byte
  // 0 on "abc" surfaces as an LZMAError.
  struct Case {
    const char* what;
    std::string blob;
    const char* message;
  } cases[] = {
      {"count larger than the blob", std::string("\x05\x00", 2), "stream count exceeds input size"},
      {"name longer than what is left", "\x01\x09" "ab", "stream name out of range"},
      {"name length near 2^63", "\x01" + huge + "ab", "stream name out of range"},
      {"name runs to the last byte", "\x01\x02" "ab", "truncated stream header"},
      {"payload longer than what is left", "\x01\x01s\x02\x05xy", "stream body out of range"},
      {"payload length near 2^63", "\x01\x01s\x02" + huge + "xy", "stream body out of range"},
      {"count 3 in 40 bytes, one entry", "\x03" + stored_entry("a", "b") + std::string(34, '\x7f'),
       "stream name out of range"},
      {"bad xz payload", std::string("\x01\x01s\x00\x03", 5) + "abc", "corrupt backend stream (LZMAError)"},
  };
  for (const auto& c : cases) {
    try {
      unpack(c.blob);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const QELError& e) {
      // Each hostile table must fail with exactly its own message, not just any QELError.
      EXPECT_STREQ(e.what(), c.message) << c.what;
    }
  }
}

// A varint that runs past the end raises IndexLookup rather than the range messages above. 0x81
// has its continuation bit set and no following byte, and the empty input has no count at all. A
// name byte of 0xFF is invalid UTF-8.
TEST(Unpack, VarintPastTheEndAndBadUtf8KeepTheirKinds) {
  EXPECT_THROW(unpack(std::string("\x01\x01s\x02", 4)), IndexLookup);   // no payload length
  EXPECT_THROW(unpack(std::string("\x01\x81", 2)), IndexLookup);       // name length cut
  EXPECT_THROW(unpack(std::string("", 0)), IndexLookup);
  EXPECT_THROW(unpack("\x01" + stored_entry("\xFF", "x")), TextDecodingError);
}

TEST(Unpack, DuplicateNamesKeepFirstPlaceAndLaterBytes) {
  std::string blob = "\x03" + stored_entry("a", "first") + stored_entry("b", "bee") + stored_entry("a", "second");
  StreamMap m = unpack(blob);
  // The second "a" does not add an entry: the map keeps "a" at its first position but holds the
  // later payload.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.entries()[0], (StreamMap::Entry{"a", "second"}));
  EXPECT_EQ(m.entries()[1], (StreamMap::Entry{"b", "bee"}));
}

TEST(Unpack, LargeTableOfTinyEntriesKeepsOrderAndDuplicateRule) {
  // One entry every few bytes, as a hostile file may hold; names are found
  // through an index, so this stays linear.
  const std::size_t n = 50000;
  // The count is n+1 because a repeated "7" is appended after the n distinct names. The duplicate
  // replaces the payload at index 7 and the size stays n.
  std::string blob = encode_varint(n + 1);
  for (std::size_t i = 0; i < n; ++i) blob += stored_entry(std::to_string(i), "");
  blob += stored_entry("7", "later");
  StreamMap m = unpack(blob);
  ASSERT_EQ(m.size(), n);
  EXPECT_EQ(m.entries()[7], (StreamMap::Entry{"7", "later"}));
  // The last distinct name, "49999", stays last.
  EXPECT_EQ(m.entries()[n - 1].first, std::to_string(n - 1));
}

TEST(Unpack, ReadsFromAnOffsetAndIgnoresTrailingBytes) {
  std::string blob = "QEL\x02\x01" + pack(map_of({{"x", "y"}})).body + "junk after the table";
  // Offset 5 skips the 5-byte prefix, and bytes after the table's last entry are never read.
  EXPECT_EQ(unpack(blob, 5).get_or_empty("x"), "y");
}

// qel_codec_id returns the byte after either magic, or nullopt when that byte is missing, the
// magic differs, or the file is empty. Among these cases is_queryable_qel is true only for ids 7
// and 8.
TEST(Sniffing, CodecIdAndQueryable) {
  ScratchDir dir;
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<int> id;
    bool queryable;
  } cases[] = {
      {"only the magic", MAGIC, std::nullopt, false},
      {"qcolumnar", MAGIC + "\x07", 7, true},
      {"qjson", MAGIC + "\x08" + "rest", 8, true},
      {"qjson2", MAGIC + "\x0B", 11, false},
      {"raw", MAGIC + "\xFF\x00", 255, false},
      {"bundle", MAGIC + "\x0C", 12, false},
      {"stream container of log", MAGIC_STREAM + "\x03", 3, false},
      {"unassigned id", MAGIC + "\x64", 100, false},
      {"another magic", "PK\x03\x04\x07", std::nullopt, false},
      {"empty", "", std::nullopt, false},
  };
  // A counter gives each case its own file name.
  int n = 0;
  for (const auto& c : cases) {
    std::string path = dir.write("f" + std::to_string(n++), c.bytes);
    EXPECT_EQ(qel_codec_id(path), c.id) << c.what;
    EXPECT_EQ(is_queryable_qel(path), c.queryable) << c.what;
  }
  // A path that cannot be read is no answer about what a file holds: its
  // error, never "not a container".
  const struct {
    std::string path;
    int errno_value;
  } unreadable[] = {{dir.file("missing"), ENOENT}, {dir.path(), EISDIR}};
  for (const auto& u : unreadable) {
    SCOPED_TRACE(u.path);
    // Both sniffers go through the same check, so each must raise an OSError carrying the expected
    // errno.
    for (const auto& sniff : std::vector<std::function<void()>>{[&] { qel_codec_id(u.path); },
                                                                [&] { is_queryable_qel(u.path); }}) {
      try {
        sniff();
        ADD_FAILURE() << "no error";
      } catch (const OSError& e) {
        EXPECT_EQ(e.errno_value(), u.errno_value) << e.what();
      }
    }
  }
}

}  // namespace
}  // namespace qel
