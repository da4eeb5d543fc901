// Libraries bound on first use (zstd, brotli, zlib, bzip2, libcurl, ICU): no
// program or library of the build needs one to start, a run loads one only
// when it codes, fetches or looks up with it, and an installation without an
// optional one still does everything else and refuses the rest in one line.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/installed_copy.h"
#include "tests/support/library_hiding.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace qel::testing_support {
namespace {

namespace fs = std::filesystem;

std::string sample_ndjson() { return std::string(QEL_TEST_SOURCE_DIR) + "/samples/events.ndjson"; }

std::string sample_csv() {
  std::string csv = "id,city,amount\n";
  for (int i = 0; i < 3000; ++i)
    csv += std::to_string(i) + "," + (i % 3 ? "Lyon" : "Oslo") + "," + std::to_string(i * 37 % 1000) + ".5\n";
  return csv;
}

std::string sample_log() {
  std::string log;
  for (int i = 0; i < 2000; ++i)
    log += "Jan 12 06:" + std::to_string(10 + i % 50) + ":0" + std::to_string(i % 10) +
           " host sshd[" + std::to_string(4000 + i) + "]: Accepted publickey for user" + std::to_string(i % 7) +
           " from 10.0.0." + std::to_string(i % 250) + " port " + std::to_string(50000 + i) + " ssh2\n";
  return log;
}

// The lines of `text`, for checking that an error is exactly one line.
std::size_t line_count(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

bool loaded_one_of(const std::vector<std::string>& loaded, const std::vector<std::string>& names) {
  return std::any_of(loaded.begin(), loaded.end(), [&](const std::string& path) {
    return std::find(names.begin(), names.end(), fs::path(path).filename().string()) != names.end();
  });
}

// Every program and library of the build, with what the loader brings in for
// each (its needed libraries and theirs, as ldd lists them).
TEST(LibrariesOnFirstUse, NoProgramOrLibraryNeedsOneToStart) {
  std::vector<fs::path> files;
  for (const char* folder : {"bin", "bin/mcp_server", "lib"})
    for (const auto& e : fs::directory_iterator(fs::path(QEL_TEST_BINARY_DIR) / folder))
      if (e.is_regular_file()) files.push_back(e.path());
  ASSERT_GT(files.size(), 40u);
  for (const auto& file : files) {
    ProgramResult needed = run_program({"/usr/bin/env", "ldd", file.string()});
    ASSERT_EQ(needed.status, 0) << file << needed.err;
    EXPECT_EQ(needed.out.find("not found"), std::string::npos) << file << "\n" << needed.out;
    for (const auto& name : libraries_bound_on_first_use())
      EXPECT_EQ(needed.out.find(name), std::string::npos) << file << " needs " << name << "\n" << needed.out;
  }

  // And a run that needs none of them loads none of them, nor libcrypto,
  // which only programs linking Arrow load at start (ahead of libparquet).
  ScratchDir work;
  HidingRun version = run_hiding({}, {qel_program(), "--version"});
  EXPECT_EQ(version.result.status, 0) << version.result.err;
  EXPECT_FALSE(version.loaded.empty());
  EXPECT_FALSE(loaded_one_of(version.loaded, libraries_bound_on_first_use()));
  EXPECT_FALSE(loaded_one_of(version.loaded, {"libcrypto.so.3", "libssl.so.3"}));
  HidingRun compressed = run_hiding({}, {qel_program(), "compress", "json", sample_ndjson(), "e.qel"}, work.path());
  ASSERT_EQ(compressed.result.status, 0) << compressed.result.err;
  HidingRun restored = run_hiding({}, {qel_program(), "decompress", "e.qel", "e.ndjson"}, work.path());
  ASSERT_EQ(restored.result.status, 0) << restored.result.err;
  EXPECT_FALSE(loaded_one_of(compressed.loaded, libraries_bound_on_first_use()));
  EXPECT_FALSE(loaded_one_of(restored.loaded, libraries_bound_on_first_use()));
  EXPECT_TRUE(loaded_one_of(restored.loaded, {"libcrypto.so.3"}));  // the trailer's SHA-256

  // A zstd stream binds libzstd, and only that.
  HidingRun zstd = run_hiding({}, {qel_program(), "compress", "json", sample_ndjson(), "z.qel", "--backend", "zstd"},
                              work.path());
  ASSERT_EQ(zstd.result.status, 0) << zstd.result.err;
  EXPECT_TRUE(loaded_one_of(zstd.loaded, {"libzstd.so.1"}));
  EXPECT_FALSE(loaded_one_of(zstd.loaded, {"libcurl.so.4", "libbrotlienc.so.1", "libz.so.1", "libbz2.so.1.0"}));
}

// A copy of the installation run on a machine without libzstd: xz and stored
// streams (the queryable codecs store their blocks), the log codec's trials
// and the queryable blocks' automatic choice all work without it; asking for
// zstd, or decoding a container that holds zstd (also for its page), is
// refused in one line with status 1 and leaves no output.
TEST(LibrariesOnFirstUse, AnInstallationWithoutZstd) {
  InstalledCopy installed;
  ASSERT_EQ(installed.error(), "");
  const std::string qel = installed.program("qel");
  const std::vector<std::string> no_zstd{"libzstd.so.1"};
  ScratchDir work;
  const std::string csv = work.write("t.csv", sample_csv());
  const std::string log = work.write("auth.log", sample_log());

  // A container with zstd streams, and a table with zstd blocks, written
  // where zstd is present.
  ASSERT_EQ(run_qel({"compress", "json", sample_ndjson(), "z.qel", "--backend", "zstd"}, work.path()).status, 0);
  const ProgramResult zstd_blocks =
      run_qel({"compress", "qcolumnar", csv, "zq.qel", "--keep-queryable", "--block-backend", "zstd"}, work.path());
  ASSERT_EQ(zstd_blocks.status, 0) << zstd_blocks.err;

  HidingRun version = run_hiding(no_zstd, {qel, "--version"});
  EXPECT_EQ(version.result.status, 0) << version.result.err;

  struct RoundTrip {
    std::string domain, input;
    std::vector<std::string> options;
  };
  const std::vector<RoundTrip> round_trips{
      {"json", sample_ndjson(), {}},
      {"log", log, {}},
      {"qcolumnar", csv, {"--keep-queryable"}},
      {"columnar", csv, {"--stream"}},
  };
  for (const auto& t : round_trips) {
    const std::string container = work.file(t.domain + ".qel"), back = work.file(t.domain + ".back");
    std::vector<std::string> compress{qel, "compress", t.domain, t.input, container};
    compress.insert(compress.end(), t.options.begin(), t.options.end());
    HidingRun coded = run_hiding(no_zstd, compress);
    ASSERT_EQ(coded.result.status, 0) << t.domain << ": " << coded.result.out << coded.result.err;
    HidingRun decoded = run_hiding(no_zstd, {qel, "decompress", container, back});
    ASSERT_EQ(decoded.result.status, 0) << t.domain << ": " << decoded.result.err;
    EXPECT_EQ(slurp_file(back), slurp_file(t.input)) << t.domain;
    EXPECT_FALSE(loaded_one_of(coded.loaded, no_zstd)) << t.domain;
  }
  HidingRun queried = run_hiding(no_zstd, {qel, "query", work.file("qcolumnar.qel"), "--where", "id:10:12"});
  EXPECT_EQ(queried.result.status, 0) << queried.result.err;
  EXPECT_EQ(queried.result.out, "10,Lyon,370.5\n11,Lyon,407.5\n12,Oslo,444.5\n");

  const std::string refusal = "error: ImportError: the zstd library is not available (libzstd.so.1: ";
  struct Refused {
    std::vector<std::string> argv;
    std::string output;
  };
  const std::vector<Refused> refused{
      {{qel, "compress", "json", sample_ndjson(), work.file("no.qel"), "--backend", "zstd"}, work.file("no.qel")},
      {{qel, "compress", "qcolumnar", csv, work.file("noq.qel"), "--block-backend", "zstd"}, work.file("noq.qel")},
      {{qel, "compress", "json", sample_ndjson(), work.file("nos.qel"), "--stream", "--backend", "zstd"},
       work.file("nos.qel")},
      {{qel, "decompress", work.file("z.qel"), work.file("z.ndjson")}, work.file("z.ndjson")},
      // The library missing is no damage of the table.
      {{qel, "page", work.file("zq.qel"), work.file("zq.html")}, work.file("zq.html")},
  };
  for (const auto& r : refused) {
    HidingRun run = run_hiding(no_zstd, r.argv);
    EXPECT_EQ(run.result.status, 1) << r.argv[2] << "\n" << run.result.out << run.result.err;
    EXPECT_TRUE(run.result.err.starts_with(refusal)) << run.result.err;
    EXPECT_EQ(line_count(run.result.err), 1u) << run.result.err;
    EXPECT_FALSE(fs::exists(r.output)) << r.output;
  }
  // The same container decodes where zstd is present.
  EXPECT_EQ(run_hiding({}, {qel, "decompress", work.file("z.qel"), work.file("z.ndjson")}).result.status, 0);
  EXPECT_EQ(slurp_file(work.file("z.ndjson")), slurp_file(sample_ndjson()));

  // The benchmark leaves out the competitor whose library is absent.
  HidingRun bench = run_hiding(no_zstd, {qel, "bench", "json", sample_ndjson()});
  EXPECT_EQ(bench.result.status, 0) << bench.result.err;
  EXPECT_EQ(bench.result.out.find("zstd -19"), std::string::npos) << bench.result.out;
  EXPECT_NE(bench.result.out.find("brotli q11"), std::string::npos) << bench.result.out;
  EXPECT_NE(bench.result.out.find("gzip -9"), std::string::npos) << bench.result.out;
}

// The other libraries bound on first use, each made absent in turn: only the
// run that needs it fails, in one line; every other run is unaffected.
TEST(LibrariesOnFirstUse, EachAbsentLibraryFailsOnlyTheRunsThatNeedIt) {
  ScratchDir work;
  const std::string csv = work.write("t.csv", "a;b\n1;2\n3;4\n");
  const std::vector<std::string> everything = libraries_bound_on_first_use();

  // Without any of them: the program starts, compresses, verifies and reads.
  EXPECT_EQ(run_hiding(everything, {qel_program(), "compress", "columnar", csv, "c.qel", "--delim", ";"},
                       work.path())
                .result.status,
            0);
  EXPECT_EQ(run_hiding(everything, {qel_program(), "verify", "json", sample_ndjson()}).result.status, 0);
  EXPECT_EQ(run_hiding(everything, {qel_program(), "info", "c.qel"}, work.path()).result.status, 0);

  // brotli: the benchmark row goes; zlib and bzip2 are the benchmark's own.
  HidingRun bench = run_hiding({"libbrotlienc.so.1"}, {qel_program(), "bench", "json", sample_ndjson()});
  EXPECT_EQ(bench.result.status, 0) << bench.result.err;
  EXPECT_EQ(bench.result.out.find("brotli q11"), std::string::npos) << bench.result.out;
  EXPECT_NE(bench.result.out.find("zstd -19"), std::string::npos) << bench.result.out;
  for (const char* library : {"libz.so.1", "libbz2.so.1.0"}) {
    HidingRun run = run_hiding({library}, {qel_program(), "bench", "json", sample_ndjson()});
    EXPECT_EQ(run.result.status, 1) << library;
    EXPECT_NE(run.result.err.find(std::string("is not available (") + library), std::string::npos) << run.result.err;
    EXPECT_EQ(line_count(run.result.err), 1u) << run.result.err;
  }

  // libcurl: fetch says it cannot fetch, in one line.
  const testing_support::ClosedLoopbackPort nobody;
  HidingRun fetch =
      run_hiding({"libcurl.so.4"}, {qel_program(), "fetch", nobody.url("/x.ndjson"), "f.qel"}, work.path());
  EXPECT_EQ(fetch.result.status, 1);
  EXPECT_TRUE(fetch.result.err.starts_with("error: ImportError: the libcurl library is not available (libcurl.so.4: "))
      << fetch.result.err;
  EXPECT_EQ(line_count(fetch.result.err), 1u) << fetch.result.err;
  EXPECT_FALSE(fs::exists(work.file("f.qel")));

  // ICU: only a delimiter written by its character name needs it.
  const std::vector<std::string>& bound = libraries_bound_on_first_use();
  const auto icu_at = std::find_if(bound.begin(), bound.end(), [](const std::string& n) { return n.starts_with("libicuuc"); });
  ASSERT_NE(icu_at, bound.end());
  const std::string icu = *icu_at;
  // U+00F7 DIVISION SIGN, which the codecs take as the byte F7.
  const std::string tabbed = work.write("t.tsv", "a\xf7" "b\n1\xf7" "2\n");
  HidingRun named = run_hiding(
      {}, {qel_program(), "compress", "columnar", tabbed, "n.qel", "--delim", "\\N{DIVISION SIGN}"}, work.path());
  EXPECT_EQ(named.result.status, 0) << named.result.err;
  EXPECT_TRUE(loaded_one_of(named.loaded, {icu}));
  HidingRun unnamed = run_hiding(
      {icu}, {qel_program(), "compress", "columnar", tabbed, "u.qel", "--delim", "\\N{DIVISION SIGN}"}, work.path());
  EXPECT_EQ(unnamed.result.status, 1);
  EXPECT_TRUE(unnamed.result.err.starts_with("error: ImportError: the ICU library is not available (" + icu))
      << unnamed.result.err;
  EXPECT_EQ(line_count(unnamed.result.err), 1u) << unnamed.result.err;
  EXPECT_FALSE(fs::exists(work.file("u.qel")));
  EXPECT_EQ(run_hiding({icu}, {qel_program(), "compress", "columnar", tabbed, "x.qel", "--delim", "\\xf7"},
                       work.path())
                .result.status,
            0);
}

}  // namespace
}  // namespace qel::testing_support
