// A bounds-checked cursor over one stream of a decoder's input. Every read
// that would pass the end, every malformed varint and every count that cannot
// fit in what remains raises QELError naming the stream, so decoders of
// untrusted streams never read out of bounds or allocate from a hostile count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace qel {

class ByteReader {
 public:
  ByteReader(std::string_view data, std::string stream_name);
  ByteReader(const char* data, std::string stream_name) : ByteReader(std::string_view(data), std::move(stream_name)) {}
  // The reader keeps a view: a temporary buffer would be gone before use.
  ByteReader(std::string&&, std::string) = delete;

  std::uint8_t byte();
  std::uint64_t varint();
  std::int64_t signed_varint();
  std::string_view bytes(std::uint64_t n);
  // A varint length followed by that many bytes.
  std::string_view length_prefixed();
  // A count of items that each take at least `min_bytes_each` bytes of what
  // remains in this stream; refused when they cannot all fit.
  std::uint64_t count(std::uint64_t min_bytes_each = 1);

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }
  // Trailing bytes after a complete decode mean the stream is not ours.
  void expect_end() const;

  [[noreturn]] void fail(const std::string& why) const;

 private:
  std::string_view data_;
  std::string name_;
  std::size_t pos_ = 0;
};

}  // namespace qel
