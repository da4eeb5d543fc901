// The NDJSON benchmark report and the command line its programs share.
#include "codecs/json/bench_report.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "common/cli_converters.h"
#include "common/errors.h"
#include "common/printed_forms.h"
#include "common/same_file.h"
#include "core/component.h"

namespace qel::ndjson {

namespace {

std::string base_name(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string w(unsigned long long n, std::size_t width) { return pad_left(with_commas_u(n), width); }

// Python's int(text): optional surrounding whitespace and sign, base-10 digits.
std::int64_t parse_int(const std::string& text) {
  std::size_t b = text.find_first_not_of(" \t\n\r\f\v"), e = text.find_last_not_of(" \t\n\r\f\v");
  std::string t = b == std::string::npos ? "" : text.substr(b, e - b + 1);
  std::size_t digits = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  bool ok = t.size() > digits && t.find_first_not_of("0123456789", digits) == std::string::npos;
  if (ok) {
    try {
      return std::stoll(t);
    } catch (const std::exception&) {
    }
  }
  throw InvalidValue("invalid literal for int() with base 10: " + repr_text(text));
}

}  // namespace

BenchResult run_bench(const BenchFlavour& f, const std::string& input_path, int preset,
                      std::optional<std::int64_t> max_lines) {
  EncodeResult enc = f.encode(input_path, max_lines);
  SerializedBlob packed = serialize(enc.streams, preset, f.names);
  std::string decoded = f.decode(deserialize(packed.blob, f.names));
  const std::string& covered = enc.original;
  bool lossless = decoded == covered;
  std::uint64_t baseline = framework::compress_to_xz(covered, preset).size();

  std::string scope = (max_lines && *max_lines != 0) ? "first " + with_commas(*max_lines) + " lines" : "full file";
  auto stat = [&enc](const char* key) { return enc.stats[key].get<std::uint64_t>(); };
  std::string out = "\n=== " + f.program + " (" + f.method + "): " + base_name(input_path) + " (" + scope + ") ===\n";
  out += "Original (scope):    " + size_field(covered.size()) + " bytes\n";
  std::uint64_t last = stat(f.last_stat.c_str());
  out += "Lines: " + with_commas_u(stat("lines")) + " | structured: " + with_commas_u(stat("structured")) +
         " | verbatim: " + with_commas_u(stat("verbatim")) + " | columns: " + std::to_string(stat("columns")) +
         f.last_stat_caption + (f.last_stat_commas ? with_commas_u(last) : std::to_string(last)) + "\n";
  out += "\nStreams (raw -> lzma):\n";
  std::vector<StreamSize> order = packed.sizes;
  std::stable_sort(order.begin(), order.end(),
                   [](const StreamSize& a, const StreamSize& b) { return a.compressed > b.compressed; });
  for (const auto& s : order) out += "  " + pad_right(s.name, 14) + " " + w(s.raw, 14) + " -> " + w(s.compressed, 12) + "\n";
  double blob = static_cast<double>(packed.blob.size()), base = static_cast<double>(baseline),
         cov = static_cast<double>(covered.size());
  // Nothing covered has no share to show; both sizes are still reported
  // (each holds at least an empty stream, so the winner line divides by
  // neither 0).
  auto share = [&](double size) {
    return covered.empty() ? std::string("empty input") : fixed(size / cov * 100, 2) + "% of original";
  };
  out += "\n" + f.label + " lossless:    " + size_field(packed.blob.size()) + " bytes  (" + share(blob) + ")\n";
  out +=
      "plain LZMA (preset" + std::to_string(preset) + "): " + size_field(baseline) + " bytes  (" + share(base) + ")\n";
  if (blob < base)
    out += "Winner: " + f.label + " WINS by " + fixed((base / blob - 1) * 100, 1) + "%  (" + fixed(base / blob, 2) + "x)\n";
  else
    out += "Winner: LZMA WINS by " + fixed((blob / base - 1) * 100, 1) + "%\n";
  out += std::string("\nLOSSLESS (byte-for-byte): ") + (lossless ? "True" : "False") + "\n";
  if (!lossless) {
    std::size_t n = std::min(covered.size(), decoded.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (covered[i] == decoded[i]) continue;
      std::size_t lo = i >= 30 ? i - 30 : 0;
      auto range = [&](const std::string& s) { return std::string_view(s).substr(std::min(lo, s.size()), i + 30 - lo); };
      out += "  first diff @ " + std::to_string(i) + ": " + repr_bytes(range(covered)) + " vs " +
             repr_bytes(range(decoded)) + "\n";
      break;
    }
    out += "  len original=" + std::to_string(covered.size()) + " decoded=" + std::to_string(decoded.size()) + "\n";
  }
  std::cout << out << std::flush;
  return {lossless, packed.blob.size(), baseline};
}

TopLevelReporting bench_reporting() {
  TopLevelReporting reporting;
  reporting.out_of_memory_line = "error: MemoryError: out of memory";
  return reporting;
}

int run_bench_command(const BenchFlavour& f, const std::vector<std::string>& args) {
  std::string path = args.size() > 0 ? args[0] : "2024-01-01-12.json/2024-01-01-12.json";
  // The report must not land in the file measured (`>> events.ndjson`).
  refuse_outputs_among_inputs({}, {path});
  // The preset is checked before any work against xz's presets. Any line
  // count has a meaning: 0 the whole file, a negative -N all but the last N
  // lines (a slice end).
  int preset = 9;
  if (args.size() > 1) {
    const std::int64_t p = parse_int(args[1]);
    if (const std::string problem = out_of_range_text(p, from_to(0, 9)); !problem.empty())
      throw InvalidValue("preset: " + problem);
    preset = static_cast<int>(p);
  }
  std::optional<std::int64_t> max_lines;
  if (args.size() > 2) {
    const std::int64_t m = parse_int(args[2]);
    if (m != 0) max_lines = m;
  }
  BenchResult r = run_bench(f, path, preset, max_lines);
  // A mismatch is printed in the report, and is a failure of the run.
  return r.lossless ? 0 : 1;
}

}  // namespace qel::ndjson
