// The log codec: lossless on any bytes, per file and per chunk, and the
// template split actually finds the structure of a regular log.
#include <gtest/gtest.h>

#include <functional>

#include "core/stream_blob.h"
#include "core/typed_columns.h"
#include "core/varint.h"
#include "codecs/log/log_codec.h"
#include "codecs/log/template_lines.h"
#include "tests/support/codec_cases.h"

namespace qel {
namespace {

using testing::CodecFactory;

const CodecFactory make_log = [] { return CodecPtr(std::make_unique<LogCodec>()); };

TEST(LogCodec, TrickyInputsRoundTrip) {
  for (const auto& [name, bytes] : testing::tricky_inputs()) {
    testing::expect_file_roundtrip(make_log, name, bytes);
    for (std::int64_t limit : {0, 1, 2, -1}) {
      TextLines kept = split_text_lines(bytes, limit);
      testing::expect_file_roundtrip(make_log, name + " limited", bytes, limit,
                                     join_text_lines(kept.lines, kept.trailing_nl));
    }
    for (std::size_t chunk : {1, 2, 1000}) testing::expect_lines_roundtrip(make_log, name, bytes, chunk);
  }
}

TEST(LogCodec, RandomLineSetsRoundTrip) {
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    std::string text = testing::random_lines_text(rng);
    testing::expect_file_roundtrip(make_log, "random " + std::to_string(i), text);
    testing::expect_lines_roundtrip(make_log, "random " + std::to_string(i), text, 3);
  }
}

// Columns long enough for their form to be tried (integers, a dictionary,
// text) with the one value that breaks the form, and clocks whose widths or
// order change: each through the whole file and in chunks.
TEST(LogCodec, ColumnFormsAndClocksRoundTrip) {
  struct Case {
    const char* name;
    std::function<std::string(int)> line;
  };
  const std::vector<Case> cases = {
      {"integers but one", [](int n) { return "took " + (n == 33 ? std::string("1e5") : std::to_string(n * 7 - 90)); }},
      {"leading zeros and -0", [](int n) { return "n " + std::string(n % 3 == 0 ? "007" : n % 3 == 1 ? "-0" : "0"); }},
      {"huge integers", [](int n) { return "v " + std::string(n % 2 ? "999999999999999999" : "-999999999999999999"); }},
      {"dictionary", [](int n) { return "user u" + std::to_string(n % 4) + " x" + std::string(n % 5, 'y'); }},
      {"unbalanced quotes", [](int n) { return "say \"a b c d " + std::to_string(n) + (n % 2 ? "\"" : ""); }},
      {"quoted phrases", [](int n) { return "ua \"Mozilla/5.0 (X; " + std::to_string(n % 3) + ")\" \"\" \"-\""; }},
      {"clock widths", [](int n) { return "Jun " + std::string(n % 9 ? " " : "") + std::to_string(n % 30 + 1) +
                                          " 0" + std::to_string(n % 10) + ":59:5" + std::to_string(n % 10) + " up"; }},
      {"clock backwards", [](int n) { return "[" + std::to_string(90 - n) + "/Oct/2000:13:55:36 -0700] get"; }},
      {"crlf", [](int n) { return "2024-01-02T03:04:0" + std::to_string(n % 10) + "Z x " + std::to_string(n) + "\r"; }},
  };
  for (const Case& c : cases) {
    std::string text;
    for (int n = 0; n < 80; ++n) text += c.line(n) + (n + 1 < 80 ? "\n" : "");
    testing::expect_file_roundtrip(make_log, c.name, text);
    for (std::size_t chunk : {7, 50}) testing::expect_lines_roundtrip(make_log, c.name, text, chunk);
  }
}

// A clock in the middle of the line, quoted texts and lines of shapes seen
// once: an access log keeps one template per request shape, its clock and
// its user agents out of the templates, and the odd line whole.
TEST(LogCodec, AccessLogClockAndQuotedTextsLeaveTheTemplate) {
  static const char* const agents[] = {"Mozilla/5.0 (X11; Linux x86_64) Gecko/20100101 Firefox/115.0",
                                       "curl/7.88.1", "Mozilla/5.0 (compatible; Googlebot/2.1; +http://x.y/bot)"};
  std::vector<std::string> lines;
  for (int n = 0; n < 300; ++n) {
    char buf[320];
    std::snprintf(buf, sizeof buf,
                  "10.0.%d.%d - - [14/Dec/2026:10:%02d:%02d +0000] \"GET /page/%d.html HTTP/1.1\" %d %d \"-\" \"%s\"",
                  n % 7, n % 13, n / 60, n % 60, n * 7 % 50, n % 5 ? 200 : 404, 1000 + n * 37 % 900, agents[n % 3]);
    lines.emplace_back(buf);
  }
  lines.emplace_back("a line unlike any other: 1 2 3");
  LinesResult r = LogCodec().encode_lines(lines, false);
  EXPECT_EQ(r.stats["verbatim"], 1);
  EXPECT_LE(r.stats["templates"].get<int>(), 2);
  const std::string templates = template_parts(r.streams).get_or_empty("templates");
  EXPECT_EQ(templates.find("Firefox"), std::string::npos);
  EXPECT_EQ(templates.find("10:"), std::string::npos);  // the clock's numbers are not text
  EXPECT_EQ(templates.find("2000"), std::string::npos);
  // Quotes pair up: the request's closing quote does not open a phrase of
  // the status and size, which stay values of their own.
  EXPECT_NE(templates.find("HTTP/1.1\" \x03 \x03 \"-\" \""), std::string::npos);
  EXPECT_EQ(LogCodec().decode(r.streams), join_text_lines(lines, false));
}

// Syslog lines whose messages are each of a shape of their own (a boot log's
// kernel lines) still share their header: clock, host and program (with its
// pid) stay structured and only the message is one value; a line without a
// header stays whole. With this many rare shapes the chunk is also coded
// with every line taking its header, and the smaller form is kept.
TEST(LogCodec, SyslogLinesOfRareShapesShareTheirHeader) {
  std::vector<std::string> lines;
  for (int n = 0; n < 20; ++n) lines.push_back("Jun  5 00:00:" + std::to_string(10 + n) + " host kernel: link up");
  for (int n = 0; n < 60; ++n) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "Jun  5 01:%02d:%02d host %s: part%d%s end", n / 60, n % 60,
                  n % 2 ? "kernel" : ("sshd[" + std::to_string(800 + n) + "]").c_str(), n,
                  std::string(static_cast<std::size_t>(n + 1), ';').c_str());
    lines.emplace_back(buf);
  }
  lines.emplace_back("-- a line without a header --");
  LinesResult r = LogCodec().encode_lines(lines, true);
  EXPECT_EQ(r.stats["verbatim"], 1);
  EXPECT_LE(r.stats["templates"].get<int>(), 3);  // the two headers, and "link up" unless it takes its header
  const std::string templates = template_parts(r.streams).get_or_empty("templates");
  EXPECT_NE(templates.find(" host kernel: \x03"), std::string::npos);
  EXPECT_NE(templates.find(" host sshd[\x03]: \x03"), std::string::npos);
  const std::string text = join_text_lines(lines, true);
  EXPECT_EQ(LogCodec().decode(r.streams), text);
  for (std::size_t chunk : {1, 7}) testing::expect_lines_roundtrip(make_log, "syslog headers", text, chunk);
}

TEST(LogCodec, HostileStreamsRaiseQELError) {
  LinesResult r = LogCodec().encode_lines(
      {"Dec 10 06:55:46 host app[1]: up 5", "\x01raw", "Dec 10 06:55:47 host app[1]: up 6", "x 0042"}, false);
  testing::expect_hostile_streams_refused(make_log, r.streams);
}

// The "lines" stream from its parts, as the encoder lays it out.
StreamMap lines_stream(StreamMap parts) {
  StreamMap streams;
  streams.set(TEMPLATE_LINES_STREAM, join_stream_blob(parts));
  return streams;
}

StreamMap frame_parts(std::uint64_t lines, std::string templates, std::string tids) {
  StreamMap parts;
  parts.set("meta", std::string(1, '\x03') + encode_varint(lines) + std::string(1, '\0'));
  parts.set("templates", std::move(templates));
  parts.set("tids", std::move(tids));
  return parts;
}

// A few bytes of ids may name one long template again and again, and a few
// bytes of a typed column one long cell: the output is bounded, and the
// bound is checked as lines and values are added, not at the end.
TEST(LogCodec, RepeatedTemplatesAndValuesStopAtTheOutputLimit) {
  const std::uint64_t lines = 2000;
  StreamMap bomb = lines_stream(frame_parts(lines, encode_varint(1000) + std::string(1000, 'x'), std::string(lines, '\x01')));
  // One line whose template holds 5000 slots, each the same 1000-byte cell.
  // The slots fall into 17 columns: the first 16 by their distinct contexts,
  // then the one the slots past the 16th share.
  TypedColumnsWriter columns;
  for (std::size_t column = 0; column <= 16; ++column)
    for (std::size_t i = 0; i < (column < 16 ? 1 : 4984); ++i) columns.add(column, std::string(1000, 'v'));
  StreamMap parts = frame_parts(1, encode_varint(5000) + std::string(5000, '\x03'), std::string(1, '\x01'));
  columns.finish(parts, "v");
  StreamMap values_bomb = lines_stream(parts);
  ASSERT_LT(values_bomb.get_or_empty(TEMPLATE_LINES_STREAM).size(), 30000u);  // for 5 MB of output
  struct Case {
    const StreamMap* streams;
    std::uint64_t limit;
    std::uint64_t size;  // 0: refused
  };
  for (const Case& c : {Case{&bomb, lines * 1001, lines * 1001 - 1}, Case{&bomb, lines * 1001 - 2, 0},
                        Case{&bomb, 5000, 0}, Case{&values_bomb, 5000000, 5000000},
                        Case{&values_bomb, 100000, 0}}) {
    if (c.size == 0) {
      EXPECT_THROW(decode_template_lines(*c.streams, c.limit), QELError) << c.limit;
    } else {
      EXPECT_EQ(decode_template_lines(*c.streams, c.limit).size(), c.size);
    }
  }
}

}  // namespace
}  // namespace qel
