// qel_desktop as a user meets it: the program started on a free port with
// real clients (curl, raw python3 sockets) on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json_text.h"
#include "tests/support/another_user.h"
#include "tests/support/generous_wait.h"
#include "tests/support/http_replies.h"
#include "tests/support/line_reporting_child.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/loopback_request.h"
#include "tests/support/number_table.h"
#include "tests/support/process_limits.h"
#include "tests/support/process_memory.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/small_file_system.h"

namespace qel::desktop {
namespace {

using testing_support::generous_wait_seconds;
using testing_support::LineReportingChild;
using testing_support::run_program;
using testing_support::run_qel;
using testing_support::ScratchDir;
using testing_support::slurp_file;

const std::string kProgram = std::string(QEL_TEST_BINARY_DIR) + "/bin/qel_desktop";
const std::string kRawClient = std::string(QEL_TEST_SOURCE_DIR) + "/server/tests/raw_client.py";
const std::string kSlowClients = std::string(QEL_TEST_SOURCE_DIR) + "/server/tests/slow_clients.py";
const std::string kWaitingClients = std::string(QEL_TEST_SOURCE_DIR) + "/server/tests/waiting_clients.py";
const std::string kEndlessChunkedBody = std::string(QEL_TEST_SOURCE_DIR) + "/server/tests/endless_chunked_body.py";
// How a server that cannot start a thread it needs to serve says so.
const std::string kNoThreadLine =
    "error: OSError: [Errno 11] Resource temporarily unavailable: no thread can be started for the server's ";

// qel_desktop --port 0 with `args`, its temporary folder set to `tmpdir`
// (and `more` in its environment); the start-up line is read before the
// constructor returns.
class Desktop {
 public:
  // `more` is put in its environment; `prepare` runs in the child before the
  // program starts (another user, say: another_user.h).
  Desktop(const std::vector<std::string>& args, const std::string& tmpdir, const std::string& path_prefix = "",
          const std::vector<std::pair<std::string, std::string>>& more = {}, std::function<void()> prepare = {})
      : child_(command(args), environment(tmpdir, path_prefix, more, std::move(prepare))) {
    const std::string& line = child_.first_line();
    const std::size_t colon = line.rfind(':', line.find("  (auth="));
    if (colon != std::string::npos) port_ = std::atoi(line.c_str() + colon + 1);
  }
  const std::string& line() const { return child_.first_line(); }
  int port() const { return port_; }
  pid_t pid() const { return child_.pid(); }
  // SIGTERM unless it has ended, and its exit status.
  int stop() { return child_.signal_and_wait_at_most(SIGTERM, testing_support::kGenerousWait); }
  std::string standard_error() const { return child_.standard_error(); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // curl with `args`, then the URL of `path`; standard output.
  std::string curl(const std::vector<std::string>& args, const std::string& path) const {
    std::vector<std::string> argv{"/usr/bin/curl", "-sS", "--max-time", generous_wait_seconds()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(url(path));
    return run_program(argv).out;
  }
  // Raw bytes in, every byte of the answer out (until the server closes).
  std::string raw(const std::string& request) const {
    return run_program({"/usr/bin/python3", kRawClient, std::to_string(port_)}, "", request).out;
  }

 private:
  static std::vector<std::string> command(const std::vector<std::string>& args) {
    std::vector<std::string> all{kProgram, "--port", "0"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  static LineReportingChild::Options environment(const std::string& tmpdir, const std::string& path_prefix,
                                                 const std::vector<std::pair<std::string, std::string>>& more,
                                                 std::function<void()> prepare) {
    LineReportingChild::Options options;
    options.environment = more;
    options.prepare = std::move(prepare);
    options.environment.emplace_back("TMPDIR", tmpdir);
    if (!path_prefix.empty()) options.environment.emplace_back("PATH", path_prefix + ":" + std::getenv("PATH"));
    return options;
  }

  LineReportingChild child_;
  int port_ = 0;
};

// `text` as it stands between the quotes of a JSON string in a reply (the
// scratch folders' names may hold letters that are escaped there).
std::string in_json_string(const std::string& text) {
  const std::string quoted = json_quote(text);
  return quoted.substr(1, quoted.size() - 2);
}

// The statuses of the replies waiting_clients.py reports after its "sent N"
// line ("answered K" first, then "STATUS COUNT" lines): status to count,
// "answered" to K.
std::map<std::string, int> reported_statuses(LineReportingChild& clients) {
  std::map<std::string, int> statuses;
  for (std::string line = clients.next_line(); !line.empty(); line = clients.next_line()) {
    const std::size_t blank = line.find(' ');
    statuses[line.substr(0, blank)] = std::atoi(line.c_str() + blank + 1);
  }
  return statuses;
}

int count_of(const std::string& text, const std::string& piece) {
  int n = 0;
  for (std::size_t p = text.find(piece); p != std::string::npos; p = text.find(piece, p + 1)) ++n;
  return n;
}

TEST(DesktopProgram, DevModeStartLineRoutesAndGuards) {
  ScratchDir tmp, out;
  Desktop d({"--no-browser", "--outdir", out.path()}, tmp.path());
  ASSERT_GT(d.port(), 0) << d.line();
  EXPECT_EQ(d.line(), "QEL Desktop at http://127.0.0.1:" + std::to_string(d.port()) + "  (auth=dev/none)");
  EXPECT_EQ(d.curl({}, "/api/mode"), "{\"mode\": \"dev (no auth, loopback only)\"}");
  EXPECT_NE(d.curl({}, "/?anything").find("<title>QEL Desktop</title>"), std::string::npos);
  EXPECT_EQ(d.curl({"-H", "Host: evil.test"}, "/"), "{\"error\": \"bad Host header\"}");
  EXPECT_EQ(d.curl({}, "/nowhere"), "{\"error\": \"not found\"}");
  EXPECT_EQ(d.curl({"-X", "POST"}, "/api/mode"), "{\"error\": \"not found\"}");
  // No Host header at all.
  const std::string no_host = d.raw("GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(no_host.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << no_host;
  // Refused by the server layer, in the desktop's JSON as its own refusals.
  const std::string put = d.raw("PUT / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(put.rfind("HTTP/1.1 501 Not Implemented\r\n", 0), 0u) << put;
  EXPECT_TRUE(
      put.ends_with("\r\nContent-Type: application/json\r\nContent-Length: 28\r\n\r\n"
                    "{\"error\": \"Not Implemented\"}"))
      << put;
  // Persistent connections: two requests, two replies on one connection.
  const std::string two = d.raw("GET /api/mode HTTP/1.1\r\nHost: localhost\r\n\r\n"
                                "GET /api/mode HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(count_of(two, "HTTP/1.1 200 OK\r\n"), 2) << two;
}

TEST(DesktopProgram, CompressRoundTripsAndLeavesNoTemporaryFile) {
  ScratchDir tmp, out, src;
  Desktop d({"--no-browser", "--outdir", out.path() + "/new/sub"}, tmp.path());
  std::string csv = "id,name,score\n";
  for (int i = 0; i < 400; ++i) csv += std::to_string(i) + ",name" + std::to_string(i % 7) + "," + std::to_string(i * 3 % 101) + "\n";
  const std::string input = src.write("s.csv", csv);
  const std::string reply = d.curl({"-v", "--data-binary", "@" + input, "-H", "X-Filename: a/b/s.csv"}, "/api/compress");
  const std::string output = out.path() + "/new/sub/s.csv.qel";
  EXPECT_NE(reply.find("{\"output\": \"" + in_json_string(output) + "\", \"codec\": \"qcolumnar\", \"in_bytes\": " +
                       std::to_string(csv.size()) + ", \"out_bytes\": "),
            std::string::npos)
      << reply;
  EXPECT_NE(reply.find("\"verified\": true, \"queryable\": true}"), std::string::npos) << reply;
  const auto back = run_qel({"decompress", output, src.file("back.csv")});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(slurp_file(src.file("back.csv")), csv);
  EXPECT_EQ(tmp.entry_count(), 0u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.path() + "/new/sub"), {}), 1);
}

TEST(DesktopProgram, LargeUploadGetsItsContinueAtOnce) {
  ScratchDir tmp, out, src;
  Desktop d({"--no-browser", "--outdir", out.path()}, tmp.path());
  const std::string input = src.write("big.log", std::string(3000, 'x') + "\nline two\n");
  const auto r = run_program({"/usr/bin/curl", "-sS", "-v", "--max-time", generous_wait_seconds(), "-H", "Expect: 100-continue",
                              "--data-binary", "@" + input, "-H", "X-Filename: big.log", d.url("/api/compress")});
  EXPECT_NE(r.err.find("HTTP/1.1 100 Continue"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("\"verified\": true"), std::string::npos) << r.out;
}

// A chunked upload follows the limit a Content-Length does: one past the
// memory a body keeps (so it is spooled) compresses as the same bytes sent
// with a length do; "100 Continue" comes before the body once the key has
// passed, a wrong key is refused before the body is sent, and a chunk
// announced past the limit is refused at once with the application's own
// reply.
TEST(DesktopProgram, ChunkedUploadsFollowTheUploadLimit) {
  ScratchDir tmp, out, src;
  Desktop d({"--no-browser", "--outdir", out.path(), "--key", "k"}, tmp.path());
  std::string log;
  for (int i = 1; i <= 300000; ++i) log += "line " + std::to_string(i) + "\n";
  ASSERT_GT(log.size(), 2u << 20);
  const auto chunked = run_program({"/usr/bin/curl", "-sS", "-v", "--max-time", generous_wait_seconds(), "-T", "-", "-X", "POST", "-H",
                                    "X-QEL-Key: k", "-H", "X-Filename: chunked.log", d.url("/api/compress")},
                                   "", log);
  EXPECT_NE(chunked.err.find("> Transfer-Encoding: chunked"), std::string::npos) << chunked.err;
  EXPECT_NE(chunked.err.find("< HTTP/1.1 100 Continue"), std::string::npos) << chunked.err;
  EXPECT_NE(chunked.err.find("< HTTP/1.1 200 OK"), std::string::npos) << chunked.err;
  const std::string sized =
      d.curl({"--data-binary", "@" + src.write("sized.log", log), "-H", "X-QEL-Key: k", "-H", "X-Filename: sized.log"},
             "/api/compress");
  // The same reply but for the output's name.
  const auto without_output = [](const std::string& reply) { return reply.substr(reply.find("\"codec\"")); };
  ASSERT_NE(chunked.out.find("\"codec\""), std::string::npos) << chunked.out;
  ASSERT_NE(sized.find("\"codec\""), std::string::npos) << sized;
  EXPECT_EQ(without_output(chunked.out), without_output(sized));
  const auto back = run_qel({"decompress", out.path() + "/chunked.log.qel", src.file("back.log")});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_TRUE(slurp_file(src.file("back.log")) == log);
  EXPECT_EQ(tmp.entry_count(), 0u);

  // raw_client sends the body only after the first reply bytes: the
  // refusal comes without it.
  const std::string head = "POST /api/compress HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n";
  const std::string wrong_key =
      run_program({"/usr/bin/python3", kRawClient, std::to_string(d.port()), "--pause-after-head"}, "",
                  head + "X-QEL-Key: K\r\nExpect: 100-continue\r\n\r\n5\r\nhello\r\n0\r\n\r\n")
          .out;
  EXPECT_EQ(wrong_key.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << wrong_key;
  EXPECT_TRUE(wrong_key.ends_with("{\"error\": \"missing or invalid QEL key\"}")) << wrong_key;
  const std::string past = d.raw(head + "X-QEL-Key: k\r\n\r\n80000001\r\n");
  EXPECT_EQ(past.rfind("HTTP/1.1 413 Payload Too Large\r\n", 0), 0u) << past;
  EXPECT_NE(past.find("Connection: close\r\n"), std::string::npos) << past;
  EXPECT_TRUE(past.ends_with("{\"error\": \"too large\"}")) << past;
  EXPECT_EQ(out.entry_count(), 2u);
}

// More query bodies than there are handler threads, each announced at
// 5 MiB and trickling in a byte a second: the mode is still answered while
// all of them are open.
TEST(DesktopProgram, TricklingQueryBodiesKeepNoOneWaiting) {
  ScratchDir tmp, out;
  Desktop d({"--no-browser", "--outdir", out.path()}, tmp.path());
  LineReportingChild slow({"/usr/bin/python3", kSlowClients, std::to_string(d.port()), "100", "--body"}, {{}, true});
  ASSERT_EQ(slow.first_line(), "open 100");
  EXPECT_EQ(d.curl({}, "/api/mode"), "{\"mode\": \"dev (no auth, loopback only)\"}");
  slow.signal_and_wait(SIGTERM);
  EXPECT_EQ(slow.next_line(), "still open 100");
}

TEST(DesktopProgram, KeyModeAndBodyLengthGuards) {
  ScratchDir tmp, out;
  Desktop d({"--no-browser", "--outdir", out.path(), "--key", "k"}, tmp.path());
  EXPECT_NE(d.line().find("(auth=key)"), std::string::npos);
  EXPECT_EQ(d.curl({}, "/api/mode"), "{\"mode\": \"key\"}");
  EXPECT_EQ(d.curl({}, "/nowhere"), "{\"error\": \"missing or invalid QEL key\"}");
  EXPECT_EQ(d.curl({"-H", "X-QEL-Key: K"}, "/nowhere"), "{\"error\": \"missing or invalid QEL key\"}");
  EXPECT_EQ(d.curl({"-H", "X-QEL-Key: k"}, "/nowhere"), "{\"error\": \"not found\"}");
  const struct {
    std::string length;
    std::string status_line;
    std::string body;
  } cases[] = {
      {"2147483649", "HTTP/1.1 413 Payload Too Large", "{\"error\": \"too large\"}"},
      {"99999999999999999999999", "HTTP/1.1 413 Payload Too Large", "{\"error\": \"too large\"}"},
      {"-1", "HTTP/1.1 400 Bad Request", "{\"error\": \"invalid Content-Length\"}"},
      {"abc", "HTTP/1.1 400 Bad Request", "{\"error\": \"invalid Content-Length\"}"},
  };
  for (const auto& c : cases) {
    const std::string reply = d.raw("POST /api/compress HTTP/1.1\r\nHost: localhost\r\nX-QEL-Key: k\r\nContent-Length: " +
                                    c.length + "\r\n\r\nGET /api/mode HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(reply.rfind(c.status_line + "\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
    EXPECT_EQ(reply.substr(reply.size() - c.body.size()), c.body);
    EXPECT_EQ(count_of(reply, "HTTP/1.1 "), 1) << reply;
  }
  // A refused POST whose body is a complete request: exactly one reply.
  const std::string inner = "GET /api/mode HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::string smuggle = d.raw("POST /api/compress HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                                    std::to_string(inner.size()) + "\r\n\r\n" + inner);
  EXPECT_EQ(count_of(smuggle, "HTTP/1.1 "), 1) << smuggle;
  EXPECT_EQ(smuggle.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << smuggle;
}

TEST(DesktopProgram, ForeignOriginsAreRefusedAndNamesArriveAsUtf8) {
  ScratchDir tmp, out;
  Desktop d({"--no-browser", "--outdir", out.path()}, tmp.path());
  const std::string host = "localhost:" + std::to_string(d.port());
  EXPECT_EQ(d.curl({"-H", "Origin: http://evil.test", "--data-binary", "x"}, "/api/compress"),
            "{\"error\": \"bad Origin header\"}");
  const std::string own = d.curl({"-H", "Origin: http://" + host, "-H", "Host: " + host, "-H", "X-Filename: o.txt",
                                  "--data-binary", "own origin\n"},
                                 "/api/compress");
  EXPECT_NE(own.find("\"verified\": true"), std::string::npos) << own;
  const std::string body = "caf\xc3\xa9 line\n";
  const std::string reply = d.raw("POST /api/compress HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                                  "X-Filename: \xe9.csv\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\n\r\n" + body);
  EXPECT_NE(reply.find("\"output\": \"" + in_json_string(out.path()) + "/\\u00e9.csv.qel\""), std::string::npos)
      << reply;
  EXPECT_TRUE(std::filesystem::exists(out.path() + "/\xc3\xa9.csv.qel"));
}

// A query whose answer is wide: 500 rows, each its first column selected
// 4,000 times (2,000,000 cells, a reply of about 10 MB). Collected as rows
// and then as a JSON value before its text was written, such an answer took
// the server past 300 MiB and most of it stayed held; written as its rows
// are found, it takes a few MiB, and nothing stays.
constexpr int kWideRows = 500;
constexpr int kWideRepeats = 4000;
constexpr long kWideAnswerBoundKib = 64 * 1024;
constexpr long kHeldAfterBoundKib = 32 * 1024;

std::string wide_container(ScratchDir& dir) {
  std::string csv = "id,name\n";
  for (int i = 1; i <= kWideRows; ++i) csv += std::to_string(i) + ",n" + std::to_string(i) + "\n";
  const std::string qel = dir.file("wide.qel");
  EXPECT_EQ(run_qel({"compress", "qcolumnar", dir.write("wide.csv", csv), qel, "--keep-queryable"}).status, 0);
  return qel;
}

// The query body selecting the first column kWideRepeats times.
std::string wide_query(const std::string& container, int limit) {
  std::string select = "[\"0\"";
  for (int i = 1; i < kWideRepeats; ++i) select += ", \"0\"";
  return "{\"path\": \"" + container + "\", \"select\": " + select + "], \"limit\": " + std::to_string(limit) + "}";
}

// The rows member of its reply, for the first `rows` rows.
std::string wide_rows_text(int rows) {
  std::string text = "[";
  for (int r = 1; r <= rows; ++r) {
    text += r > 1 ? ", [" : "[";
    const std::string cell = "\"" + std::to_string(r) + "\"";
    for (int c = 0; c < kWideRepeats; ++c) text += c ? ", " + cell : cell;
    text += "]";
  }
  return text + "]";
}

TEST(DesktopProgram, WideAnswersCostTheServerNoMemoryInTheirSize) {
  ScratchDir tmp, out, src;
  const std::string container = wide_container(src);
  Desktop d({"--no-browser", "--outdir", out.path()}, tmp.path());
  ASSERT_GT(d.port(), 0) << d.line();
  const std::string first =
      d.curl({"--data-binary", "{\"path\": \"" + container + "\", \"where\": {\"0\": [\"=\", 7]}}"}, "/api/query");
  EXPECT_EQ(first.rfind("{\"rows\": [[\"7\", \"n7\"]], \"row_count\": 1, \"truncated\": false, \"stats\": {", 0), 0u)
      << first;
  const auto before = testing_support::resident_kib(d.pid());
  ASSERT_TRUE(before);
  const std::string wide = d.curl({"--data-binary", wide_query(container, 100000)}, "/api/query");
  const std::string expected = "{\"rows\": " + wide_rows_text(kWideRows) +
                               ", \"row_count\": 500, \"truncated\": false, \"stats\": {\"matched\": 500, ";
  EXPECT_TRUE(wide.rfind(expected, 0) == 0) << wide.substr(0, 200) << " ... " << wide.substr(wide.size() - 200);
  const std::string truncated = d.curl({"--data-binary", wide_query(container, 3)}, "/api/query");
  EXPECT_TRUE(truncated.rfind("{\"rows\": " + wide_rows_text(3) +
                                  ", \"row_count\": 3, \"truncated\": true, \"stats\": {\"matched\": 500, ",
                              0) == 0)
      << truncated.substr(0, 200);
  const auto peak = testing_support::peak_resident_kib(d.pid());
  const auto after = testing_support::resident_kib(d.pid());
  ASSERT_TRUE(peak && after);
  EXPECT_LT(*peak - *before, kWideAnswerBoundKib) << "KiB before: " << *before << ", peak: " << *peak;
  EXPECT_LT(*after - *before, kHeldAfterBoundKib) << "KiB before: " << *before << ", after: " << *after;
  // A reply sent from its temporary file keeps the connection: the next
  // request on it is answered.
  const std::string body = wide_query(container, 100000);
  const std::string two =
      d.raw("POST /api/query HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body + "GET /api/mode HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(count_of(two, "HTTP/1.1 200 OK\r\n"), 2) << two.substr(0, 300);
  EXPECT_NE(two.find(expected), std::string::npos);
  EXPECT_TRUE(two.ends_with("{\"mode\": \"dev (no auth, loopback only)\"}")) << two.substr(two.size() - 300);
  EXPECT_EQ(tmp.entry_count(), 0u);
}

// A query reply that would pass --max-reply-mb is refused whole, 422 with its
// reason; the same query asking for fewer rows is answered.
TEST(DesktopProgram, QueryRepliesPastTheCapAreRefused) {
  ScratchDir tmp, out, src;
  const std::string container = wide_container(src);
  Desktop d({"--no-browser", "--outdir", out.path(), "--max-reply-mb", "1"}, tmp.path());
  ASSERT_GT(d.port(), 0) << d.line();
  EXPECT_EQ(d.curl({"-w", " %{http_code}", "--data-binary", wide_query(container, 100000)}, "/api/query"),
            "{\"error\": \"reply_too_large: the reply would pass the 1 MiB this server sends (--max-reply-mb); ask for "
            "fewer rows or columns\"} 422");
  const std::string few = d.curl({"-w", " %{http_code}", "--data-binary", wide_query(container, 10)}, "/api/query");
  EXPECT_TRUE(few.rfind("{\"rows\": " + wide_rows_text(10) + ", \"row_count\": 10, \"truncated\": true, ", 0) == 0)
      << few.substr(0, 200);
  EXPECT_TRUE(few.ends_with("} 200")) << few.substr(few.size() - 200);
  EXPECT_EQ(tmp.entry_count(), 0u);
  // The setting takes whole MiB from 1.
  for (const std::string bad : {"0", "-5", "abc", "1048577"}) {
    const auto r = run_program({kProgram, "--no-browser", "--port", "0", "--max-reply-mb", bad});
    EXPECT_EQ(r.status, 2) << bad << ": " << r.err;
  }
}

// A query body is read as JSON, which takes many times its size: past
// 1 MiB it is refused before it is read, sent with a length or in chunks, and
// the server does not grow by it (a 64 MiB body padded with zeros grew it by
// 1.8 GiB when it was parsed). A body of exactly 1 MiB is read.
TEST(DesktopProgram, QueryBodiesPastTheirCapAreRefusedUnread) {
  constexpr std::size_t kCap = 1 << 20;
  constexpr long kUnreadBoundKib = 256 * 1024;
  ScratchDir tmp, out;
  Desktop d({"--no-browser", "--outdir", out.path()}, tmp.path());
  ASSERT_GT(d.port(), 0) << d.line();
  // {"path": "/no/such.qel", "pad": [0, ...]} of `size` bytes.
  const auto padded = [](std::size_t size) {
    std::string body = "{\"path\": \"/no/such.qel\", \"pad\": [0";
    body.reserve(size);
    while (body.size() + 4 <= size) body += ",0";
    body.append(size - 2 - body.size(), ' ');
    return body + "]}";
  };
  ASSERT_EQ(padded(kCap).size(), kCap);
  // curl given the body on its standard input (nothing of it on disk), the
  // status after the reply.
  const auto post = [&](const std::string& body, const std::vector<std::string>& more = {}) {
    std::vector<std::string> argv{"/usr/bin/curl", "-sS",           "--max-time", generous_wait_seconds(), "-w",
                                  " %{http_code}", "--data-binary", "@-"};
    argv.insert(argv.end(), more.begin(), more.end());
    argv.push_back(d.url("/api/query"));
    return run_program(argv, "", body).out;
  };
  const auto before = testing_support::resident_kib(d.pid());
  ASSERT_TRUE(before);
  EXPECT_EQ(post(padded(64u << 20)), "{\"error\": \"too large\"} 413");
  const auto peak = testing_support::peak_resident_kib(d.pid());
  ASSERT_TRUE(peak);
  EXPECT_LT(*peak - *before, kUnreadBoundKib) << "KiB before: " << *before << ", peak: " << *peak;
  EXPECT_EQ(post(padded(kCap + 1)), "{\"error\": \"too large\"} 413");
  EXPECT_EQ(post(padded(kCap + 1), {"-H", "Transfer-Encoding: chunked"}), "{\"error\": \"too large\"} 413");
  EXPECT_EQ(post(padded(kCap)), "{\"error\": \"/no/such.qel\"} 404");
  EXPECT_EQ(d.curl({}, "/api/mode"), "{\"mode\": \"dev (no auth, loopback only)\"}");
}

// A query body sent in chunks is read only up to the query's cap: a client
// that never stops sending gets its 413 once its chunks pass 1 MiB, the rest
// unread (the server once took such a body whole, up to 2 GiB, into a
// temporary file, before it answered). What it sent before the reply came
// is what the sockets between them hold besides, far below the 256 MiB the
// client gives up at. A route that takes no body answers without reading
// one.
TEST(DesktopProgram, ChunkedBodiesAreReadOnlyUpToTheirRoutesCap) {
  constexpr long kSentBound = 64 << 20;
  ScratchDir tmp, out;
  Desktop d({"--no-browser", "--outdir", out.path()}, tmp.path());
  ASSERT_GT(d.port(), 0) << d.line();
  const struct {
    std::string target;
    std::string status_line;
    std::string body;
  } cases[] = {
      {"/api/query", "HTTP/1.1 413 Payload Too Large", "{\"error\": \"too large\"}"},
      {"/api/nowhere", "HTTP/1.1 404 Not Found", "{\"error\": \"not found\"}"},
  };
  for (const auto& c : cases) {
    const std::string run =
        run_program({"/usr/bin/python3", kEndlessChunkedBody, std::to_string(d.port()), c.target}).out;
    const std::string outcome = run.substr(0, run.find('\n'));
    const std::string reply = run.substr(outcome.size() + 1);
    ASSERT_EQ(outcome.rfind("replied after ", 0), 0u) << c.target << ": " << outcome;
    EXPECT_LT(std::atol(outcome.c_str() + 14), kSentBound) << c.target << ": " << outcome;
    EXPECT_EQ(reply.rfind(c.status_line + "\r\n", 0), 0u) << c.target << ": " << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(reply.ends_with(c.body)) << c.target << ": " << reply;
  }
  EXPECT_EQ(tmp.entry_count(), 0u);
  EXPECT_EQ(d.curl({}, "/api/mode"), "{\"mode\": \"dev (no auth, loopback only)\"}");
}

// A remote read that can have no descriptor for its connection fails for
// the server's own reason, 503, never the 400 of a remote server that cannot
// be reached ("URLError: … Couldn't connect to server"). The server is left
// two descriptors beyond those it holds, and 40 reads come at once: each is
// answered, read (200) when it found a descriptor, else 503.
TEST(DesktopProgram, NoDescriptorForAConnectionOutIsTheServersFailure) {
  ScratchDir tmp, out, root;
  wide_container(root);
  testing_support::LoopbackHttpServer remote(root.path());
  Desktop d({"--no-browser", "--outdir", out.path()}, tmp.path());
  ASSERT_GT(d.port(), 0) << d.line();
  ASSERT_TRUE(testing_support::leave_descriptors(d.pid(), 2));
  LineReportingChild reads({"/usr/bin/python3", kWaitingClients, std::to_string(d.port()), "40",
                            "/api/schema?url=" + remote.url("/wide.qel")},
                           {{}, true});
  ASSERT_EQ(reads.first_line(), "sent 40");
  std::map<std::string, int> statuses = reported_statuses(reads);
  EXPECT_EQ(statuses["answered"], 40);
  EXPECT_GE(statuses["503"], 1);
  EXPECT_EQ(statuses["503"] + statuses["200"], 40);
}

// Whose path failed decides whose failure it is, not the errno alone. A
// temporary folder that is missing or is a file is the server's failure,
// 503 naming the folder, with Retry-After: 10 as the other servers' own
// failures (it was 400, as if the request were wrong), for
// every request that needs room there, while those that need none are
// answered. An I/O error reading a path the client chose (/proc/self/mem)
// is the client's, 400 (it was 503); and a file whose size reads 0 and
// whose reading never ends (/proc/self/pagemap) is refused at once, 400,
// where the server read it without bound (the server is given an
// address-space limit here, so that a server that would still read it
// fails this test by running out of it rather than growing for good).
TEST(DesktopProgram, WhosePathFailedDecidesTheStatus) {
  ScratchDir scratch, tmp, out, src;
  const std::string container = wide_container(src);
  const std::string table = src.write("s.csv", "id,name\n1,a\n2,b\n");
  const std::string missing = scratch.file("gone");
  const std::string a_file = scratch.write("a file", "x");
  for (const std::string& tmpdir : {missing, a_file}) {
    Desktop d({"--no-browser", "--outdir", out.path()}, tmpdir);
    ASSERT_GT(d.port(), 0) << d.line();
    for (const std::string route : {"/api/compress", "/api/page"}) {
      const std::string reply = d.curl({"-i", "--data-binary", "@" + table, "-H", "X-Filename: s.csv"}, route);
      EXPECT_EQ(reply.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << route << ": " << reply;
      EXPECT_NE(reply.find("\r\nRetry-After: 10\r\n"), std::string::npos) << route << ": " << reply;
      EXPECT_NE(reply.find(in_json_string(tmpdir)), std::string::npos) << route << ": " << reply;
    }
    const std::string wide = d.curl({"-i", "--data-binary", wide_query(container, 100000)}, "/api/query");
    EXPECT_EQ(wide.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << wide.substr(0, 300);
    EXPECT_NE(wide.find("\r\nRetry-After: 10\r\n"), std::string::npos) << wide.substr(0, 300);
    EXPECT_NE(wide.find(in_json_string(tmpdir)), std::string::npos) << wide.substr(0, 300);
    const std::string few = d.curl({"-w", " %{http_code}", "--data-binary", wide_query(container, 3)}, "/api/query");
    EXPECT_TRUE(few.ends_with("} 200")) << few.substr(0, 200);
  }
  Desktop d({"--no-browser", "--outdir", out.path()}, tmp.path());
  ASSERT_GT(d.port(), 0) << d.line();
  const auto address_space = testing_support::process_status_kib(d.pid(), "VmSize");
  ASSERT_TRUE(address_space);
  const rlimit limit{static_cast<rlim_t>(*address_space + (2L << 20)) << 10,
                     static_cast<rlim_t>(*address_space + (2L << 20)) << 10};
  ASSERT_EQ(::prlimit(d.pid(), RLIMIT_AS, &limit, nullptr), 0);
  EXPECT_EQ(d.curl({"-w", " %{http_code}"}, "/api/schema?path=/proc/self/mem"),
            "{\"error\": \"OSError: [Errno 5] Input/output error: '/proc/self/mem'\"} 400");
  const std::string endless =
      "{\"error\": \"ValueError: '/proc/self/pagemap' holds more than the 0 bytes its size says (a special file, or "
      "one still being written): no container is read from it\"} 400";
  EXPECT_EQ(d.curl({"-w", " %{http_code}"}, "/api/schema?path=/proc/self/pagemap"), endless);
  EXPECT_EQ(d.curl({"-w", " %{http_code}", "--data-binary", "{\"path\": \"/proc/self/pagemap\"}"}, "/api/query"),
            endless);
  EXPECT_EQ(d.curl({"-w", " %{http_code}"}, "/api/schema?path=/dev/zero"), "{\"error\": \"/dev/zero\"} 404");
  EXPECT_EQ(d.curl({}, "/api/mode"), "{\"mode\": \"dev (no auth, loopback only)\"}");
}

// A temporary folder or an output folder with no room left is the server's
// failure, never the request's: 503 with the reason, where it was 400 (or,
// when the room ran out while the upload's codec was tried, a 200 for a
// codec chosen by that failure). What needs no room is still answered.
TEST(DesktopProgram, NoRoomLeftIsTheServersFailure) {
  testing_support::MountedTmpfs full(64 << 10), spare(300 << 10), filled(64 << 10);
  if (!full.mounted()) GTEST_SKIP() << full.why_not();
  ASSERT_TRUE(spare.mounted() && filled.mounted());
  {
    // The output folder full to the last byte.
    std::ofstream filler(filled.path() + "/filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
  }
  ScratchDir tmp, out, src;
  const std::string container = wide_container(src);
  std::string csv = "id,name\n";
  while (csv.size() < (100 << 10)) csv += std::to_string(csv.size()) + ",n\n";
  const std::string table = src.write("s.csv", csv);
  // NDJSON, whose codec is chosen by trials on a copy of its start: 200 KiB
  // stage in 300 KiB, but not twice.
  std::string ndjson;
  for (int i = 0; ndjson.size() < (200 << 10); ++i) ndjson += "{\"i\": " + std::to_string(i) + ", \"v\": \"x\"}\n";
  const std::string lines = src.write("s.ndjson", ndjson);
  const std::string no_room = "{\"error\": \"OSError: [Errno 28] No space left on device";
  {
    Desktop d({"--no-browser", "--outdir", out.path()}, full.path());
    ASSERT_GT(d.port(), 0) << d.line();
    EXPECT_EQ(d.curl({"-w", " %{http_code}", "--data-binary", wide_query(container, 100000)}, "/api/query"),
              "{\"error\": \"OSError: [Errno 28] No space left on device\"} 503");
    const std::string few = d.curl({"-w", " %{http_code}", "--data-binary", wide_query(container, 3)}, "/api/query");
    EXPECT_TRUE(few.ends_with("} 200")) << few.substr(0, 200);
    const std::string staged =
        d.curl({"-w", " %{http_code}", "--data-binary", "@" + table, "-H", "X-Filename: s.csv"}, "/api/compress");
    EXPECT_EQ(staged.rfind(no_room, 0), 0u) << staged;
    EXPECT_TRUE(staged.ends_with(" 503")) << staged;
  }
  {
    Desktop d({"--no-browser", "--outdir", out.path()}, spare.path());
    ASSERT_GT(d.port(), 0) << d.line();
    const std::string tried =
        d.curl({"-w", " %{http_code}", "--data-binary", "@" + lines, "-H", "X-Filename: s.ndjson"}, "/api/compress");
    EXPECT_EQ(tried.rfind(no_room, 0), 0u) << tried;
    EXPECT_TRUE(tried.ends_with(" 503")) << tried;
  }
  Desktop d({"--no-browser", "--outdir", filled.path()}, tmp.path());
  ASSERT_GT(d.port(), 0) << d.line();
  const std::string written =
      d.curl({"-w", " %{http_code}", "--data-binary", "@" + table, "-H", "X-Filename: s.csv"}, "/api/compress");
  EXPECT_EQ(written.rfind(no_room, 0), 0u) << written;
  EXPECT_TRUE(written.ends_with(" 503")) << written;
  // The page builder says it in its own words; the errno it comes from
  // decides (it was 400).
  const std::string page =
      d.curl({"-w", " %{http_code}", "--data-binary", "@" + table, "-H", "X-Filename: s.csv"}, "/api/page");
  EXPECT_EQ(page.rfind("{\"error\": \"RuntimeError: cannot write the page ", 0), 0u) << page;
  EXPECT_NE(page.find("[Errno 28] No space left on device"), std::string::npos) << page;
  EXPECT_TRUE(page.ends_with(" 503")) << page;
  EXPECT_EQ(d.curl({}, "/api/mode"), "{\"mode\": \"dev (no auth, loopback only)\"}");
}

// The final reply of curl -i: an interim "100 Continue" left out.
testing_support::HttpReply final_reply(const std::string& raw) {
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  return testing_support::split_http_reply(raw.rfind(interim, 0) == 0 ? raw.substr(interim.size()) : raw);
}

// A POST of `body` to `route` of `d` (named s.csv), sent with a length or
// in chunks (curl reads it from standard input); the whole answer.
std::string upload(const Desktop& d, const std::string& route, const std::string& body, bool chunked) {
  std::vector<std::string> argv{"/usr/bin/curl", "-sS", "-i", "--max-time", generous_wait_seconds()};
  argv.insert(argv.end(), {"-H", "X-Filename: s.csv"});
  if (chunked) argv.insert(argv.end(), {"-T", "-", "-X", "POST"});
  else argv.insert(argv.end(), {"--data-binary", "@-"});
  argv.push_back(d.url(route));
  return run_program(argv, "", body).out;
}

// An upload past what the server keeps of a body in memory (2 MiB), sent
// with a length or in chunks, to a server whose temporary folder is
// missing, read-only or full: the server's own failure, 503 with
// Retry-After: 10 and the JSON error naming the folder, as for a small
// upload (it was the server layer's bare HTML page, once the body had been
// sent to a folder that could not keep it). A folder with room for the
// check made before the body but not for the body, which fills as the body
// arrives, is met by the server layer while it keeps the body: the same
// 503 in the same JSON, the failure of the spool file that has no name
// (it was the layer's HTML page).
TEST(DesktopProgram, AnUploadTheTemporaryFolderCannotTakeIsAnsweredInJson) {
  ScratchDir scratch, out;
  std::string csv = "id,name\n";
  while (csv.size() < (2 << 20)) csv += std::to_string(csv.size()) + ",n\n";
  struct Folder {
    const char* what;
    std::string path;
    std::string error;
  };
  const auto naming = [](const std::string& reason, const std::string& path) {
    return "OSError: " + reason + ": '" + in_json_string(path) + "'";
  };
  std::vector<Folder> folders{
      {"missing", scratch.file("gone"), naming("[Errno 2] No such file or directory", scratch.file("gone"))}};
  testing_support::MountedTmpfs read_only(64 << 10), full(64 << 10), filling(256 << 10);
  if (read_only.mounted() && full.mounted() && filling.mounted()) {
    ASSERT_EQ(
        ::mount(nullptr, read_only.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr), 0)
        << std::strerror(errno);
    std::ofstream filler(full.path() + "/filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
    folders.push_back({"read-only", read_only.path(), naming("[Errno 30] Read-only file system", read_only.path())});
    folders.push_back({"full", full.path(), naming("[Errno 28] No space left on device", full.path())});
    folders.push_back({"filling", filling.path(), "OSError: [Errno 28] No space left on device"});
  }
  for (const Folder& folder : folders) {
    SCOPED_TRACE(folder.what);
    Desktop d({"--no-browser", "--outdir", out.path()}, folder.path);
    ASSERT_GT(d.port(), 0) << d.line();
    for (const std::string route : {"/api/compress", "/api/page"})
      for (const bool chunked : {false, true}) {
        SCOPED_TRACE(route + (chunked ? " in chunks" : " with a length"));
        const std::string raw = upload(d, route, csv, chunked);
        const testing_support::HttpReply reply = final_reply(raw);
        EXPECT_EQ(testing_support::status_line(reply.head), "HTTP/1.1 503 Service Unavailable") << raw.substr(0, 400);
        EXPECT_NE(reply.head.find("\r\nRetry-After: 10\r\n"), std::string::npos) << reply.head;
        EXPECT_NE(reply.head.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << reply.head;
        EXPECT_EQ(reply.body, "{\"error\": \"" + folder.error + "\"}");
      }
    EXPECT_EQ(d.curl({}, "/api/mode"), "{\"mode\": \"dev (no auth, loopback only)\"}");
  }
  EXPECT_EQ(out.entry_count(), 0u);
  if (folders.size() == 1)
    GTEST_SKIP() << "only a missing folder was tried: " << read_only.why_not() << full.why_not() << filling.why_not();
}

// Memory the server cannot have is its own failure, whatever it was wanted
// for: coding an upload (xz at preset 9 takes about 674 MiB) or decoding a
// container for its page. Under room from far too little to plenty beyond
// what the server maps, every answer is a 200, or a 503 with Retry-After: 10
// and the JSON error, never a 4xx that blames the upload (they were 400
// "LZMAError: Memory allocation failed" and 402 "'s.csv' is a damaged
// container (MemoryError: …)"). A compress and a page are served first, so
// that the request thread and the page module are had before the room is
// cut; the uploads are small, so that the server keeps their bodies in any
// room tried.
TEST(DesktopProgram, MemoryItCannotHaveIsTheServersFailure) {
  ScratchDir tmp, out, src;
  std::string csv = "id,name,score\n";
  for (int i = 0; i < 200; ++i)
    csv += std::to_string(i) + ",n" + std::to_string(i % 7) + "," + std::to_string(i * 3) + "\n";
  const std::string table = src.write("t.csv", csv);
  const auto made = run_qel({"compress", "qcolumnar", table, src.file("t.qel"), "--keep-queryable"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string container = slurp_file(src.file("t.qel"));
  Desktop d({"--no-browser", "--outdir", out.path()}, tmp.path());
  ASSERT_GT(d.port(), 0) << d.line();
  const struct {
    const char* route;
    const std::string& body;
  } uploads[] = {{"/api/compress", csv}, {"/api/page", container}};
  for (const auto& u : uploads) {
    const std::string first = upload(d, u.route, u.body, false);
    ASSERT_EQ(testing_support::status_line(first), "HTTP/1.1 200 OK") << u.route << ": " << first;
  }
  rlimit before{};
  ASSERT_EQ(::prlimit(d.pid(), RLIMIT_AS, nullptr, &before), 0) << std::strerror(errno);
  std::map<std::string, std::map<std::string, int>> seen;  // route -> status line -> count
  for (const rlim_t mib : {8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096}) {
    SCOPED_TRACE(std::to_string(mib) + " MiB beyond what it maps");
    const auto mapped = testing_support::process_status_kib(d.pid(), "VmSize");
    ASSERT_TRUE(mapped);
    const rlimit room{(static_cast<rlim_t>(*mapped) << 10) + (mib << 20), before.rlim_max};
    ASSERT_EQ(::prlimit(d.pid(), RLIMIT_AS, &room, nullptr), 0) << std::strerror(errno);
    for (const auto& u : uploads) {
      SCOPED_TRACE(u.route);
      const testing_support::HttpReply reply = final_reply(upload(d, u.route, u.body, false));
      const std::string status = testing_support::status_line(reply.head);
      ++seen[u.route][status];
      if (status == "HTTP/1.1 200 OK") continue;
      EXPECT_EQ(status, "HTTP/1.1 503 Service Unavailable") << reply.head << reply.body;
      EXPECT_NE(reply.head.find("\r\nRetry-After: 10\r\n"), std::string::npos) << reply.head;
      EXPECT_NE(reply.head.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << reply.head;
      EXPECT_EQ(reply.body.rfind("{\"error\": \"", 0), 0u) << reply.body;
    }
  }
  ASSERT_EQ(::prlimit(d.pid(), RLIMIT_AS, &before, nullptr), 0) << std::strerror(errno);
  for (const auto& u : uploads) {
    EXPECT_GT(seen[u.route]["HTTP/1.1 200 OK"], 0) << u.route << ": no room was enough";
    EXPECT_GT(seen[u.route]["HTTP/1.1 503 Service Unavailable"], 0) << u.route << ": no room was too little";
  }
  EXPECT_EQ(d.curl({}, "/api/mode"), "{\"mode\": \"dev (no auth, loopback only)\"}");
}

// A table's container (200,000 rows of 20 numbers, 8 MB as text) asked
// for under an address-space limit 300 MiB above what the server maps at
// start (its decoders on two threads): once, by 12 clients at once, then
// again: every schema and query after the burst is answered, however the
// burst itself was. Each was answered 503 for good after the burst (after
// the first request, under a tighter limit): every thread that had
// allocated kept a heap of its own, 64 MiB of address space apiece for the
// life of the process, and those heaps, holding next to nothing, had spent
// the room.
TEST(DesktopProgram, WhatABurstLeavesIsRoomForTheRequestsAfterIt) {
  ScratchDir tmp, out, src;
  const std::string container = src.file("t.qel");
  ASSERT_EQ(run_qel({"compress", "qcolumnar", src.write("t.csv", testing_support::number_table_csv(200000, 20)),
                     container, "--keep-queryable"})
                .status,
            0);
  Desktop d({"--no-browser", "--outdir", out.path()}, tmp.path(), "", {{"QEL_THREADS", "2"}});
  ASSERT_GT(d.port(), 0) << d.line();
  ASSERT_TRUE(testing_support::leave_address_space(d.pid(), rlim_t{300} << 20)) << std::strerror(errno);
  const auto schema = [&] {
    return d.curl({"-G", "--data-urlencode", "path=" + container, "-w", " %{http_code}"}, "/api/schema");
  };
  const std::string query =
      nlohmann::ordered_json{{"path", container}, {"where", {{"c0", {1, 5}}}}, {"limit", 2}}.dump();
  const std::string first = schema();
  EXPECT_TRUE(first.ends_with(" 200")) << first;
  std::vector<std::thread> burst;
  for (int k = 0; k < 12; ++k) burst.emplace_back([&] { schema(); });
  for (std::thread& client : burst) client.join();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string again = schema();
    EXPECT_TRUE(again.ends_with(" 200")) << again;
    EXPECT_EQ(again.rfind("{\"schema\": {\"kind\": \"qcolumnar\", \"rows\": 200001, ", 0), 0u) << again;
    const std::string rows = d.curl({"-w", " %{http_code}", "--data-binary", query}, "/api/query");
    EXPECT_TRUE(rows.ends_with(" 200")) << rows;
    EXPECT_EQ(rows.rfind("{\"rows\": [[\"5\", \"0\", ", 0), 0u) << rows;
  }
}

// Remote reads wait for their server outside the places of the running
// requests: with more of them waiting on a server that never answers than
// the server lets wait (1,024), /api/mode is answered at once, and one more
// remote read is refused, 503 with Retry-After, instead of holding a place.
// Before, 64 of them held every place for their 60 s.
TEST(DesktopProgram, RemoteReadsWaitOutsideTheRequestPlaces) {
  constexpr int kWaiting = 1100;
  ScratchDir tmp, out, root;
  testing_support::LoopbackHttpServer silent(root.path());
  Desktop d({"--no-browser", "--outdir", out.path()}, tmp.path());
  ASSERT_GT(d.port(), 0) << d.line();
  const std::string target = "/api/schema?url=" + silent.url("/silent");
  LineReportingChild waiting(
      {"/usr/bin/python3", kWaitingClients, std::to_string(d.port()), std::to_string(kWaiting), target}, {{}, true});
  ASSERT_EQ(waiting.first_line(), "sent " + std::to_string(kWaiting));
  EXPECT_EQ(d.curl({}, "/api/mode"), "{\"mode\": \"dev (no auth, loopback only)\"}");
  // The waiting requests reach their wait one by one: asked until one more
  // finds no room to wait (each asking that finds room waits as they do).
  std::string refused;
  const auto give_up = std::chrono::steady_clock::now() + testing_support::kGenerousWait;
  while (refused.rfind("HTTP/1.1 503 ", 0) != 0 && std::chrono::steady_clock::now() < give_up)
    refused = run_program({"/usr/bin/curl", "-sS", "-i", "--max-time", "5", d.url(target)}).out;
  EXPECT_EQ(refused.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << refused;
  EXPECT_NE(refused.find("\r\nRetry-After: 5\r\n"), std::string::npos) << refused;
  EXPECT_TRUE(refused.ends_with("{\"error\": \"too many requests are waiting for remote servers; try again in 5 s\"}"))
      << refused;
  EXPECT_EQ(d.curl({}, "/api/mode"), "{\"mode\": \"dev (no auth, loopback only)\"}");
  EXPECT_EQ(waiting.signal_and_wait(SIGTERM), 0);
}

// A server that cannot have the threads it needs says so before it serves,
// and one that has no more than it needs answers every request: run as a
// user of its own under limits of processes and threads from 1 up. Below
// the least it starts with, it ends with status 1 and one line before its
// start-up line (it printed the line, then ended, aborted or never
// answered). At the least, with its one request thread held by a remote
// read that never ends, a request for which no thread can be started is
// answered 503 with Retry-After in the desktop's JSON (it was never
// answered, then answered with the server layer's HTML page), and served
// once the read is over.
TEST(DesktopProgram, TooFewThreadsIsSaidBeforeServingAndAnswered503) {
  const testing_support::AnotherUser user;
  ScratchDir tmp, out, root;
  if (const std::string why = user.why_not({tmp.path(), out.path()}); !why.empty()) GTEST_SKIP() << why;
  user.give(tmp.path());
  user.give(out.path());
  std::optional<testing_support::LoopbackHttpServer> silent(std::in_place, root.path());
  ASSERT_TRUE(silent->running());
  for (rlim_t threads = 1;; ++threads) {
    ASSERT_LE(threads, 64u) << "never started";
    SCOPED_TRACE("at most " + std::to_string(threads) + " processes and threads");
    Desktop d({"--no-browser", "--outdir", out.path()}, tmp.path(), "", {}, user.become(threads));
    if (d.port() == 0) {
      EXPECT_EQ(d.line(), "");
      EXPECT_EQ(d.stop(), 1);
      const std::string err = d.standard_error();
      EXPECT_EQ(err.rfind(kNoThreadLine, 0), 0u) << err;
      EXPECT_EQ(count_of(err, "\n"), 1) << err;
      continue;
    }
    EXPECT_EQ(d.curl({}, "/api/mode"), "{\"mode\": \"dev (no auth, loopback only)\"}");
    const int held = testing_support::send_on_new_connection(
        d.port(), "GET /api/schema?url=" + silent->url("/silent") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_GE(held, 0) << std::strerror(errno);
    // Asked until the remote read holds the thread (a request may take it
    // first, and be served).
    std::string refused;
    const auto give_up = std::chrono::steady_clock::now() + testing_support::kGenerousWait;
    while (refused.rfind("HTTP/1.1 503 ", 0) != 0 && std::chrono::steady_clock::now() < give_up)
      refused = d.curl({"-i"}, "/api/mode");
    EXPECT_EQ(refused.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << refused;
    EXPECT_NE(refused.find("\r\nRetry-After: 10\r\n"), std::string::npos) << refused;
    EXPECT_NE(refused.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << refused;
    EXPECT_TRUE(refused.ends_with("\r\n\r\n{\"error\": \"OSError: [Errno 11] Resource temporarily unavailable\"}"))
        << refused;
    silent.reset();  // the remote read fails, and its thread is free again
    std::string served;
    while (served.rfind("HTTP/1.1 200 ", 0) != 0 && std::chrono::steady_clock::now() < give_up)
      served = d.curl({"-i"}, "/api/mode");
    EXPECT_EQ(served.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << served;
    ::close(held);
    break;
  }
}

TEST(DesktopProgram, ConcurrentUploadsOfOneNameNeverInterleave) {
  ScratchDir tmp, out, src;
  Desktop d({"--no-browser", "--outdir", out.path()}, tmp.path());
  std::vector<std::string> inputs;
  for (char c : {'a', 'b', 'c', 'd'}) {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += std::string(1, c) + " event " + std::to_string(i * (c - 'a' + 1)) + "\n";
    inputs.push_back(text);
    src.write(std::string(1, c) + ".log", text);
  }
  std::vector<std::thread> threads;
  for (char c : {'a', 'b', 'c', 'd'})
    threads.emplace_back([&, c] {
      d.curl({"--data-binary", "@" + src.file(std::string(1, c) + ".log"), "-H", "X-Filename: same.log"},
             "/api/compress");
    });
  for (auto& t : threads) t.join();
  const auto back = run_qel({"decompress", out.path() + "/same.log.qel", src.file("back.log")});
  ASSERT_EQ(back.status, 0) << back.err;
  const std::string restored = slurp_file(src.file("back.log"));
  EXPECT_NE(std::find(inputs.begin(), inputs.end(), restored), inputs.end());
  EXPECT_EQ(out.entry_count(), 1u);
  EXPECT_EQ(tmp.entry_count(), 0u);
}

// The browser opens at start, a moment after the server is up; with
// --no-browser it never does. "Never" is judged by a program started with
// the option before one started without it: once the second has opened its
// browser, the first has had at least as long to open one, however slow the
// machine.
TEST(DesktopProgram, OpensTheBrowserAtStartUnlessAskedNot) {
  ScratchDir tmp, out, bin;
  const std::string seen = bin.file("seen.txt");
  // Each opening adds the URL it was given, one line each, to seen.txt
  // beside the script (found through $0: the path is never shell text).
  bin.write("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"${0%/*}/seen.txt\"\n");
  std::filesystem::permissions(bin.file("xdg-open"), std::filesystem::perms::owner_all);
  Desktop quiet({"--no-browser", "--outdir", out.path()}, tmp.path(), bin.path());
  EXPECT_FALSE(quiet.curl({}, "/api/mode").empty());
  Desktop opening({"--outdir", out.path()}, tmp.path(), bin.path());
  const std::string opened = opening.url("") + "\n";
  for (int i = 0; i < 3000 && slurp_file(seen).find(opened) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(slurp_file(seen), opened);
}

}  // namespace
}  // namespace qel::desktop
