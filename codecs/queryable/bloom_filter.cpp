// Bloom filters with double hashing over a 64-bit FNV-1a hash.
#include "codecs/queryable/bloom_filter.h"

#include "common/errors.h"
#include "core/varint.h"
#include "codecs/queryable/queryable_format.h"

namespace qel {

namespace {

// Each value sets this many bits, and the count is the stream's first byte; parse_bloom_stream
// refuses any other count, so changing it makes existing streams unreadable.
constexpr int HASHES = 7;

// Derives the probe step from the cell hash with xor-shift and multiply rounds, so the step
// depends on every bit of h rather than being a second pass over the cell.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

// FNV-1a: each byte is xored in, then the hash is multiplied by the prime. An empty cell hashes to
// the offset basis.
std::uint64_t bloom_hash(std::string_view cell) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : cell) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string build_bloom(const std::unordered_set<std::uint64_t>& hashes) {
  // Ten bits per distinct hash, rounded up to whole bytes: 100 hashes give (1000 + 7) / 8 = 125
  // bytes, or 1000 bits. The floor is 8 bytes. Past about 52428 values the cap holds the size, so
  // each value gets fewer bits and false positives rise.
  std::size_t bytes = (hashes.size() * 10 + 7) / 8;
  if (bytes < 8) bytes = 8;
  if (bytes > MAX_BLOOM_FILTER_BYTES) bytes = MAX_BLOOM_FILTER_BYTES;
  std::string bits(bytes, '\0');
  std::uint64_t m = bytes * 8;
  for (std::uint64_t h : hashes) {
    // Setting the low bit keeps the step non-zero, so the seven probes are not all the same bit.
    std::uint64_t h2 = mix(h) | 1;
    for (int k = 0; k < HASHES; ++k) {
      // The product wraps modulo 2^64 before % m. bloom_may_contain must use this exact formula
      // and this m, or set bits would be missed.
      std::uint64_t bit = (h + k * h2) % m;
      bits[bit / 8] = static_cast<char>(bits[bit / 8] | (1 << (bit % 8)));
    }
  }
  return bits;
}

bool bloom_may_contain(std::string_view filter, std::uint64_t h) {
  // A zero-length entry means the block has no filter, so nothing can be ruled out.
  if (filter.empty()) return true;
  std::uint64_t m = filter.size() * 8;
  std::uint64_t h2 = mix(h) | 1;
  for (int k = 0; k < HASHES; ++k) {
    std::uint64_t bit = (h + k * h2) % m;
    if (!(static_cast<unsigned char>(filter[bit / 8]) & (1 << (bit % 8)))) return false;
  }
  return true;
}

std::string encode_bloom_stream(const std::vector<std::string>& filters) {
  std::string out(1, static_cast<char>(HASHES));
  for (const auto& f : filters) {
    append_varint(out, f.size());
    out += f;
  }
  return out;
}

std::vector<std::string_view> parse_bloom_stream(std::string_view stream, std::size_t entries) {
  if (stream.empty() || static_cast<unsigned char>(stream[0]) != HASHES) throw QELError("corrupt bloom stream");
  // Each entry needs at least one length byte, so more entries than bytes cannot fit. Checking
  // this before reserve stops a damaged count from sizing the vector.
  if (entries > stream.size()) throw QELError("corrupt bloom stream (too short)");
  std::vector<std::string_view> out;
  out.reserve(entries);
  std::size_t pos = 1;
  for (std::size_t k = 0; k < entries; ++k) {
    auto [len, next] = read_varint_checked(stream, pos);
    // The length is compared with the bytes left rather than adding next + len, so a huge varint
    // cannot overflow the sum.
    if (len > stream.size() - next || len > MAX_BLOOM_FILTER_BYTES) throw QELError("corrupt bloom stream");
    out.push_back(stream.substr(next, static_cast<std::size_t>(len)));
    pos = next + static_cast<std::size_t>(len);
  }
  if (pos != stream.size()) throw QELError("corrupt bloom stream (trailing bytes)");
  return out;
}

}  // namespace qel
