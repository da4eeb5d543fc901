// The stream frame of the line codecs that number each line's template (log,
// ssh, osm): the line structure, the verbatim lines and the output bound live
// here; what a template means and the codec's own value streams stay with
// the codec.
//   meta      version byte, varint line count, trailing-newline byte
//   templates the template dictionary (core/string_dictionary.h)
//   tids      varint template id per line, 0 = verbatim
//   verbatim  varint length + bytes per verbatim line
// Empty streams other than meta are left out. Since a few bytes of ids can
// name a long template millions of times, decoding stops with QELError once
// the output would pass a limit (by default the back-end's 16 GiB ceiling).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/codec.h"
#include "core/stream_map.h"
#include "core/string_dictionary.h"

namespace qel {

class TemplatedLinesWriter {
 public:
  void add_template_line(const std::string& tmpl);
  void add_verbatim_line(std::string_view line);

  std::size_t templates() const { return templates_.size(); }
  std::uint64_t verbatim_lines() const { return verbatim_lines_; }

  // "meta", "templates" and "tids", in that order (the codec's own streams
  // follow them).
  void put_leading_streams(StreamMap& streams, std::uint8_t version, std::uint64_t nlines, bool trailing_nl) const;
  // "verbatim", when there is any (it goes last).
  void put_verbatim_stream(StreamMap& streams) const;

 private:
  StringDictionaryWriter templates_;
  std::string tids_, verbatim_;
  std::uint64_t verbatim_lines_ = 0;
};

class TemplatedLinesReader {
 public:
  // Checks meta (QELError for another version or a malformed stream).
  TemplatedLinesReader(const StreamMap& streams, std::uint8_t version,
                       std::uint64_t output_limit = DECODE_OUTPUT_MAX);

  // Appends one templated line's bytes to `out`.
  using Expand = std::function<void(std::string& out, std::uint64_t tid, std::string_view tmpl)>;
  // Every line in order, newlines between them and the final one when meta
  // records it; then checks that every id and verbatim line was used.
  std::string decode(const Expand& expand);

 private:
  std::string_view tids_, verbatim_;
  StringDictionaryReader templates_;
  std::uint64_t nlines_ = 0;
  bool trailing_nl_ = false;
  std::uint64_t output_limit_;
};

}  // namespace qel
