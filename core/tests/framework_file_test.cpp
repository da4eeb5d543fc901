// Components and the framework file: byte layout, round trips, the magic and
// size checks, and truncated or forged files that must fail cleanly.
#include "core/framework_file.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/printed_forms.h"

namespace qel::framework {
namespace {

// Checks the framework file's layout: a 7-byte magic and a u32 record count, then for each record
// a u32 name length, the name, a u32 compressed length, the xz stream and the u32 raw length.
// Helpers build little-endian u32 fields and compressed components. The fixture writes and
// rewrites one temporary file, and error_of returns the message of an expected exception kind. The
// cases cover round trips, bad magic, size mismatches, every truncation, forged lengths, damaged
// xz, bad name bytes and writer failures.
std::string u32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

Component compressed(const std::string& name, const std::string& raw) {
  Component c(name, raw);
  c.compress();
  return c;
}

// The message of the error `call` raises as kind E (a failure if none).
template <typename E>
std::string error_of(const std::function<void()>& call) {
  // ADD_FAILURE records the failure but lets the test go on, so the empty string returned below
  // also fails the caller's comparison.
  try {
    call();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "expected error not raised";
  return "";
}

class FrameworkFile : public ::testing::Test {
 protected:
  TempFile file{".frm"};
  const std::string& path() const { return file.path(); }
  std::string write(const std::vector<Component>& components) {
    write_qel_file(path(), components);
    return read_file(path());
  }
  // Replaces the file with hand-made bytes at the fixture's path.
  void overwrite(const std::string& bytes) { write_file_atomic(path(), bytes); }
};

TEST_F(FrameworkFile, EmptyFileLayout) {
  // The magic then a count of 0 gives 7 + 4 = 11 bytes, and reading it back gives no components.
  EXPECT_EQ(to_hex(write({})), "51454c46524d3100000000");
  EXPECT_TRUE(read_qel_file(path()).empty());
}

TEST_F(FrameworkFile, RecordLayoutRawLengthAfterData) {
  Component meta = compressed("meta", "abc");
  const std::string& xz = *meta.compressed;
  EXPECT_EQ(write({meta}), std::string("QELFRM1") + u32(1) + u32(4) + "meta" + u32(xz.size()) + xz + u32(3));
  // The component's data is one complete xz stream with a CRC-64 check.
  EXPECT_EQ(xz.substr(0, 6), std::string("\xfd" "7zXZ\0", 6));
  EXPECT_EQ(xz[7], '\x04');
}

TEST_F(FrameworkFile, RoundTrips) {
  const std::string binary("\0\xff\x01zz", 5);
  std::vector<Component> components{compressed("meta", "abc"), compressed("empty", ""),
                                    compressed("caf\xc3\xa9", binary), compressed("", std::string(100000, 'q'))};
  std::string bytes = write(components);
  // Each record adds three u32 fields (12 bytes) to its name and data after the 11-byte head,
  // which puts the third record's name length at this offset.
  auto record_size = [](const Component& c) { return 12 + c.name.size() + c.comp_size(); };
  std::size_t third = 11 + record_size(components[0]) + record_size(components[1]);
  EXPECT_EQ(bytes.substr(third, 4), u32(5));  // the name length counts bytes, not characters
  auto back = read_qel_file(path());
  ASSERT_EQ(back.size(), components.size());
  for (std::size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(back[i].first, components[i].name);
    EXPECT_EQ(back[i].second, components[i].raw);
  }
  // Bytes after the last record are never read.
  overwrite(bytes + "trailing junk");
  EXPECT_EQ(read_qel_file(path()).size(), components.size());
}

TEST(Component, SizesAndRatio) {
  using namespace std::string_literals;
  Component empty("e", "");
  // ratio() gives 0 both before compression and for a raw size of 0.
  EXPECT_EQ(empty.ratio(), 0.0);
  empty.compress();
  EXPECT_EQ(empty.raw_size(), 0u);
  EXPECT_EQ(empty.comp_size(), 32u);  // an xz stream of no bytes
  EXPECT_EQ(empty.ratio(), 0.0);

  Component c("c", std::string(1000, 'a'));
  EXPECT_EQ(c.comp_size(), 0u);
  EXPECT_EQ(c.ratio(), 0.0);
  // 1000 bytes of 'a' make an 80-byte xz stream at preset 9 (liblzma's
  // one-shot encoder called from a Python script), so the ratio is 8%.
  std::string first = c.compress(9);
  EXPECT_EQ(first.size(), 80u);
  // 80 / 1000 * 100 = 8, so the ratio is compressed size over raw size as a percentage.
  EXPECT_DOUBLE_EQ(c.ratio(), 8.0);
  EXPECT_THROW(c.compress(10), XZError);
  EXPECT_THROW(c.compress(-1), XZError);
  EXPECT_EQ(*c.compressed, first);  // a failed compress keeps the old bytes
  EXPECT_EQ(compress_to_xz("abc", 0).substr(0, 6), "\xfd" "7zXZ\0"s);
  EXPECT_EQ(compress_to_xz("abc", 9).substr(0, 6), "\xfd" "7zXZ\0"s);
}

TEST_F(FrameworkFile, MagicCheck) {
  std::string good = write({compressed("meta", "abc")});
  struct Case { std::string bytes; const char* message; };
  // The last case is 8 bytes, 'Q' plus the 7-byte array with its terminator, yet the message shows
  // only the first 7, escaped as \x02 and \x00. Files shorter than 7 bytes show what they have.
  const Case cases[] = {
      {"X" + good.substr(1), "Bad magic: b'XELFRM1'"},
      {"ABCDEFG" + good.substr(7), "Bad magic: b'ABCDEFG'"},
      {"QEL", "Bad magic: b'QEL'"},
      {"", "Bad magic: b''"},
      {"QELFRM1"[0] + std::string("EL\x02\0\0\0", 7), "Bad magic: b'QEL\\x02\\x00\\x00\\x00'"},
  };
  for (const auto& c : cases) {
    overwrite(c.bytes);
    EXPECT_EQ(error_of<AssertionFailure>([&] { read_qel_file(path()); }), c.message);
  }
}

TEST_F(FrameworkFile, SizeCheck) {
  std::string good = write({compressed("a", "zz"), compressed("meta", "abc")});
  // The last 4 bytes are meta's raw length, 3; any other value, 0 and 0xFFFFFFFF included, fails
  // with the component's name.
  for (std::uint32_t wrong : {2u, 4u, 0u, 0xFFFFFFFFu}) {
    overwrite(good.substr(0, good.size() - 4) + u32(wrong));
    EXPECT_EQ(error_of<AssertionFailure>([&] { read_qel_file(path()); }), "meta: size mismatch") << wrong;
  }
}

TEST_F(FrameworkFile, EveryTruncationFails) {
  std::string good = write({compressed("one", "first"), compressed("two", std::string(5000, 'x'))});
  // Every proper prefix must be refused. A cut inside the 7-byte magic fails as bad magic, and
  // later cuts fail as a short fixed-width read or a bad xz stream.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    overwrite(good.substr(0, cut));
    try {
      read_qel_file(path());
      ADD_FAILURE() << "a file cut at " << cut << " was accepted";
    } catch (const AssertionFailure&) {
      EXPECT_LT(cut, 7u);
    } catch (const FixedWidthError&) {
    } catch (const XZError&) {
    }
  }
}

TEST_F(FrameworkFile, ForgedFieldsFailCleanly) {
  const std::string head = "QELFRM1";
  const std::string xz = compress_to_xz("abc");
  struct Case { const char* what; std::string bytes; };
  // Counts and lengths larger than the bytes left are refused as short reads, as is a count field
  // cut after 2 of its 4 bytes.
  const Case fixed_width[] = {
      {"count far above the records present", head + u32(0xFFFFFFFF)},
      {"name length far past the end", head + u32(1) + u32(0xFFFFFFFF) + "ab"},
      {"compressed length far past the end", head + u32(1) + u32(1) + "a" + u32(0xFFFFFFF0) + xz},
      {"count field cut short", head + "\x01\x00"},
  };
  for (const auto& c : fixed_width) {
    overwrite(c.bytes);
    EXPECT_THROW(read_qel_file(path()), FixedWidthError) << c.what;
  }
  const Case bad_xz[] = {
      {"not xz at all", head + u32(1) + u32(1) + "a" + u32(4) + "junk" + u32(3)},
      {"no compressed bytes", head + u32(1) + u32(1) + "a" + u32(0) + u32(0)},
      {"xz stream with a flipped byte", head + u32(1) + u32(1) + "a" + u32(xz.size()) +
                                            xz.substr(0, 20) + char(xz[20] ^ 0x55) + xz.substr(21) + u32(3)},
      {"xz stream cut short", head + u32(1) + u32(1) + "a" + u32(xz.size() - 4) + xz.substr(0, xz.size() - 4) +
                                  u32(3)},
  };
  for (const auto& c : bad_xz) {
    overwrite(c.bytes);
    EXPECT_THROW(read_qel_file(path()), XZError) << c.what;
  }
  // A 2-byte name that is not valid UTF-8 fails as a text decoding error.
  overwrite(head + u32(1) + u32(2) + "\xc3\x28" + u32(xz.size()) + xz + u32(3));
  EXPECT_THROW(read_qel_file(path()), TextDecodingError);
  // A stream far larger than its stored size is stopped, not decoded whole.
  std::string big = compress_to_xz(std::string(8 << 20, '\0'), 0);
  // 8 MiB of zero bytes recorded with a raw length of 10 gives the same mismatch message as a
  // wrong length field.
  overwrite(head + u32(1) + u32(1) + "z" + u32(big.size()) + big + u32(10));
  EXPECT_EQ(error_of<AssertionFailure>([&] { read_qel_file(path()); }), "z: size mismatch");
}

TEST_F(FrameworkFile, WriterFailures) {
  // An uncompressed component fails when its data is due; what came before stays.
  std::vector<Component> components{compressed("a", "x"), Component("raw", "y")};
  EXPECT_THROW(write_qel_file(path(), components), WrongType);
  const std::string& xz = *components[0].compressed;
  // The file holds the count 2, the whole first record, then the second record's name and a zero
  // length field, all written before the missing data was found.
  EXPECT_EQ(read_file(path()),
            std::string("QELFRM1") + u32(2) + u32(1) + "a" + u32(xz.size()) + xz + u32(1) + u32(3) + "raw" + u32(0));
  EXPECT_THROW(write_qel_file("/nonexistent-dir/x.frm", {}), OSError);
  EXPECT_THROW(read_qel_file("/nonexistent-dir/x.frm"), OSError);
  // Names must be valid UTF-8 when written as well as when read.
  EXPECT_THROW(write_qel_file(path(), {compressed("\xff", "x")}), TextDecodingError);
}

}  // namespace
}  // namespace qel::framework
