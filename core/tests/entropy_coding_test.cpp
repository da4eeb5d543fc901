// The entropy coding layer's decode ends, the same for every coder and
// framing: a whole stream, one cut short, one damaged, one past the ceiling
// (nothing past the ceiling handed on) and bytes after the end; and the
// coders' refusals, told apart from memory they could not have.
#include "core/entropy_coding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <new>

#include "common/errors.h"
#include "common/zstd_library.h"
#include "tests/support/run_program.h"

namespace qel::entropy {
namespace {

struct Coder {
  const char* name;
  std::string (*encode)(std::string_view);
  Decoded (*decode)(std::string_view, const DecodeLimits&, const PieceSink&);
};

const Coder CODERS[] = {
    {"xz", [](std::string_view d) { return xz_encode(d, 6); },
     [](std::string_view d, const DecodeLimits& l, const PieceSink& s) { return xz_decode(d, {}, l, s); }},
    {"xz streams", [](std::string_view d) { return xz_encode(d, 6); },
     [](std::string_view d, const DecodeLimits& l, const PieceSink& s) {
       return xz_decode(d, {XzFraming::xz_streams}, l, s);
     }},
    {"raw lzma2", [](std::string_view d) { return xz_encode_raw(d, 6); },
     [](std::string_view d, const DecodeLimits& l, const PieceSink& s) {
       return xz_decode(d, {XzFraming::raw_lzma2, 6}, l, s);
     }},
    {"zstd", [](std::string_view d) { return zstd_encode(d, 3, /*checksum=*/true); }, zstd_decode},
};

Decoded decode(const Coder& coder, std::string_view coded, std::string& out, DecodeLimits limits = {}) {
  limits.piece = 1000;
  out.clear();
  return coder.decode(coded, limits, [&out](std::string_view piece) {
    EXPECT_LE(piece.size(), 1000u);
    out.append(piece);
  });
}

TEST(EntropyCoding, DecodeEnds) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + "\n";
  for (const Coder& coder : CODERS) {
    SCOPED_TRACE(coder.name);
    if (std::string_view(coder.name) == "zstd" && !zstd_available()) continue;
    const std::string coded = coder.encode(text);
    std::string out;

    Decoded d = decode(coder, coded, out);
    EXPECT_TRUE(d.ok());
    EXPECT_EQ(out, text);
    EXPECT_EQ(d.size, text.size());
    EXPECT_EQ(d.unread, 0u);

    d = decode(coder, coded + "tail", out);
    if (std::string_view(coder.name) != "xz streams") {  // a following stream is part of the input there
      EXPECT_TRUE(d.ok());
      EXPECT_EQ(d.unread, 4u);
    }

    d = decode(coder, std::string_view(coded).substr(0, coded.size() / 2), out);
    EXPECT_EQ(d.end, Decoded::cut_short);

    std::string damaged = coded;
    for (std::size_t i = damaged.size() / 3; i < damaged.size() / 3 + 8; ++i)
      damaged[i] = static_cast<char>(~damaged[i]);
    d = decode(coder, damaged, out);
    EXPECT_TRUE(d.end == Decoded::corrupt || d.end == Decoded::cut_short) << d.end;

    d = decode(coder, coded, out, DecodeLimits{.ceiling = text.size() - 1});
    EXPECT_EQ(d.end, Decoded::past_ceiling);
    EXPECT_LT(out.size(), text.size());
    EXPECT_EQ(out, text.substr(0, out.size()));
    d = decode(coder, coded, out, DecodeLimits{.ceiling = text.size()});
    EXPECT_TRUE(d.ok());
  }
}

TEST(EntropyCoding, RefusalsInTheCodersOwnWords) {
  EXPECT_THROW(
      {
        try {
          xz_encode("x", -1);
        } catch (const XZError& e) {
          EXPECT_STREQ(e.what(), "Invalid or unsupported options");
          throw;
        }
      },
      XZError);
  std::string out;
  const Decoded d = xz_decode("not xz at all", {}, {}, [&out](std::string_view p) { out.append(p); });
  EXPECT_EQ(d.end, Decoded::corrupt);
  EXPECT_EQ(d.why, "Input format not supported by decoder");
  EXPECT_EQ(std::string(xz_error_text(12345)), "Internal error");
}

// A coder that cannot have the memory its level needs says so as the
// machine's lack (OutOfMemory, or std::bad_alloc for a buffer of ours),
// never in the words of bad data or options (XZError, InvalidValue), which
// callers take for a fault of what they code. Each coder is run in a child
// whose address space may grow by far less than its level needs (preset 9:
// about 674 MiB; zstd's level 22 tables).
TEST(EntropyCoding, MemoryACoderCannotHaveIsOutOfMemory) {
  std::string data;
  for (int i = 0; data.size() < (1 << 20); ++i) data += std::to_string(i * 7919 % 100003) + ",";
  const struct {
    const char* name;
    std::function<std::string()> encode;
  } coders[] = {
      {"xz", [&] { return xz_encode(data, 9); }},
      {"raw lzma2", [&] { return xz_encode_raw(data, 9); }},
      {"zstd", [&] { return zstd_encode(data, 22, /*checksum=*/true); }},
  };
  for (const auto& coder : coders) {
    SCOPED_TRACE(coder.name);
    // The coder needs a buffer of the input's size of ours first: room for
    // that, not for its tables.
    const bool ran_out = testing_support::passes_in_capped_child(
        [&] {
          try {
            coder.encode();
          } catch (const OutOfMemory&) {
            return true;
          } catch (const std::bad_alloc&) {
            return true;
          }
          return false;
        },
        std::uint64_t{6} << 20);
    EXPECT_TRUE(ran_out) << "coded, or refused as bad data or options, without the memory it needs";
  }
}

}  // namespace
}  // namespace qel::entropy
