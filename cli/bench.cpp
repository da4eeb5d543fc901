// The benchmark against general-purpose compressors. Their libraries are
// bound when the benchmark runs; zstd and brotli are optional: a row for
// each only where its library loads.
#include "cli/bench.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "common/brotli_library.h"
#include "common/bzip2_library.h"
#include "common/errors.h"
#include "common/printed_forms.h"
#include "common/zlib_library.h"
#include "common/zstd_library.h"
#include "container/backends.h"
#include "container/registry.h"
#include "container/stream_table.h"
#include "core/entropy_coding.h"

namespace qel::cli {
namespace {

// Compresses the whole input in one deflate call at level 9. The output buffer is deflateBound
// plus 64 bytes, so a single Z_FINISH pass is expected to end the stream, and total_out gives the
// compressed size.
std::uint64_t gzip9_size(const std::string& data) {
  const ZlibLibrary& zlib = zlib_library();
  z_stream zs{};
  // windowBits 15 + 16 selects the gzip wrapper (RFC 1952).
  if (zlib.deflate_init2(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw InvalidValue("zlib init failed");
  std::string out(zlib.deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = zlib.deflate(&zs, Z_FINISH);
  std::uint64_t size = zs.total_out;
  // The stream is ended before rc is checked, so zlib's state is released even when compression
  // fails.
  zlib.deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw InvalidValue("gzip compression failed");
  return size;
}

std::uint64_t bzip2_9_size(const std::string& data) {
  // Sizes the output as input plus 1% plus 600 bytes; for example, 10,000 input bytes give 10,700.
  // cap passes this capacity in and comes back holding the compressed length.
  unsigned int cap = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
  std::string out(cap, '\0');
  // Uses block size 9 with verbosity 0 and work factor 0, which is the library default.
  int rc = bzip2_library().bzBuffToBuffCompress(out.data(), &cap, const_cast<char*>(data.data()),
                                                 static_cast<unsigned int>(data.size()), 9, 0, 0);
  if (rc != BZ_OK) throw InvalidValue("bzip2 compression failed");
  // cap now holds the bytes written, not the buffer size.
  return cap;
}

// Runs at level 19 through the project's own zstd encoder; bench calls this only when
// zstd_available() is true.
std::uint64_t zstd19_size(const std::string& data) {
  return entropy::zstd_encode(data, 19).size();
}

std::uint64_t brotli11_size(const std::string& data) {
  const BrotliEncoderLibrary& brotli = brotli_encoder_library();
  std::size_t cap = brotli.MaxCompressedSize(data.size());
  // If the library reports no bound (0), falls back to the input size plus 1024 bytes.
  if (cap == 0) cap = data.size() + 1024;
  std::string out(cap, '\0');
  // n goes in as the buffer capacity and comes back as the compressed length.
  std::size_t n = cap;
  if (!brotli.Compress(11, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                       reinterpret_cast<const uint8_t*>(data.data()), &n, reinterpret_cast<uint8_t*>(out.data())))
    throw InvalidValue("brotli compression failed");
  return n;
}

std::string ratio_text(std::uint64_t size, std::uint64_t n) {
  // An empty input has no ratio; show a placeholder instead of dividing by 0.
  if (n == 0) return pad_left("--", 8);
  // Formats size as a percent of n with two decimals, padded to 7 plus "%" so it matches the
  // 8-wide placeholder. For example, 250 of 1000 gives "  25.00%".
  return pad_left(fixed(static_cast<double>(size) / static_cast<double>(n) * 100.0, 2), 7) + "%";
}

}  // namespace

// Encodes and packs the input, checks the packed form decodes back to the exact original, then
// prints one row per compressor, sorted by size.
void bench(const std::string& domain, const std::string& input_path, const std::optional<std::string>& template_csv,
           int preset, std::optional<std::int64_t> max_lines, const std::string& delimiter,
           std::optional<bool> quote_aware, std::ostream& out) {
  CodecSettings settings;
  settings.template_csv = template_csv;
  settings.delimiter = delimiter;
  settings.quote_aware = quote_aware;
  auto codec = make_codec(domain, settings);
  EncodeResult encoded = codec->encode(input_path, max_lines);
  const std::string& input = encoded.original;
  PackResult packed = pack(encoded.streams, preset);

  CodecSettings gate;
  gate.delimiter = delimiter;
  // Decodes the packed body with a fresh codec and aborts unless the bytes equal the original
  // input.
  if (make_codec(domain, gate)->decode(unpack(packed.body)) != input)
    throw AssertionFailure("QEL not lossless -- aborting bench");

  const std::uint64_t n = input.size();
  const std::uint64_t raw = _backend_compress(input, B_XZ, preset).size();
  // Counts QEL as the smaller of plain xz at the same preset and the packed body, plus 5 bytes.
  // For example, raw 900 and body 800 give 805.
  const std::uint64_t qel_size = std::min<std::uint64_t>(raw, packed.body.size()) + 5;

  std::vector<std::pair<std::string, std::uint64_t>> rows = {
      {"QEL (structure-aware)", qel_size},
      {"gzip -9", gzip9_size(input)},
      {"bzip2 -9", bzip2_9_size(input)},
      {"xz/lzma -9", _backend_compress(input, B_XZ, 9).size()},
  };
  // Optional rows are added only when their library loaded.
  if (zstd_available()) rows.emplace_back("zstd -19", zstd19_size(input));
  if (brotli_encoder_available()) rows.emplace_back("brotli q11", brotli11_size(input));
  // The stable sort orders rows smallest first and keeps insertion order on ties, so the QEL row
  // stays ahead of an equal-sized row.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second < b.second; });

  std::string lines_text = max_lines ? with_commas(*max_lines) + " lines" : "full";
  out << "\n=== QEL bench: " << domain << " / " << std::filesystem::path(input_path).filename().string() << " ("
      << lines_text << ") ===\n";
  out << "original: " << with_commas_u(n) << " bytes   |   QEL lossless verified: True\n";
  out << pad_right("method", 26) << " " << pad_left("size", 14) << " " << pad_left("ratio", 8) << " "
      << pad_left("vs QEL", 9) << "\n";
  out << std::string(62, '-') << "\n";
  for (const auto& [name, size] : rows) {
    // Divides each row's size by the QEL size; for example, 1610 over 805 prints "2.00x". The QEL
    // row itself shows "--".
    std::string vs = name == "QEL (structure-aware)"
                         ? "--"
                         : fixed(static_cast<double>(size) / static_cast<double>(qel_size), 2) + "x";
    out << pad_right(name, 26) << " " << pad_left(with_commas_u(size), 14) << " " << ratio_text(size, n) << " "
        << pad_left(vs, 9) << "\n";
  }
  out.flush();
}

}  // namespace qel::cli
