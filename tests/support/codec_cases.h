// Test support for codecs: a table of tricky inputs, random line sets, and
// round-trip checks (whole file through encode, and encode_lines chunk by
// chunk) that decode with a fresh object, as the pipeline does. Also the one
// contract for damaged streams: they decode, or raise an error of a kind that
// `qel decompress` reports as an invalid container, nothing else.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/file_io.h"
#include "core/codec.h"
#include "core/text_lines.h"

namespace qel::testing {

using CodecFactory = std::function<CodecPtr()>;
using NamedInput = std::pair<std::string, std::string>;

// Inputs every codec must reproduce byte for byte.
inline std::vector<NamedInput> tricky_inputs() {
  std::string long_line(300000, 'x');
  for (std::size_t i = 0; i < long_line.size(); i += 7) long_line[i] = static_cast<char>('0' + i % 10);
  std::string all_bytes;
  for (int b = 0; b < 256; ++b) all_bytes += static_cast<char>(b);
  return {
      {"empty", ""},
      {"one newline", "\n"},
      {"blank lines", "\n\n\n"},
      {"no final newline", "a,b\n1,2"},
      {"crlf", "h1,h2\r\n1,2\r\n3,4\r\n"},
      {"invalid utf8", "caf\xc3\n\xff\xfe,\x80\n\xed\xa0\x80\n"},
      {"nul bytes", std::string("a\0b,c\n\0\0\n1,\0\n", 13)},
      {"marker bytes", "\x01\x02\x03 1 2\n<a k=\"\x01\"/>\n\x02,\x03\n"},
      {"ragged rows", "a,b,c\n1\n1,2,3,4,5\n\n,,\n1,2\n"},
      {"quotes", "a,\"b,c\",d\n\"x\"\"y\",2\n\"open,1\n\"\",\"\"\n\"q\"z,1\n"},
      {"numbers", "007 0 00 -0 -5 +3 1.50 123456789012345678 1234567890123456789012345\n"
                  "99999999999999999999 18446744073709551616 -9223372036854775808\n"},
      {"int column edge", "n\n0\n-1\n999999999999999999\n-999999999999999999\n0\n"},
      {"syslog", "Dec 10 06:55:46 LabSZ sshd[24200]: Invalid user webmaster from 173.234.31.186\n"
                 "Dec 10 06:55:48 LabSZ sshd[24200]: Failed password for invalid user webmaster from "
                 "173.234.31.186 port 38926 ssh2\n"
                 "Dec 10 09:59:59 LabSZ sshd[24201]: Accepted password for fztu from 119.137.62.142 port 49116 ssh2\n"
                 "Dec 10 10:00:00 LabSZ sshd[24201]: pam_unix(sshd:session): session opened for user fztu\n"},
      {"iso log", "2024-01-02T03:04:05.123Z INFO start 5 tasks\n2024-01-02T03:04:06.001Z WARN slow 12ms\n"
                  "[2024-01-02 03:04:07] 0042 done\n"},
      {"osm", "<?xml version='1.0' encoding='UTF-8'?>\n<osm version=\"0.6\">\n"
              " <node id=\"1\" lat=\"51.5\" lon=\"-0.12\" version=\"2\" user=\"a b\"/>\n"
              " <node id=\"3\" lat=\"51.6\" lon=\"-0.13\" version=\"02\">\n  <tag k=\"name\" v=\"x=\"/>\n </node>\n"
              " <way id=\"9\"><nd ref=\"1\"/><nd ref=\"3\"/></way>\n <bad a=\"unclosed\n a=\"\" b=\"-0\"\n</osm>"},
      {"every byte", all_bytes},
      {"long line", long_line + "\n" + long_line},
  };
}

// Random lines over an alphabet rich in the bytes the codecs treat specially.
inline std::string random_lines_text(std::mt19937& rng) {
  static const std::string alphabet =
      std::string("0123456789,,;\t|\"\"==<>/ :-.TZ[]abcxyz\r\x01\x02\x03\xff\xe9", 42) + std::string(1, '\0');
  std::uniform_int_distribution<int> nlines(0, 12), len(0, 40), pick(0, static_cast<int>(alphabet.size()) - 1),
      coin(0, 1);
  std::string text;
  int n = nlines(rng);
  for (int i = 0; i < n; ++i) {
    int l = len(rng);
    for (int k = 0; k < l; ++k) text += alphabet[static_cast<std::size_t>(pick(rng))];
    if (i + 1 < n || coin(rng)) text += '\n';
  }
  return text;
}

// encode(path[, max_lines]) gives back the expected bytes, and a fresh
// object decodes the streams to exactly those bytes.
inline void expect_file_roundtrip(const CodecFactory& make, const std::string& name, const std::string& bytes,
                                  std::optional<std::int64_t> max_lines = std::nullopt,
                                  std::optional<std::string> expected = std::nullopt) {
  TempFile input(".in");
  {
    FileWriter w = input.writer();
    w.write(bytes);
    w.close();
  }
  EncodeResult encoded = make()->encode(input.path(), max_lines);
  EXPECT_EQ(encoded.original, expected.value_or(bytes)) << name;
  EXPECT_TRUE(encoded.stats.is_object()) << name;
  EXPECT_EQ(make()->decode(encoded.streams), encoded.original) << name;
}

// `text` cut into chunks of `chunk_lines` lines each (the last may hold
// fewer), newlines kept, as the streaming compressor cuts its input.
inline std::vector<std::string> line_chunks(const std::string& text, std::size_t chunk_lines) {
  std::vector<std::string> chunks;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = pos;
    for (std::size_t k = 0; k < chunk_lines && end < text.size(); ++k) {
      std::size_t nl = text.find('\n', end);
      end = nl == std::string::npos ? text.size() : nl + 1;
    }
    chunks.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return chunks;
}

// The text cut into chunks of `chunk_lines` lines, all encoded by one object
// (as the streaming compressor does). Each chunk must decode to its own bytes
// with a fresh object (chunks stand alone) and with one object kept across
// the chunks (as the stream decompressor does).
inline void expect_lines_roundtrip(const CodecFactory& make, const std::string& name, const std::string& bytes,
                                   std::size_t chunk_lines) {
  CodecPtr encoder = make(), kept_decoder = make();
  std::size_t at = 0;
  for (const std::string& chunk : line_chunks(bytes, chunk_lines)) {
    TextLines lines = split_text_lines(chunk);
    LinesResult encoded = encoder->encode_lines(lines.lines, lines.trailing_nl);
    ASSERT_EQ(make()->decode(encoded.streams), chunk) << name << " chunk at " << at;
    ASSERT_EQ(kept_decoder->decode(encoded.streams), chunk) << name << " chunk at " << at << " (decoder kept)";
    at += chunk.size();
  }
}

// How decoding damaged streams may end, by the contract of `qel decompress`:
// decoded bytes, or an error of a kind it reports as an invalid container
// (is_invalid_container_error). Anything else is a fault of the decoder.
enum class DamagedOutcome { decoded, refused, fault };

inline DamagedOutcome damaged_outcome(const std::function<void()>& decode, std::string* fault = nullptr) {
  try {
    decode();
    return DamagedOutcome::decoded;
  } catch (const Error& e) {
    if (is_invalid_container_error(e)) return DamagedOutcome::refused;
    if (fault) *fault = std::string(e.kind()) + ": " + e.what();
  } catch (const std::exception& e) {
    if (fault) *fault = std::string("std::exception: ") + e.what();
  }
  return DamagedOutcome::fault;
}

// `decode` ends in decoded bytes or an invalid-container error.
inline DamagedOutcome expect_decoded_or_refused(const std::function<void()>& decode, const std::string& what) {
  std::string fault;
  DamagedOutcome outcome = damaged_outcome(decode, &fault);
  if (outcome == DamagedOutcome::fault) ADD_FAILURE() << what << ": " << fault;
  return outcome;
}

// `decode` ends in an invalid-container error.
inline void expect_refused(const std::function<void()>& decode, const std::string& what) {
  std::string fault;
  switch (damaged_outcome(decode, &fault)) {
    case DamagedOutcome::refused: break;
    case DamagedOutcome::decoded: ADD_FAILURE() << what << ": decoded without error"; break;
    case DamagedOutcome::fault: ADD_FAILURE() << what << ": " << fault; break;
  }
}

// Every prefix truncation, byte change and removal of each stream of `streams`
// decodes to something or is refused as an invalid container; no other
// outcome is allowed. No streams at all are refused.
inline void expect_hostile_streams_refused(const CodecFactory& make, const StreamMap& streams) {
  auto attempt = [&](const StreamMap& s, const std::string& what) {
    expect_decoded_or_refused([&] { make()->decode(s); }, what);
  };
  for (const auto& [name, bytes] : streams) {
    StreamMap without;
    for (const auto& [n, b] : streams)
      if (n != name) without.set(n, b);
    attempt(without, "without " + name);
    std::size_t step = bytes.size() / 64 + 1;
    for (std::size_t cut = 0; cut < bytes.size(); cut += step) {
      StreamMap s = streams;
      s.set(name, bytes.substr(0, cut));
      attempt(s, name + " cut at " + std::to_string(cut));
    }
    for (std::size_t at = 0; at < bytes.size(); at += step) {
      for (unsigned char v : {0x00, 0x01, 0x7f, 0x80, 0xff}) {
        StreamMap s = streams;
        std::string b = bytes;
        b[at] = static_cast<char>(v);
        s.set(name, b);
        attempt(s, name + " byte " + std::to_string(at));
      }
    }
  }
  // Counts far beyond what the streams hold.
  for (const auto& [name, bytes] : streams) {
    StreamMap s = streams;
    s.set(name, bytes.substr(0, 1) + std::string("\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 9) + bytes.substr(1));
    attempt(s, name + " with a huge count");
  }
  expect_refused([&] { make()->decode(StreamMap{}); }, "no streams");
}

}  // namespace qel::testing
