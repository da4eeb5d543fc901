// Bounds-checked stream cursor for decoders (see byte_reader.h).
#include "core/byte_reader.h"

#include "common/errors.h"
#include "core/varint.h"

namespace qel {

// Only a view is kept, so the data must outlive the reader; reading starts at position 0.
ByteReader::ByteReader(std::string_view data, std::string stream_name)
    : data_(data), name_(std::move(stream_name)) {}

// Every failure names the stream, so an error points at the part of the container that is corrupt.
void ByteReader::fail(const std::string& why) const {
  throw QELError("corrupt '" + name_ + "' stream: " + why);
}

std::uint8_t ByteReader::byte() {
  if (pos_ >= data_.size()) fail("unexpected end");
  return static_cast<std::uint8_t>(data_[pos_++]);
}

namespace {

// One varint read by `decode` at `pos`, which moves past it; a malformed or
// cut-off varint is the reader's failure.
template <class Value>
Value checked_varint(const ByteReader& reader, std::pair<Value, std::size_t> (*decode)(std::string_view, std::size_t),
                     std::string_view data, std::size_t& pos) {
  // The decoder's QELError and IndexLookup become reader failures naming this stream; pos moves
  // only when the decode succeeds.
  try {
    auto [value, next] = decode(data, pos);
    pos = next;
    return value;
  } catch (const QELError&) {
    // fail never returns, so control cannot fall off the end without a value.
    reader.fail("bad varint");
  } catch (const IndexLookup&) {
    reader.fail("unexpected end");
  }
}

}  // namespace

std::uint64_t ByteReader::varint() { return checked_varint(*this, decode_varint, data_, pos_); }

std::int64_t ByteReader::signed_varint() { return checked_varint(*this, decode_signed_varint, data_, pos_); }

std::string_view ByteReader::bytes(std::uint64_t n) {
  // Comparing n against remaining() rather than pos + n cannot overflow, even for a hostile n near
  // 2^64.
  if (n > remaining()) fail("length " + std::to_string(n) + " runs past the end");
  std::string_view out = data_.substr(pos_, static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return out;
}

std::string_view ByteReader::length_prefixed() { return bytes(varint()); }

// The check divides rather than multiplying n by the size, which avoids overflow. For example,
// with 10 bytes remaining and 3 bytes each, a count of 3 passes and 4 is refused. A size of 0 is
// taken as 1.
std::uint64_t ByteReader::count(std::uint64_t min_bytes_each) {
  std::uint64_t n = varint();
  if (min_bytes_each == 0) min_bytes_each = 1;
  if (n > remaining() / min_bytes_each) fail("count " + std::to_string(n) + " exceeds the stream");
  return n;
}

void ByteReader::expect_end() const {
  if (!at_end()) fail(std::to_string(remaining()) + " unexpected trailing bytes");
}

}  // namespace qel
