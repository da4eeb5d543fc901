// Hand-run benchmark of the vcf codec: encode and decode speed, peak memory,
// and the size of its streams each packed with xz -9 next to xz -9, zstd -19
// and gzip -9 of the whole file. Inputs are VCF files given on the command
// line, or with "--cohort VARIANTS SAMPLES" a generated cohort with about 1 %
// non-reference genotypes.
//   vcf_bench --cohort 20000 2500
//   vcf_bench /usr/share/doc/*/examples/*.vcf
#include <lzma.h>
#include <sys/resource.h>
#include <zlib.h>
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "codecs/vcf/vcf_codec.h"
#include "common/file_io.h"
#include "common/printed_forms.h"
#include "bench/bench_support.h"

namespace {

using qel::bench::xz9_size;
using qel::bench::zstd19_size;
using qel::bench::gzip9_size;
using qel::bench::seconds_since;
using qel::bench::peak_rss_mb;

// A phased cohort: per variant an allele frequency drawn so that about 1 % of
// all genotypes are not 0|0, realistic INFO fields, POS rising within each
// chromosome.
std::string cohort(int variants, int samples) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const char* bases = "ACGT";
  std::string s = "##fileformat=VCFv4.2\n##source=vcf_bench\n";
  s += "##INFO=<ID=AC,Number=A,Type=Integer,Description=\"Allele count\">\n";
  s += "##INFO=<ID=AF,Number=A,Type=Float,Description=\"Allele frequency\">\n";
  s += "##INFO=<ID=AN,Number=1,Type=Integer,Description=\"Allele number\">\n";
  s += "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n";
  s += "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n";
  s += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
  for (int i = 0; i < samples; ++i) s += "\tHG" + std::to_string(10000 + i);
  s += "\n";
  std::uint64_t pos = 10000;
  int chrom = 1;
  for (int v = 0; v < variants; ++v) {
    // A new chromosome starts every variants / 22 + 1 variants, restarting POS at 10000; with
    // 20000 variants that is every 910, giving chromosomes 1 to 22, while fewer than 22 variants
    // put each on its own chromosome.
    if (v > 0 && v % (variants / 22 + 1) == 0) {
      ++chrom;
      pos = 10000;
    }
    // Gaps are exponential with a mean of about 150, and the added 1 keeps POS strictly rising
    // within a chromosome.
    pos += 1 + static_cast<std::uint64_t>(-std::log(unit(rng)) * 150);
    double af = std::min(0.5, 0.005 * -std::log(unit(rng)));  // mean about 0.5 %
    std::string genotypes;
    int ac = 0;
    for (int i = 0; i < samples; ++i) {
      // The two haplotypes are drawn apart, each non-reference with chance af, so about 2 x af of
      // genotypes are not 0|0; ac counts the non-reference alleles.
      bool a = unit(rng) < af, b = unit(rng) < af;
      ac += a + b;
      genotypes += a ? (b ? "\t1|1" : "\t1|0") : (b ? "\t0|1" : "\t0|0");
    }
    // ALT adds an offset of 1 to 3 to REF's index modulo 4, so it never equals REF: REF 'G' (index
    // 2) with rng() % 3 == 2 gives (2 + 1 + 2) % 4 = 1, 'C'.
    char ref = bases[rng() % 4], alt = bases[(rng() % 3 + 1 + (ref == 'A' ? 0 : ref == 'C' ? 1 : ref == 'G' ? 2 : 3)) % 4];
    char info[160];
    // AF is ac over the allele number: ac 25 among 2500 samples gives 25 / 5000 = 0.00500, and AN
    // is 5000.
    std::snprintf(info, sizeof info, "AC=%d;AF=%.5f;AN=%d;DP=%d;VT=SNP", ac, ac / (2.0 * samples), 2 * samples,
                  static_cast<int>(samples * 8 + rng() % 5000));
    // Two of three rng() values give an rs ID, the rest "."; QUAL lies in 20..119.
    s += std::to_string(chrom) + "\t" + std::to_string(pos) + "\t" +
         (rng() % 3 ? "rs" + std::to_string(rng() % 90000000 + 10000) : std::string(".")) + "\t" + ref + "\t" + alt +
         "\t" + std::to_string(rng() % 100 + 20) + "\tPASS\t" + info + "\tGT" + genotypes + "\n";
  }
  return s;
}

void run(const std::string& label, const std::string& path) {
  using clock = std::chrono::steady_clock;
  // The text is read here only to measure MB/s and check the round trip; the codec reads the path
  // itself.
  std::string text = qel::read_file(path);
  double mb = text.size() / 1048576.0;

  auto t0 = clock::now();
  qel::EncodeResult encoded = qel::VCFCodec().encode(path);
  double encode_s = seconds_since(t0);
  long rss_encode = peak_rss_mb();

  t0 = clock::now();
  std::string decoded = qel::VCFCodec().decode(encoded.streams);
  double decode_s = seconds_since(t0);
  long rss_decode = peak_rss_mb();
  bool same = decoded == text;
  // The decoded copy is released before the xz, zstd and gzip measurements, which each work on
  // whole strings.
  decoded.clear();
  decoded.shrink_to_fit();

  std::size_t streams_xz = 0;
  std::string per_stream;
  for (const auto& [name, data] : encoded.streams) {
    std::size_t packed = xz9_size(data);
    // Each stream counts its xz size plus its name and 4 bytes, so a stream "gt" packed to 1,000
    // bytes adds 1,006.
    streams_xz += packed + name.size() + 4;
    per_stream += " " + name + "=" + qel::with_commas_u(packed);
  }
  std::size_t xz = xz9_size(text), zstd = zstd19_size(text), gz = gzip9_size(text);

  std::printf("%s\n", label.c_str());
  std::printf("  input      : %s bytes  %s\n", qel::with_commas_u(text.size()).c_str(), encoded.stats.dump().c_str());
  std::printf("  encode     : %7.1f MB/s   decode : %7.1f MB/s   round trip %s\n", mb / encode_s, mb / decode_s,
              same ? "exact" : "DIFFERS");
  std::printf("  peak RSS   : %ld MB after encode, %ld MB after decode\n", rss_encode, rss_decode);
  std::printf("  vcf streams, xz -9 each: %s bytes\n   %s\n", qel::with_commas_u(streams_xz).c_str(),
              per_stream.c_str());
  // A ratio above 1 means the vcf streams, each packed with xz, came out smaller than xz -9 of the
  // whole file.
  std::printf("  xz -9 %s  zstd -19 %s  gzip -9 %s bytes  (xz / vcf = %.2fx)\n", qel::with_commas_u(xz).c_str(),
              qel::with_commas_u(zstd).c_str(), qel::with_commas_u(gz).c_str(),
              static_cast<double>(xz) / static_cast<double>(streams_xz));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The cohort form needs exactly three arguments; a count that is not a number reads as 0 through
  // atoi.
  if (args.size() == 3 && args[0] == "--cohort") {
    int variants = std::atoi(args[1].c_str()), samples = std::atoi(args[2].c_str());
    qel::TempFile file(".vcf");
    {
      qel::FileWriter w = file.writer();
      w.write(cohort(variants, samples));
      w.close();
    }
    run("cohort " + args[1] + " variants x " + args[2] + " samples", file.path());
    return 0;
  }
  if (args.empty()) {
    std::fprintf(stderr, "usage: vcf_bench --cohort VARIANTS SAMPLES | FILE.vcf...\n");
    return 2;
  }
  // Each file is benchmarked on its own, labelled by its path.
  for (const std::string& path : args) run(path, path);
  return 0;
}
