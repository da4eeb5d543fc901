// Per-block bloom filters over a text column's cells, so an equality query
// can skip row groups whose zone bounds do not rule the value out.
// Stream "bloom": one byte (hash count), then per index entry a varint byte
// length and the filter bits (length 0: no filter for that block).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qel {

// The longest filter of one block.
inline constexpr std::size_t MAX_BLOOM_FILTER_BYTES = 65536;

std::uint64_t bloom_hash(std::string_view cell);

// Filter bits for a set of cell hashes: about 10 bits per distinct value.
std::string build_bloom(const std::unordered_set<std::uint64_t>& hashes);

// False only when `hash` is certainly not in the filter.
bool bloom_may_contain(std::string_view filter, std::uint64_t hash);

std::string encode_bloom_stream(const std::vector<std::string>& filters);
// One filter per entry (empty: none); a malformed stream raises QELError.
std::vector<std::string_view> parse_bloom_stream(std::string_view stream, std::size_t entries);

}  // namespace qel
