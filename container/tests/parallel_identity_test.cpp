// Work spread over threads must not change a byte: every codec's container,
// the printed lines, the automatic choice and every refusal are the same with
// one thread as with eight, and a failure inside a job ends the run as a
// serial run ends it, with nothing written.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/task_pool.h"
#include "container/auto_select.h"
#include "container/compress.h"
#include "container/decompress.h"
#include "container/registry.h"
#include "container/stream_compress.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/varying_figures.h"

namespace qel {
namespace {

using testing_support::ScratchDir;

// Inputs with one stream far larger than the others (a long free-text field
// beside short, regular ones).
std::string filler(int i, std::size_t length) {
  std::string text;
  std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(i);
  while (text.size() < length) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    static const char* words[] = {"alpha", "beta", "gamma", "delta", "kappa", "omega", "zeta", "theta"};
    text += words[x % 8];
    text += static_cast<char>('a' + (x >> 8) % 26);
    text += ' ';
  }
  return text;
}

std::string ndjson(int rows) {
  std::string s;
  for (int i = 0; i < rows; ++i)
    s += "{\"id\":" + std::to_string(i) + ",\"kind\":\"" + (i % 3 ? "a" : "b") + "\",\"note\":\"" +
         filler(i, 200 + (i % 7) * 40) + "\"}\n";
  return s;
}

std::string csv(int rows) {
  std::string s = "id,ts,price,city,note\n";
  for (int i = 0; i < rows; ++i)
    s += std::to_string(i) + ",2024-01-" + std::to_string(10 + i % 18) + "T10:00:0" + std::to_string(i % 10) + "," +
         std::to_string(i * 7 % 1000) + "." + std::to_string(i % 100) + "," + (i % 2 ? "Oslo" : "Lima") + "," +
         filler(i, 150) + "\n";
  return s;
}

std::string syslog(int rows) {
  std::string s;
  for (int i = 0; i < rows; ++i)
    s += "Dec 10 06:55:" + std::to_string(10 + i % 50) + " host sshd[" + std::to_string(24000 + i % 300) +
         "]: Failed password for invalid user u" + std::to_string(i % 40) + " from 10.0." + std::to_string(i % 256) +
         "." + std::to_string(i * 7 % 256) + " port " + std::to_string(30000 + i) + " ssh2 " + filler(i, 60) + "\n";
  return s;
}

std::string vcf(int rows) {
  std::string s = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n";
  for (int i = 0; i < rows; ++i)
    s += "1\t" + std::to_string(1000 + i * 13) + "\trs" + std::to_string(i) + "\tA\tG\t" + std::to_string(i % 99) +
         "\tPASS\tDP=" + std::to_string(i % 50) + "\tGT:DP\t0|1:" + std::to_string(i % 30) + "\t1|1:" +
         std::to_string(i % 20) + "\n";
  return s;
}

std::string json_document(int rows) {
  std::string s = "{\"items\": [";
  for (int i = 0; i < rows; ++i)
    s += std::string(i ? ", " : "") + "{\"id\": " + std::to_string(i) + ", \"text\": \"" + filler(i, 120) + "\"}";
  return s + "]}\n";
}

std::string osm(int rows) {
  std::string s = "<?xml version='1.0' encoding='UTF-8'?>\n<osm version=\"0.6\">\n";
  for (int i = 0; i < rows; ++i)
    s += " <node id=\"" + std::to_string(100 + i) + "\" lat=\"48." + std::to_string(100000 + i) + "\" lon=\"10." +
         std::to_string(200000 + i * 3) + "\"/>\n";
  return s + "</osm>\n";
}

struct Input {
  std::string domain;
  std::string bytes;
};

std::vector<Input> inputs() {
  return {{"json", ndjson(400)},        {"qjson", ndjson(400)},    {"qjson2", ndjson(300)},
          {"jsondoc", json_document(500)}, {"columnar", csv(600)}, {"qcolumnar", csv(600)},
          {"log", syslog(600)},         {"ssh", syslog(600)},      {"vcf", vcf(800)},
          {"osm", osm(800)}};
}

struct Outcome {
  std::string output;   // file bytes, or "<none>"
  std::string printed;  // standard output text
  std::string error;    // kind and message of what was raised, "" when none
};

Outcome outcome_of(const std::function<void(std::ostream&)>& run, const std::string& output_path) {
  Outcome o;
  std::ostringstream out;
  try {
    run(out);
  } catch (const ExitRequest& e) {
    o.error = "ExitRequest " + std::to_string(e.status);
  } catch (const Interrupted& e) {
    o.error = "Interrupted " + std::to_string(e.signal_number);
  } catch (const Error& e) {
    o.error = std::string(e.kind()) + ": " + e.what();
  }
  // The elapsed time is the one figure allowed to differ between two runs.
  o.printed = testing_support::without_varying_figures(out.str());
  o.output = path_exists(output_path) ? read_file(output_path) : "<none>";
  return o;
}

// Runs `run` once on a one-thread pool and once on an eight-thread pool.
std::pair<Outcome, Outcome> serial_and_parallel(const std::function<void(std::ostream&)>& run,
                                                const std::string& output_path) {
  std::pair<Outcome, Outcome> both;
  for (std::size_t threads : {1, 8}) {
    remove_quietly(output_path);
    TaskPool pool(threads);
    TaskPool::SharedOverride use(pool);
    (threads == 1 ? both.first : both.second) = outcome_of(run, output_path);
  }
  return both;
}

void expect_same(const std::pair<Outcome, Outcome>& both, const std::string& what) {
  EXPECT_EQ(both.first.error, both.second.error) << what;
  EXPECT_EQ(both.first.printed, both.second.printed) << what;
  EXPECT_TRUE(both.first.output == both.second.output) << what << ": containers differ";
}

// Registry codecs whose decode is made to fail in a chosen way.
CodecFactory failing_decoders(std::function<std::string(std::string)> fault) {
  return [fault](const std::string& domain, const CodecSettings& settings) -> CodecPtr {
    struct Faulty : Codec {
      CodecPtr inner;
      std::function<std::string(std::string)> fault;
      EncodeResult encode(const std::string& p, std::optional<std::int64_t> n) override { return inner->encode(p, n); }
      std::string decode(const StreamMap& s) override { return fault(inner->decode(s)); }
      std::set<std::string> stored_streams() const override { return inner->stored_streams(); }
      std::string class_name() const override { return inner->class_name(); }
    };
    auto codec = std::make_unique<Faulty>();
    codec->inner = make_codec(domain, settings);
    codec->fault = fault;
    return codec;
  };
}

TEST(ParallelIdentity, EveryCodecWritesTheSameContainerAndDecodesTheSame) {
  ScratchDir dir;
  for (const auto& in : inputs()) {
    const std::string input = dir.write(in.domain + ".in", in.bytes);
    const std::string container = dir.file(in.domain + ".qel");
    for (int backend : {B_XZ, B_ZSTD}) {
      CompressOptions o;
      o.backend = backend;
      const std::string what = in.domain + (backend == B_XZ ? "/xz" : "/zstd");
      auto both = serial_and_parallel([&](std::ostream& out) { compress(in.domain, input, container, o, out); },
                                      container);
      ASSERT_EQ(both.first.error, "") << what;
      expect_same(both, what);

      // Decoding it: the same bytes (the input) and the same lines.
      write_file_atomic(container, both.first.output);
      const std::string restored = dir.file(in.domain + ".out");
      auto back = serial_and_parallel([&](std::ostream& out) { decompress(container, restored, out); }, restored);
      expect_same(back, what + " decompress");
      EXPECT_TRUE(back.first.output == in.bytes) << what;
    }
  }
}

// A queryable encoding kept on request without a summary never needs the raw
// alternative; leaving it out changes nothing written.
TEST(ParallelIdentity, QuietKeptQueryableWritesWhatTheLoudRunWrites) {
  ScratchDir dir;
  const std::string input = dir.write("t.csv", csv(600));
  for (const char* domain : {"qcolumnar", "qjson"}) {
    const std::string in = std::string(domain) == "qjson" ? dir.write("t.ndjson", ndjson(300)) : input;
    CompressOptions loud;
    loud.keep_queryable = true;
    CompressOptions quiet = loud;
    quiet.quiet = true;
    const std::string a = dir.file("loud.qel"), b = dir.file("quiet.qel");
    std::ostringstream ignored;
    compress(domain, in, a, loud, ignored);
    auto both = serial_and_parallel([&](std::ostream& out) { compress(domain, in, b, quiet, out); }, b);
    expect_same(both, domain);
    EXPECT_EQ(both.first.printed, "") << domain;
    EXPECT_TRUE(both.first.output == read_file(a)) << domain;
  }
}

// Failures inside the jobs: the gate refusing (injected through the codec
// factory), an interruption while the gate decodes, a back-end refusing its
// preset. Each ends both runs the same way, and an existing output stays.
TEST(ParallelIdentity, FailuresInJobsEndTheRunAsSerially) {
  ScratchDir dir;
  struct Case {
    const char* name;
    CompressOptions options;
    CodecFactory codecs;
    std::string error;
  };
  CompressOptions xz10;
  xz10.preset = 10;
  CompressOptions zstd_too_high;
  zstd_too_high.backend = B_ZSTD;
  zstd_too_high.preset = 99;
  const std::vector<Case> cases = {
      {"gate mismatch", {}, failing_decoders([](std::string s) { return s + "x"; }), "ExitRequest 2"},
      {"interrupted in the gate", {}, failing_decoders([](std::string) -> std::string { throw Interrupted{SIGINT}; }),
       "Interrupted 2"},
      {"codec error in the gate", {}, failing_decoders([](std::string) -> std::string { throw KeyLookup("'k'"); }),
       "KeyError: 'k'"},
      {"xz preset refused", xz10, registry_codecs(), "LZMAError: Invalid or unsupported options"},
      {"zstd level refused", zstd_too_high, registry_codecs(), ""},
  };
  for (const auto& in : inputs()) {
    const std::string input = dir.write(in.domain + ".in", in.bytes);
    const std::string output = dir.file(in.domain + ".qel");
    for (const auto& c : cases) {
      const std::string what = in.domain + ": " + c.name;
      auto both = serial_and_parallel(
          [&](std::ostream& out) {
            write_file_atomic(output, "what the user had");
            compress(in.domain, input, output, c.options, out, c.codecs);
          },
          output);
      expect_same(both, what);
      if (!c.error.empty()) {
        EXPECT_EQ(both.first.error, c.error) << what;
      }
      EXPECT_NE(both.first.error, "") << what;
      EXPECT_EQ(both.first.output, "what the user had") << what;
    }
  }
  EXPECT_EQ(dir.entry_count(), 2 * inputs().size());  // no temporary file left behind
}

// Damaged containers are refused with the same words whatever the threads:
// the first damage in table order decides, as when streams decode in turn.
TEST(ParallelIdentity, DamagedContainersAreRefusedAlike) {
  ScratchDir dir;
  const std::string input = dir.write("t.ndjson", ndjson(400));
  const std::string container = dir.file("t.qel");
  CompressOptions o;
  o.keep_queryable = true;
  std::ostringstream ignored;
  compress("qjson", input, container, o, ignored);
  const std::string good = read_file(container);
  const std::string restored = dir.file("t.out");
  for (std::size_t at = 8; at + 36 < good.size(); at += good.size() / 23) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x5a);
    const std::string damaged = dir.write("bad.qel", bad);
    auto both = serial_and_parallel([&](std::ostream& out) { decompress(damaged, restored, out); }, restored);
    expect_same(both, "byte " + std::to_string(at));
  }
}

// Stream containers decode frame by frame on several threads: the same bytes,
// lines and refusals as one frame after another, damaged frames included.
TEST(ParallelIdentity, StreamContainersDecodeAlike) {
  ScratchDir dir;
  for (const auto& [domain, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"json", ndjson(500)}, {"log", syslog(700)}, {"columnar", csv(700)}}) {
    const std::string input = dir.write(domain + ".in", bytes);
    const std::string container = dir.file(domain + ".qels");
    StreamCompressOptions o;
    o.chunk_lines = 37;
    o.preset = 1;
    std::ostringstream ignored;
    compress_stream(domain, StreamInput::from_path(input), container, o, ignored);
    const std::string good = read_file(container);
    const std::string restored = dir.file(domain + ".out");
    auto both = serial_and_parallel([&](std::ostream& out) { decompress(container, restored, out); }, restored);
    expect_same(both, domain);
    EXPECT_TRUE(both.first.output == bytes) << domain;
    for (std::size_t at = 9; at + 36 < good.size(); at += good.size() / 17) {
      std::string bad = good;
      bad[at] = static_cast<char>(bad[at] ^ 0x21);
      const std::string damaged = dir.write("bad.qels", bad);
      auto refused = serial_and_parallel([&](std::ostream& out) { decompress(damaged, restored, out); }, restored);
      expect_same(refused, domain + " byte " + std::to_string(at));
    }
  }
}

TEST(ParallelIdentity, AutomaticChoiceIsTheSame) {
  ScratchDir dir;
  const std::vector<std::string> files = {dir.write("a.ndjson", ndjson(400)), dir.write("b.csv", csv(600)),
                                          dir.write("c.log", syslog(600)), dir.write("d.tsv", "a\tb\n1\t2\n")};
  for (const auto& f : files) {
    std::vector<CodecChoice> choices;
    for (std::size_t threads : {1, 8}) {
      TaskPool pool(threads);
      TaskPool::SharedOverride use(pool);
      choices.push_back(auto_select(f, "size"));
    }
    EXPECT_EQ(choices[0], choices[1]) << f;
  }
  EXPECT_EQ(dir.entry_count(), files.size());  // no slice left behind
}

}  // namespace
}  // namespace qel
