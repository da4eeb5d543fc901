// Region extraction streams the reconstruction: one line in memory at a
// time, kept lines written through a buffer.
#include "cli/vcf_region.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "common/ascii_text.h"
#include "common/errors.h"
#include "common/file_io.h"
#include "common/working_file.h"
#include "container/compress.h"
#include "container/decompress.h"

namespace qel {
namespace {

// At least one digit is kept, so "000" becomes "0"; an empty text stays empty.
std::string_view strip_zeros(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  return digits;
}

// Compares two non-negative decimal digit texts by value.
int compare_decimal(std::string_view a, std::string_view b) {
  // After leading zeros are stripped, a longer digit text is the larger number, and equal lengths
  // compare byte by byte. For example, "0100" against "99" becomes "100" against "99": 3 digits
  // beat 2, so the result is 1.
  a = strip_zeros(a);
  b = strip_zeros(b);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// POS as an integer: optional white space, an optional sign, digits,
// optional white space. Absent when the field is no integer.
struct Position {
  bool negative;
  std::string_view digits;
};

// A sign is accepted only before the digits. "-0" and "-000" are not negative, because zero has no
// sign. The digits keep their leading zeros, which compare_decimal strips.
std::optional<Position> read_position(std::string_view field) {
  field = trim(field);
  bool negative = false;
  if (!field.empty() && (field.front() == '+' || field.front() == '-')) {
    negative = field.front() == '-';
    field.remove_prefix(1);
  }
  if (!all_ascii_digits(field)) return std::nullopt;
  return Position{negative && strip_zeros(field) != "0", field};
}

// A line with no tab is never in the region. CHROM must equal the region's text byte for byte. POS
// is the second field, or the rest of the line when there is no second tab. For a region of
// 100-200, a POS of "0150" is kept and "201" is not.
bool in_region(std::string_view line, const VcfRegion& region) {
  std::size_t tab1 = line.find('\t');
  if (tab1 == std::string_view::npos) return false;
  if (line.substr(0, tab1) != region.chrom) return false;
  std::size_t tab2 = line.find('\t', tab1 + 1);
  std::string_view pos_field =
      tab2 == std::string_view::npos ? line.substr(tab1 + 1) : line.substr(tab1 + 1, tab2 - tab1 - 1);
  std::optional<Position> pos = read_position(pos_field);
  if (!pos || pos->negative) return false;  // START is never negative
  return compare_decimal(region.start, pos->digits) <= 0 && compare_decimal(pos->digits, region.end) <= 0;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Lines of a byte stream split at LF only (the LF kept), NUL bytes and all.
class LineReader {
 public:
  LineReader(std::FILE* in, std::string path) : in_(in), path_(std::move(path)) {}
  ~LineReader() { std::free(data_); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // errno is cleared so that, after getline fails, ferror can tell a read error from end of file.
  // The returned view points into data_ and is valid only until the next call.
  bool next(std::string_view& line) {
    errno = 0;
    // getline grows data_ as needed and keeps the LF. It splits only at LF, so NUL bytes stay
    // inside the line.
    ssize_t n = ::getline(&data_, &capacity_, in_);
    if (n < 0) {
      if (std::ferror(in_)) throw_os_error(errno, path_);
      return false;
    }
    line = std::string_view(data_, static_cast<std::size_t>(n));
    return true;
  }

 private:
  std::FILE* in_;
  std::string path_;
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
};

// Kept lines are written in batches of about 1 MiB.
constexpr std::size_t FLUSH_AT = 1 << 20;

}  // namespace

// `dash` is the first dash after the first colon, so CHROM may contain dashes but not colons.
// colon == 0 rejects an empty CHROM. The error quotes the region exactly as given, including its
// LF.
VcfRegion parse_vcf_region(const std::string& region) {
  std::string_view text = region;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::size_t colon = text.find(':');
  // With no colon, `dash` is left at npos so the check below refuses the text.
  std::size_t dash = colon == std::string_view::npos ? colon : text.find('-', colon + 1);
  if (colon == 0 || colon == std::string_view::npos || dash == std::string_view::npos ||
      !all_ascii_digits(text.substr(colon + 1, dash - colon - 1)) || !all_ascii_digits(text.substr(dash + 1)))
    throw QELError("bad region '" + region + "', expected CHR:START-END");
  return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1, dash - colon - 1)),
          std::string(text.substr(dash + 1))};
}

std::uint64_t extract_vcf_region(const std::string& input_qel, const std::string& region, const std::string& out_qel,
                                 int backend, int preset, std::ostream& out) {
  // The region is parsed before either WorkingFile exists or the source is read, so a bad region
  // leaves nothing behind.
  const VcfRegion wanted = parse_vcf_region(region);
  WorkingFile reconstruction;
  WorkingFile filtered;
  decompress(input_qel, reconstruction.path(), out);

  std::uint64_t kept = 0;
  {
    std::unique_ptr<std::FILE, FileCloser> in(std::fopen(reconstruction.path().c_str(), "rb"));
    if (!in) throw_os_error(errno, reconstruction.path());
    FileWriter writer = filtered.writer();
    std::string buffer;
    LineReader lines(in.get(), reconstruction.path());
    std::string_view got;
    std::string line;
    while (lines.next(got)) {
      // Copied out of the reader's buffer because the CR may be erased below.
      line.assign(got);
      if (line.size() >= 2 && line[line.size() - 1] == '\n' && line[line.size() - 2] == '\r')
        line.erase(line.size() - 2, 1);
      // getline never returns an empty line, so front() is always a real byte. Header lines are
      // kept but not counted.
      bool keep = line.front() == '#';
      if (!keep && in_region(line, wanted)) {
        keep = true;
        ++kept;
      }
      if (keep) {
        buffer += line;
        if (buffer.size() >= FLUSH_AT) {
          writer.write(buffer);
          buffer.clear();
        }
      }
    }
    // Writes what is left after the last 1 MiB batch, which may be nothing.
    writer.write(buffer);
    writer.close();
  }

  CompressOptions options;
  options.preset = preset;
  // The filtered lines are compressed as tab-delimited text without quote handling.
  options.delimiter = "\t";
  options.quote_aware = false;
  options.backend = backend;
  compress("vcf", filtered.path(), out_qel, options, out);
  return kept;
}

}  // namespace qel
