// Family detection: sorts a file into dicom, embed, vcf, ndjson, jsondoc,
// table or log by looking at the structure of its first 64 KiB (never at its
// name), and finds a table's field delimiter.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qel {

struct FamilyGuess {
  std::string family;                    // "dicom", "embed", "vcf", "ndjson", "jsondoc", "table", "log"
  std::optional<std::string> delimiter;  // one character for "table", absent otherwise
  bool operator==(const FamilyGuess&) const = default;
};

inline constexpr std::size_t DETECT_HEAD_SIZE = 65536;

// The first `n` bytes of the file (fewer for a shorter file); OSError when it
// cannot be opened or read.
std::string _read_head(const std::string& path, std::size_t n);

// The candidate among ",", TAB, ";", "|" that splits the first 200
// non-blank lines of the text most consistently into more than one field,
// or absent (also for fewer than 3 such lines). A text that the table's
// writer reads as quoted CSV for some candidate (quote_choice.h) is split as
// CSV readers split it: into records, which end at line ends outside quoted
// fields, each candidate counted only outside them. When some candidate
// reads the text as well formed CSV, well formed readings decide where the
// quoted fields are: a candidate is counted under its own reading when that
// is well formed, else under the first that is, never under one with text
// after a closing quote. `cut_short`: the text is the head of a longer
// file, so a quoted field open where it ends was cut there, and its last
// record may be partial; when the first record is still open there, the
// text is counted per line.
std::optional<std::string> _detect_delim(std::u32string_view sample_text, bool cut_short = false);

// Whether a text already trimmed of leading whitespace is JSON: one complete
// value (NaN and Infinity allowed), or else a quoted key followed by its
// colon somewhere in its first 8192 characters. A leading "{" or "[" alone
// proves nothing, since some logs open their lines with "[".
bool _looks_like_json(std::u32string_view stripped);

// The family of the file at `path`; OSError passes through unchanged.
FamilyGuess detect_family(const std::string& path);

}  // namespace qel
