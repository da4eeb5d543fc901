// Drives every read-side entry point of the queryable codecs with one
// untrusted input: meta and index parsing, block decompression, queries with
// and without a block reader, and decode. Shared by the fuzz target and the
// hostile-input tests. Errors of qel's own kinds are the expected outcome;
// anything else (a crash, a sanitizer report, a foreign exception) is a bug.
//
// Input layout: up to six parts ("meta", "index", "blocks", "bloom",
// "fields", "layouts"), each a 2-byte little-endian length and its bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "core/stream_map.h"
#include "codecs/qcolumnar/queryable_columnar.h"
#include "codecs/qjson/queryable_json.h"

namespace qel::fuzzing {

inline StreamMap streams_of(std::string_view data) {
  static const char* names[] = {"meta", "index", "blocks", "bloom", "fields", "layouts"};
  StreamMap streams;
  std::size_t pos = 0;
  for (const char* name : names) {
    if (data.size() - pos < 2) break;
    std::size_t len = static_cast<unsigned char>(data[pos]) | (static_cast<unsigned char>(data[pos + 1]) << 8);
    pos += 2;
    if (len > data.size() - pos) len = data.size() - pos;
    streams.set(name, std::string(data.substr(pos, len)));
    pos += len;
  }
  return streams;
}

inline std::string input_of(const StreamMap& streams) {
  std::string out;
  for (const char* name : {"meta", "index", "blocks", "bloom", "fields", "layouts"}) {
    const std::string& s = streams.get_or_empty(name);
    std::size_t len = s.size() > 65535 ? 65535 : s.size();
    out += static_cast<char>(len & 0xFF);
    out += static_cast<char>(len >> 8);
    out.append(s, 0, len);
  }
  return out;
}

template <typename Fn>
void expect_clean(Fn&& fn) {
  try {
    fn();
  } catch (const qel::Error&) {
  }
}

inline void exercise(std::string_view data) {
  StreamMap streams = streams_of(data);
  const std::string& blocks = streams.get_or_empty("blocks");
  expect_clean([&] { _block_decompress(blocks); });
  QueryableColumnar qc;
  QueryableJSON qj;
  expect_clean([&] {
    QueryMeta m = parse_meta(streams.get_or_empty("meta"));
    parse_index(streams.get_or_empty("index"), m);
  });
  using J = QueryValue;
  const Where where = {{J(0), J::array({1, 50})}, {J(-1), J::array({"=", "b"})}};
  ReadBlock rb = [&](std::uint64_t off, std::uint64_t clen) -> std::string {
    if (off > blocks.size() || clen > blocks.size() - off) throw QELError("out of range");
    return blocks.substr(off, clen);
  };
  expect_clean([&] { qc.query(streams); });
  expect_clean([&] { qc.query(streams, where, std::vector<J>{J(0), J("1")}, rb); });
  // A name key: names come from the blocks or from the tail.
  expect_clean([&] { qc.query(streams, {{J("b"), J::array({"=", "x"})}}, std::nullopt, rb); });
  expect_clean([&] { qj.query(streams, where); });
  expect_clean([&] { qj.field_names(streams); });
  expect_clean([&] { qc.decode(streams); });
  expect_clean([&] { qj.decode(streams); });
}

}  // namespace qel::fuzzing
