// The vcf codec's stream layout: stream names in table order, the nine fixed
// columns, and the "meta" stream that carries a chunk's line count, sample
// count, POS mode, reference genotype and vocabulary.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/stream_limits.h"

namespace qel::vcf {

// CHROM, POS, ID, REF, ALT, QUAL, FILTER, INFO, FORMAT.
inline constexpr std::size_t FIXED = 9;
inline constexpr std::size_t POS_COL = 1;

inline constexpr std::array<std::string_view, FIXED> COLUMN_NAMES = {
    "chrom", "pos", "id", "ref", "alt", "qual", "filter", "info", "format"};

inline constexpr std::string_view META_STREAM = "meta";
inline constexpr std::string_view FLAGS_STREAM = "flags";
inline constexpr std::string_view GT_STREAM = "gt";
inline constexpr std::string_view VERBATIM_STREAM = "verbatim";

// Reference genotype of a chunk that has no variant line.
inline constexpr std::string_view DEFAULT_REF_TOKEN = "0|0";

inline constexpr char FLAG_VERBATIM = 0x00;
inline constexpr char FLAG_STRUCTURED = 0x01;

// `text` cut at every newline: k newlines give k + 1 pieces (views into text).
std::vector<std::string_view> split_newlines(std::string_view text);

// The decoded or to-be-written meta stream. Texts are views into whatever
// holds the bytes (the encoder's lines, or the meta stream itself).
struct Meta {
  std::uint64_t line_count = 0;
  bool trailing_nl = false;
  std::uint64_t sample_count = 0;
  bool pos_delta = true;
  std::string_view ref_token = DEFAULT_REF_TOKEN;
  std::vector<std::string_view> vocabulary;  // indexed by vocabulary id
};

std::string write_meta(const Meta& meta);

// Reads the fields in order. Lenient where the format has always been: a flag
// byte counts as true only when it is exactly 0x01, a token whose length runs
// past the end takes the bytes present, bytes after the vocabulary are ignored.
// A buffer that ends inside a varint or before a flag byte raises IndexLookup.
Meta read_meta(std::string_view bytes);

// How far the decoder reads each stream, so that what follows is ignored
// without being held: "meta" is small; "flags" one byte per line that "meta"
// counts, with at most a small stream's ceiling of surplus; the nine columns
// one value per structured line (a varint each for POS in delta mode, a text
// otherwise), "gt" one record per structured line, "verbatim" one text per
// verbatim line.
StreamLimits vcf_stream_limits();

}  // namespace qel::vcf
