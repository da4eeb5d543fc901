// qel fetch: codec inference from the URL and Content-Type, and end-to-end
// runs of the built program against a loopback HTTP server (streamed and
// buffered round trips, every failure and what it leaves behind).
#include "cli/fetch_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>

#include "common/http_client.h"
#include "common/printed_forms.h"
#include "container/constants.h"
#include "core/varint.h"
#include "tests/support/copied_install.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/loopback_proxy.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/test_certificates.h"

namespace qel::cli {
namespace {

using namespace qel::testing_support;
using namespace std::chrono_literals;

TEST(InferFetchDomain, SuffixThenContentType) {
  struct Case {
    std::string url;
    std::optional<std::string> content_type;
    std::optional<std::string> codec;
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      {"https://h/data/App.LOG.gz", none, "log"},
      {"https://h/x.CSV", none, "columnar"},
      {"https://h/a.vcf", none, "vcf"},
      {"https://h/a.ndjson", none, "json"},
      {"https://h/a.jsonl", none, "json"},
      {"https://h/a.tsv", none, "columnar"},
      {"https://h/export", "text/csv; charset=utf-8", "columnar"},
      {"https://h/export", "application/x-ndjson", "json"},
      {"https://h/export", "application/json", none},
      {"https://h/export", none, none},
      {"https://h/export", "", none},
      {"https://h/a.tsv", "application/x-ndjson", "columnar"},
      {"https://h/download?f=x.csv", none, none},
      {"https://h/download?f=x.csv", "TEXT/CSV", "columnar"},
      {"https://h/x.csv?page=2#top", none, "columnar"},
      {"https://h/x.csv;type=a", none, "columnar"},
      {"https://h/x;y.csv", none, none},
      {"https://h/a.json", none, none},
      {"https://h/a.json", "application/x-ndjson", "json"},
      {"https://h/a.csv.gz.gz", none, none},
      {"https://h/a.csv.gz", none, "columnar"},
      {"https://h/a.gz", none, none},
      {"https://h.csv", none, none},
      {"https://h/", none, none},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_infer_fetch_domain(c.url, c.content_type), c.codec) << c.url << " " << c.content_type.value_or("-");
}

std::string json_lines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i)
    s += "{\"id\":" + std::to_string(i) + ",\"user\":\"u" + std::to_string(i % 17) + "\",\"ok\":" +
         (i % 3 ? "true" : "false") + "}\n";
  return s;
}

class Fetch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = new ScratchDir;
    srv_->write("ev.ndjson", json_lines(3000));
    srv_->write("geo.json",
                "{\n  \"type\": \"FeatureCollection\",\n  \"features\": [\n    {\"id\": 1, \"name\": \"a\"},\n"
                "    {\"id\": 2, \"name\": \"b\"}\n  ]\n}\n");
    srv_->write("t.csv", "a,b\n1,2\n3,4\n");
    srv_->write("t.tsv", "a\tb\n1\t2\n");
    srv_->write("empty.bin", "");
    srv_->write("mismatch.txt", "mismatch: decodes to other bytes\n");
    server_ = new LoopbackHttpServer(srv_->path());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete srv_;
  }
  void SetUp() override { ASSERT_TRUE(server_->running()) << "python3 loopback server did not start"; }

  static std::string url(const std::string& path) { return server_->url(path); }
  static std::string served(const std::string& name) { return slurp_file(srv_->file(name)); }
  ProgramResult run(const std::vector<std::string>& args) { return run_qel(args, work.path()); }

  // Decompresses `container` (in the work folder) and returns the bytes.
  std::string decompressed(const std::string& container) {
    ProgramResult r = run({"decompress", container, container + ".out"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string bytes = slurp_file(work.file(container + ".out"));
    std::filesystem::remove(work.file(container + ".out"));
    return bytes;
  }
  // The body at `u` as Python's own HTTP client receives it.
  static std::string fetched_by_python(const std::string& u) {
    ProgramResult r = run_program({"/usr/bin/env", "python3", "-c",
                                   "import sys, urllib.request\n"
                                   "sys.stdout.buffer.write(urllib.request.urlopen(sys.argv[1]).read())",
                                   u});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(r.out.empty());
    return r.out;
  }
  // Each way a body is cut short or a reply lies about its length, at the
  // URLs `url_of` gives for the server's paths: one error line, status 1,
  // no file left.
  void expect_cut_or_lying_bodies_fail(const std::function<std::string(const std::string&)>& url_of) {
    const std::string size = std::to_string(served("ev.ndjson").size());
    const std::string half = std::to_string(served("ev.ndjson").size() / 2);
    const struct {
      std::string path, err_head;
    } cases[] = {
        {"/truncated/ev.ndjson", "error: IncompleteRead: "},
        {"/truncated-chunked/ev.ndjson", "error: IncompleteRead: "},
        {"/framing/cl=full|half/ev.ndjson",
         "error: could not open " + url_of("/framing/cl=full|half/ev.ndjson") +
             " (ProtocolError: the response has two different lengths: Content-Length " + size + " and " + half +
             ")\n"},
        {"/framing/cl=full&te=chunked/ev.ndjson",
         "error: could not open " + url_of("/framing/cl=full&te=chunked/ev.ndjson") +
             " (ProtocolError: the response has both a Content-Length and a Transfer-Encoding)\n"},
        {"/framing/cl=full&send=half/ev.ndjson",
         "error: IncompleteRead: the response body ended after " + half + " of its " + size + " bytes\n"},
        {"/framing/cl=half&close=1&later=1/ev.ndjson",
         "error: ProtocolError: the response body is longer than its Content-Length of " + half + " bytes\n"},
    };
    for (const auto& c : cases) {
      for (const bool buffered : {false, true}) {
        SCOPED_TRACE(c.path + (buffered ? " buffered" : " streamed"));
        std::vector<std::string> args{"fetch", url_of(c.path), "t.qel", "json"};
        if (buffered) args.push_back("--buffer");
        ProgramResult r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind(c.err_head, 0), 0u) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_TRUE(work_files().empty());
      }
    }
  }
  std::vector<std::string> work_files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(work.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  ScratchDir work;
  static ScratchDir* srv_;
  static LoopbackHttpServer* server_;
};
ScratchDir* Fetch::srv_ = nullptr;
LoopbackHttpServer* Fetch::server_ = nullptr;

const std::string kBufferedLine =
    "' is not line-streamable; downloading to a temp file, compressing, then deleting it (raw plaintext is on disk "
    "only transiently).\n";

TEST_F(Fetch, StreamsLineDataAndRoundTrips) {
  struct Case {
    std::string path, domain, codec, label, file;
  };
  const Case cases[] = {
      {"/ev.ndjson", "auto", "json", "ev.ndjson", "ev.ndjson"},
      {"/typed/export?file=t.csv&ct=text/csv;%20charset=utf-8", "auto", "columnar", "export", "t.csv"},
      {"/", "log", "log", url("/"), ""},  // the server's folder listing, fetched again below
  };
  for (const auto& c : cases) {
    ProgramResult r = run({"fetch", url(c.path), "s.qel", c.domain, "--chunk-lines", "1000"});
    ASSERT_EQ(r.status, 0) << c.path << "\n" << r.err;
    EXPECT_EQ(r.err, "");
    const std::string head = "[fetch] streaming " + url(c.path) + "\n        -> s.qel   (codec=" + c.codec +
                             "; raw plaintext never stored)\n[" + c.codec + "/stream] " + c.label + "\n";
    EXPECT_EQ(r.out.substr(0, head.size()), head) << r.out;
    const std::string expected = c.file.empty() ? fetched_by_python(url(c.path)) : served(c.file);
    EXPECT_EQ(decompressed("s.qel"), expected) << c.path;
    EXPECT_EQ(work_files(), std::vector<std::string>{"s.qel"});
    std::filesystem::remove(work.file("s.qel"));
  }
}

// Lines per frame of a stream container, fetched or compressed: 0 makes
// every line a frame of its own, as 1 does, and the header holds the 0; a
// negative count is refused by the parse, before any output is started.
TEST_F(Fetch, ChunkLinesZeroFramesEachLineAndANegativeCountIsRefused) {
  work.write("t.csv", served("t.csv"));
  const struct {
    std::vector<std::string> args;
    int status;
    std::uint64_t header;  // the lines per chunk the header holds
    std::string refusal;   // status 2: the usage error
  } cases[] = {
      {{"fetch", url("/t.csv"), "o.qel", "columnar", "--chunk-lines", "0"}, 0, 0, ""},
      {{"fetch", url("/t.csv"), "o.qel", "--chunk-lines=0"}, 0, 0, ""},
      {{"fetch", url("/t.csv"), "o.qel", "log", "--chunk-lines", "1"}, 0, 1, ""},
      {{"compress", "columnar", "t.csv", "o.qel", "--stream", "--chunk-lines", "0"}, 0, 0, ""},
      {{"compress", "log", "t.csv", "o.qel", "--stream", "--chunk-lines=0", "--backend", "zstd"}, 0, 0, ""},
      {{"fetch", url("/t.csv"), "o.qel", "columnar", "--chunk-lines", "-1"}, 2, 0,
       "Usage: qel fetch [OPTIONS] url output [domain]\nqel fetch: error: --chunk-lines: -1 is out of range (at "
       "least 0)\n"},
      {{"compress", "log", "t.csv", "o.qel", "--stream", "--chunk-lines", "-5"}, 2, 0,
       "Usage: qel compress [OPTIONS] domain input output\nqel compress: error: --chunk-lines: -5 is out of range "
       "(at least 0)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    ProgramResult r = run(c.args);
    ASSERT_EQ(r.status, c.status) << r.err;
    if (c.status != 0) {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.refusal);
      EXPECT_EQ(work_files(), std::vector<std::string>{"t.csv"});
      continue;
    }
    EXPECT_NE(r.out.find(" bytes   (3 frames x " + std::to_string(c.header) + " lines, "), std::string::npos)
        << r.out;
    const std::string file = slurp_file(work.file("o.qel"));
    ASSERT_EQ(file.substr(0, 4), MAGIC_STREAM);
    auto [lines_per_chunk, pos] = decode_varint(file, 5);
    EXPECT_EQ(lines_per_chunk, c.header);
    std::size_t frames = 0;
    while (pos < file.size() - 36) {
      auto [n, after] = decode_varint(file, pos);
      pos = after + n;
      ++frames;
    }
    EXPECT_EQ(frames, 3u);
    EXPECT_EQ(decompressed("o.qel"), served("t.csv"));
    std::filesystem::remove(work.file("o.qel"));
  }
}

TEST_F(Fetch, BufferedDownloadsCompressAndLeaveNoTemporaryFile) {
  // An unrelated file with the temporary file's plain name is left alone.
  work.write("b.qel.rawtmp", "not ours");
  ProgramResult forced = run({"fetch", url("/ev.ndjson"), "b.qel", "--buffer", "--backend", "zstd"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  const std::string size = with_commas_u(served("ev.ndjson").size());
  EXPECT_EQ(forced.out.rfind("[fetch] codec 'json" + kBufferedLine + "[fetch] downloaded " + size +
                                 " bytes; compressing\xE2\x80\xA6\n[json] ev.ndjson\n",
                             0),
            0u)
      << forced.out;
  EXPECT_EQ(decompressed("b.qel"), served("ev.ndjson"));

  // Neither suffix nor Content-Type names a codec: the trial choice decides.
  ProgramResult chosen = run({"fetch", url("/geo.json"), "g.qel"});
  ASSERT_EQ(chosen.status, 0) << chosen.err;
  EXPECT_EQ(chosen.out.rfind("[fetch] codec 'auto" + kBufferedLine + "[fetch] downloaded " +
                                 with_commas_u(served("geo.json").size()) +
                                 " bytes; compressing\xE2\x80\xA6\n[auto] selected codec: jsondoc\n",
                             0),
            0u)
      << chosen.out;
  EXPECT_EQ(decompressed("g.qel"), served("geo.json"));

  ProgramResult empty = run({"fetch", url("/empty.bin"), "n.qel", "log", "--buffer"});
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_NE(empty.out.find("[fetch] downloaded 0 bytes; compressing"), std::string::npos) << empty.out;
  EXPECT_EQ(decompressed("n.qel"), "");
  EXPECT_EQ(work_files(), (std::vector<std::string>{"b.qel", "b.qel.rawtmp", "g.qel", "n.qel"}));
  EXPECT_EQ(slurp_file(work.file("b.qel.rawtmp")), "not ours");
}

TEST_F(Fetch, UnopenableUrlsReportOneLineAndWriteNothing) {
  const ClosedLoopbackPort closed_port;
  const std::string closed = closed_port.url("/x");
  const std::string with_password = "http://u:secret@127.0.0.1:" + std::to_string(server_->port()) + "/nope";
  struct Case {
    std::string url, err_head;
  };
  const Case cases[] = {
      {url("/nope"), "error: could not open " + url("/nope") + " (HTTPError: HTTP Error 404: File not found)\n"},
      {closed, "error: could not open " + closed + " (URLError: "},
      {url("/redirect?to=file:///etc/passwd"), "error: could not open " + url("/redirect?to=file:///etc/passwd") +
                                                   " (URLError: "},
      {"file:///etc/passwd", "error: could not open file:///etc/passwd (URLError: unsupported URL scheme 'file'"},
      {with_password, "error: could not open http://u:***@127.0.0.1:"},
      {"127.0.0.1/ev.ndjson", "error: ValueError: unknown url type: '127.0.0.1/ev.ndjson'\n"},
  };
  for (const auto& c : cases) {
    ProgramResult r = run({"fetch", c.url, "o.qel", "log", "--buffer"});
    EXPECT_EQ(r.status, 1) << c.url;
    EXPECT_EQ(r.out, "") << c.url;
    EXPECT_EQ(r.err.rfind(c.err_head, 0), 0u) << c.url << "\n" << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
    EXPECT_TRUE(work_files().empty()) << c.url;
  }
}

// A body cut short, or a reply that lies about its length in its headers or
// in the bytes after them: one error line, status 1, no file left.
TEST_F(Fetch, BodyCutShortOrLyingFailsAndLeavesNothing) { expect_cut_or_lying_bodies_fail(url); }

// Behind a proxy (https_proxy: a tunnel to a TLS server of an authority the
// run trusts through SSL_CERT_FILE), the reply judged is the server's own:
// honest bodies of every framing arrive whole, lies and cut bodies fail as
// without the proxy, a 404 is the server's 404. An http:// URL goes through
// the same proxy as a plain request (http_proxy).
TEST_F(Fetch, ThroughAProxyTheServersReplyIsJudged) {
  ScratchDir certificates_dir;
  const TestCertificates certificates = make_test_certificates(certificates_dir.path());
  LoopbackHttpServer origin(srv_->path(), certificates.certificate, certificates.key);
  ASSERT_TRUE(origin.running());
  LoopbackProxy proxy;
  ASSERT_TRUE(proxy.running());
  ScopedEnvironment through(proxy.environment(certificates.authority));
  const auto tls = [&origin](const std::string& path) { return origin.url(path, true); };
  for (const std::string path : {"/ev.ndjson", "/chunked/ev.ndjson", "/framing/close=1/ev.ndjson"}) {
    SCOPED_TRACE(path);
    ProgramResult r = run({"fetch", tls(path), "p.qel", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(decompressed("p.qel"), served("ev.ndjson"));
    std::filesystem::remove(work.file("p.qel"));
  }
  expect_cut_or_lying_bodies_fail(tls);
  ProgramResult missing = run({"fetch", tls("/nope"), "o.qel", "log"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "error: could not open " + tls("/nope") + " (HTTPError: HTTP Error 404: File not found)\n");
  EXPECT_TRUE(work_files().empty());
  for (const std::string& line : proxy.requests())
    EXPECT_EQ(line, "CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " HTTP/1.1");

  ProgramResult plain = run({"fetch", url("/ev.ndjson"), "h.qel", "json"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(decompressed("h.qel"), served("ev.ndjson"));
  EXPECT_EQ(proxy.requests().back(), "GET " + url("/ev.ndjson") + " HTTP/1.1");
}

// A redirect on a connection its server keeps open is followed as soon as
// its header section is in: waiting for the close would end in the fetch's
// time-out instead.
TEST_F(Fetch, RedirectOnAConnectionKeptOpenIsFollowedAtOnce) {
  for (const std::string redirect :
       {"code=301", "code=302&body=moved", "code=307&body=moved&frame=chunked", "code=308"}) {
    SCOPED_TRACE(redirect);
    ProgramResult r = run({"fetch", url("/redirect?to=/ev.ndjson&hold=1&" + redirect), "r.qel", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(decompressed("r.qel"), served("ev.ndjson"));
    std::filesystem::remove(work.file("r.qel"));
  }
}

TEST_F(Fetch, DelimiterReachesTheCodecAsTyped) {
  // The fetch delimiter is not escape-decoded: backslash-t is two characters,
  // which the columnar codec refuses.
  ProgramResult raw = run({"fetch", url("/t.tsv"), "t.qel", "--delim", "\\t"});
  EXPECT_EQ(raw.status, 1);
  EXPECT_EQ(raw.err, "error: ValueError: delimiter must be a 1-character string, got '\\\\t'\n");
  ProgramResult tab = run({"fetch", url("/t.tsv"), "t.qel", "--delim", "\t"});
  ASSERT_EQ(tab.status, 0) << tab.err;
  EXPECT_EQ(decompressed("t.qel"), served("t.tsv"));
}

TEST_F(Fetch, CompressorRejectionIsStatusFourGateRefusalTwo) {
  // The embed codec module is replaced by one that refuses its input with
  // QELError, or (input "mismatch...") fails the verification gate.
  CopiedInstall install({"embed_codec"});
  ProgramResult rejected = install.run({"fetch", url("/t.csv"), "e.qel", "embed"}, work.path());
  EXPECT_EQ(rejected.status, 4);
  EXPECT_EQ(rejected.err, "error: test codec refuses this input\n");
  EXPECT_TRUE(work_files().empty());

  ProgramResult refused = install.run({"fetch", url("/mismatch.txt"), "e.qel", "embed"}, work.path());
  EXPECT_EQ(refused.status, 2) << refused.out << refused.err;
  EXPECT_NE(refused.out.find("REFUSING"), std::string::npos) << refused.out;
  EXPECT_TRUE(work_files().empty());
}

TEST_F(Fetch, SilentServerTimesOut) {
  std::ostringstream out, err;
  const std::string output = work.file("x.qel");
  EXPECT_EQ(_cli_fetch(url("/silent"), output, "log", 9, 500000, ",", B_XZ, false, 1s, out, err), 1);
  EXPECT_EQ(err.str(), "error: could not open " + url("/silent") +
                           " (TimeoutError: timed out: no data from the server for 1.0 s)\n");
  EXPECT_EQ(out.str(), "");

  // The 1 s that finds the stalled body also bounds the wait for the head,
  // which a busy machine can stretch past it: a run that timed out opening
  // the URL says nothing of the body and is run again, so that the head has
  // two minutes in all.
  for (const bool buffered : {false, true}) {
    SCOPED_TRACE(buffered ? "buffered" : "streamed");
    bool stalled = false;
    for (int tries = 0; !stalled && tries < 120; ++tries) {
      std::ostringstream tried_out, tried_err;
      try {
        const int status = _cli_fetch(url("/stall/ev.ndjson"), output, "auto", 9, 500000, ",", B_XZ, buffered, 1s,
                                      tried_out, tried_err);
        ASSERT_EQ(status, 1) << "a stalled body was taken as complete";
        ASSERT_NE(tried_err.str().find(" (TimeoutError: "), std::string::npos) << tried_err.str();
      } catch (const HttpFailure& e) {
        EXPECT_EQ(e.reason(), HttpFailure::Reason::Timeout) << e.what();
        stalled = true;
      }
      EXPECT_TRUE(work_files().empty());
    }
    EXPECT_TRUE(stalled) << "no head came within 1 s in 120 tries";
  }
}

}  // namespace
}  // namespace qel::cli
