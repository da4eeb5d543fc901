// Small streams decoded within their limits: the ceiling and the head check of
// one stream, and the order in which a table's limited streams are decoded
// and refused before the rest.
#include <gtest/gtest.h>

#include <atomic>

#include "container/backends.h"
#include "container/bounded_decode.h"
#include "container/stream_table.h"
#include "core/varint.h"

namespace qel {
namespace {

std::string entry(const std::string& name, int backend, const std::string& bytes) {
  const std::string payload = _backend_compress(bytes, backend, 0);
  return encode_varint(name.size()) + name + static_cast<char>(backend) + encode_varint(payload.size()) + payload;
}

std::string table(const std::vector<std::string>& entries) {
  std::string t = encode_varint(entries.size());
  for (const std::string& e : entries) t += e;
  return t;
}

std::string refusal_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const QELError& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(DecodeWithinLimit, CeilingHoldsForEveryBackend) {
  const std::string bytes(1000, 'x');
  for (int backend : {B_XZ, B_ZSTD, B_STORED}) {
    const std::string payload = _backend_compress(bytes, backend, 0);
    EXPECT_EQ(decode_within_limit(payload, backend, StreamLimit{1000, nullptr}, "meta"), bytes) << backend;
    EXPECT_EQ(refusal_of([&] { decode_within_limit(payload, backend, StreamLimit{999, nullptr}, "meta"); }),
              "stream 'meta' decodes to more than 999 bytes")
        << backend;
  }
  // A damaged payload keeps the back-end's own refusal.
  EXPECT_EQ(refusal_of([] { decode_within_limit("not zstd", B_ZSTD, StreamLimit{}, "meta"); }),
            "corrupt zstd stream");
}

TEST(DecodeWithinLimit, HeadIsCheckedBeforeTheRestIsDecoded) {
  // 256 MiB that a few hundred bytes of xz expand to.
  const std::string bomb = _backend_compress(std::string(std::size_t{256} << 20, 'v'), B_XZ, 0);
  std::atomic<std::size_t> seen{0};
  const StreamLimit refuses{SMALL_STREAM_CEILING, [&](std::string_view head) -> std::uint64_t {
                              seen = head.size();
                              throw QELError("unsupported version " + std::string(head.substr(0, 1)));
                            }};
  EXPECT_EQ(refusal_of([&] { decode_within_limit(bomb, B_XZ, refuses, "meta"); }), "unsupported version v");
  EXPECT_EQ(seen, STREAM_HEAD_BYTES);

  // The counts in the head tighten the ceiling for the rest of the stream.
  const StreamLimit counted{SMALL_STREAM_CEILING, [](std::string_view) -> std::uint64_t { return 100; }};
  EXPECT_EQ(refusal_of([&] { decode_within_limit(bomb, B_XZ, counted, "meta"); }),
            "stream 'meta' decodes to more than 100 bytes");
  const std::string short_stream = _backend_compress("abc", B_XZ, 0);
  EXPECT_EQ(decode_within_limit(short_stream, B_XZ, counted, "meta"), "abc");

  // A stream shorter than a head is checked whole, once it has ended.
  std::string whole;
  const StreamLimit records{SMALL_STREAM_CEILING, [&](std::string_view head) -> std::uint64_t {
                              whole = std::string(head);
                              return 3;
                            }};
  EXPECT_EQ(decode_within_limit(short_stream, B_XZ, records, "meta"), "abc");
  EXPECT_EQ(whole, "abc");
}

// What the decoder reads, then surplus. Streams past a back-end piece (1 MiB)
// show that a text or varint cut by a piece's end is found whole.
TEST(DecodeWithinLimit, KeepsOnlyWhatTheDecoderReads) {
  constexpr std::size_t kPiece = 1 << 20;
  std::string two_byte_varints = "\x01";  // puts a varint across the piece's end
  while (two_byte_varints.size() < kPiece + 5) two_byte_varints += "\x80\x01";
  const std::string long_text(kPiece - 2, 't');
  const std::string bad_varint(20, '\xff');
  struct Case {
    const char* what;
    ReachOf reach;
    std::string read;  // the bytes the decoder reads
    std::string surplus;
  };
  const std::vector<Case> cases = {
      {"bytes", reach_bytes(3), "abc", "surplus"},
      {"bytes past a piece", reach_bytes(kPiece + 1), std::string(kPiece + 1, 'b'), "xyz"},
      {"no bytes", reach_bytes(0), "", "surplus"},
      {"bytes beyond the stream", reach_bytes(10), "short", ""},
      {"texts", reach_texts(2), "one\ntwo", "\nthree"},
      {"texts past a piece", reach_texts(2), long_text + "\n" + long_text, "\nmore"},
      {"no texts", reach_texts(0), "", "a\nb"},
      {"texts beyond the stream", reach_texts(3), "a\nb", ""},
      {"varints across a piece's end", reach_varints((two_byte_varints.size() + 1) / 2), two_byte_varints, "\x05\x80"},
      {"a varint the decoder refuses, and no more", reach_varints(2), "\x01" + bad_varint.substr(0, 11),
       bad_varint.substr(11)},
      {"varints cut short", reach_varints(3), "\x01\x02\x80", ""},
      {"a count of varints", reach_counted_varints(), "\x02\x81\x01\x05", "\x09\x09"},
  };
  for (const Case& c : cases) {
    for (int backend : {B_XZ, B_ZSTD, B_STORED}) {
      const std::string payload = _backend_compress(c.read + c.surplus, backend, 0);
      const StreamLimit limit(DATA_STREAM_CEILING, nullptr, c.reach);
      EXPECT_EQ(decode_within_limit(payload, backend, limit, "s"), c.read) << c.what << ", back-end " << backend;
    }
  }
}

TEST(DecodeWithinLimit, CeilingCoversTheSurplus) {
  const std::string payload = _backend_compress(std::string(101, 'x'), B_XZ, 0);
  EXPECT_EQ(
      refusal_of([&] { decode_within_limit(payload, B_XZ, StreamLimit(100, nullptr, reach_bytes(10)), "flags"); }),
      "stream 'flags' decodes to more than 100 bytes");
  EXPECT_EQ(decode_within_limit(payload, B_XZ, StreamLimit(101, nullptr, reach_bytes(10)), "flags"),
            std::string(10, 'x'));
  // The head is checked on the stream's first bytes, whatever is kept.
  std::string head;
  const StreamLimit checked(101,
                            [&](std::string_view h) -> std::uint64_t {
                              head = std::string(h);
                              return 101;
                            },
                            reach_bytes(1));
  EXPECT_EQ(decode_within_limit(payload, B_XZ, checked, "meta"), "x");
  EXPECT_EQ(head, std::string(STREAM_HEAD_BYTES, 'x'));
}

// A limit checking a one-byte version, and an index of at most one byte per
// block that "meta" counts in its second byte, never more than "blocks" holds.
StreamLimits versioned_limits() {
  StreamLimits limits;
  limits
      .cap("meta", StreamLimit{SMALL_STREAM_CEILING,
                               [](std::string_view head) -> std::uint64_t {
                                 if (head.empty() || head[0] != 1) throw QELError("unsupported meta version");
                                 return 2;
                               }})
      .cap_by("index", "meta", [](std::string_view meta, const StoredLength& stored) -> std::uint64_t {
        const std::uint64_t blocks = static_cast<unsigned char>(meta.at(1));
        return std::min<std::uint64_t>(blocks, stored("blocks").value_or(blocks));
      });
  return limits;
}

TEST(UnpackWithLimits, SmallStreamsAreRefusedBeforeTheDataIsDecoded) {
  const std::string damaged_data = encode_varint(4) + "data" + '\0' + encode_varint(5) + "junk!";
  const std::string good_meta = entry("meta", B_XZ, std::string("\x01\x05", 2));
  struct Case {
    const char* what;
    std::string table;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      // Without limits the damaged data stream would be what is reported.
      {"meta of another version", table({damaged_data, entry("meta", B_XZ, "\x02")}), "unsupported meta version"},
      {"meta longer than its head allows", table({entry("meta", B_XZ, std::string("\x01\x05xyz", 5)), damaged_data}),
       "stream 'meta' decodes to more than 2 bytes"},
      {"index longer than the meta's count", table({good_meta, entry("index", B_ZSTD, "123456"), damaged_data}),
       "stream 'index' decodes to more than 5 bytes"},
      {"index longer than the stored blocks allow",
       table({good_meta, entry("blocks", B_STORED, "ab"), entry("index", B_XZ, "123")}),
       "stream 'index' decodes to more than 2 bytes"},
      {"limits do not hide a damaged data stream", table({good_meta, entry("index", B_XZ, "12"), damaged_data}),
       "corrupt backend stream (LZMAError)"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal_of([&] { unpack(c.table, 0, versioned_limits()); }), c.refusal) << c.what;
  EXPECT_EQ(refusal_of([&] { unpack(cases[0].table); }), "corrupt backend stream (LZMAError)");
}

TEST(UnpackWithLimits, StreamsWithinTheirLimitsDecodeAsWithout) {
  const std::string t = table({entry("meta", B_XZ, std::string("\x01\x03", 2)), entry("index", B_ZSTD, "abc"),
                               entry("values", B_XZ, std::string(100000, 'v'))});
  EXPECT_EQ(unpack(t, 0, versioned_limits()).entries(), unpack(t).entries());
  // A name seen twice: only the entry that counts is checked by its head;
  // the one it replaces is held to the ceiling alone.
  const std::string twice = table({entry("meta", B_XZ, "\x09"), entry("meta", B_XZ, std::string("\x01\x01", 2))});
  EXPECT_EQ(*unpack(twice, 0, versioned_limits()).find("meta"), std::string("\x01\x01", 2));
}

// "flags" holds a byte per line that "meta" counts, "texts" a text per flag
// 0: each limit follows from the stream decoded the step before, wherever the
// streams stand in the table; a source the table lacks reaches the limit as
// null.
TEST(UnpackWithLimits, LimitsFollowFromStreamsOfEarlierSteps) {
  using Sources = std::vector<const std::string*>;
  StreamLimits limits;
  limits.cap("meta")
      .limit_by("flags", {"meta"},
                [](const Sources& meta, const StoredLength&) {
                  return meta[0] ? read_first_bytes(static_cast<unsigned char>(meta[0]->at(0))) : StreamLimit();
                })
      .limit_by("texts", {"flags"}, [](const Sources& flags, const StoredLength&) {
        return flags[0] ? StreamLimit(DATA_STREAM_CEILING, nullptr, reach_texts(count_line_kinds(*flags[0]).verbatim))
                        : StreamLimit(DATA_STREAM_CEILING);
      });
  const std::string texts = entry("texts", B_XZ, "a\nb\nc\nd");
  const std::string meta = entry("meta", B_ZSTD, "\x03");
  const std::string flags = entry("flags", B_STORED, std::string("\x00\x01\x00\x00\x00", 5));
  const StreamMap read = unpack(table({texts, flags, meta}), 0, limits);
  EXPECT_EQ(*read.find("flags"), std::string("\x00\x01\x00", 3));
  EXPECT_EQ(*read.find("texts"), "a\nb");
  EXPECT_EQ(*unpack(table({texts, meta}), 0, limits).find("texts"), "a\nb\nc\nd");
}

}  // namespace
}  // namespace qel
