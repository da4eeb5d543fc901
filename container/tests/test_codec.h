// A tiny codec for the pipeline tests, with injectable faults: its decode can
// flip a byte (always, or only in chunks that hold "BAD") or drop the last one, so the verification gates can be seen
// refusing, and its decoder can hold its stream to a small ceiling. It keeps the text in one stream, plus optional padding that makes
// the structured container larger than the raw one, or a squeezed form that
// makes it smaller.
#pragma once

#include <memory>
#include <string>

#include "common/file_io.h"
#include "container/codec_factory.h"
#include "tests/support/scratch_dir.h"

namespace qel::testing_support {

enum class Fault { none, flip_byte, drop_last_byte, flip_when_marked };

struct TestCodecSpec {
  Fault fault = Fault::none;
  std::size_t flip_pos = 0;          // for Fault::flip_byte
  std::size_t padding = 0;           // incompressible bytes added as a stream
  bool squeeze = false;              // store the leading run of the first byte as a count
  std::string stored{};              // name of a stream reported as stored
  std::string* seen_delimiter = nullptr;  // records the decoder's delimiter
  std::uint64_t text_ceiling = 0;    // not 0: decoders read "text" within this many bytes
  bool streaming = false;            // offers encode_streaming (the whole-file encode)
};

class TestCodec : public Codec {
 public:
  TestCodec(TestCodecSpec spec, CodecSettings settings) : spec_(spec), settings_(std::move(settings)) {}

  EncodeResult encode(const std::string& path, std::optional<std::int64_t>) override {
    EncodeResult r;
    r.original = read_file(path);
    r.streams = streams_of(r.original);
    r.stats = Stats{{"lines", 1}, {"kind", "test"}};
    return r;
  }
  std::string decode(const StreamMap& streams) override {
    if (spec_.seen_delimiter) *spec_.seen_delimiter = settings_.delimiter;
    std::string text = streams.get_or_empty("text");
    if (spec_.squeeze) {
      std::size_t bar = text.find('|');
      std::size_t run = std::stoul(text.substr(1, bar - 1));
      text = std::string(run, text[0]) + text.substr(bar + 1);
    }
    switch (spec_.fault) {
      case Fault::none: break;
      case Fault::flip_byte:
        if (spec_.flip_pos < text.size()) text[spec_.flip_pos] ^= 1;
        break;
      case Fault::drop_last_byte:
        if (!text.empty()) text.pop_back();
        break;
      case Fault::flip_when_marked:
        if (text.find("BAD") != std::string::npos) text[0] ^= 1;
        break;
    }
    return text;
  }
  bool has_encode_lines() const override { return true; }
  LinesResult encode_lines(const std::vector<std::string>& lines, bool trailing_nl) override {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    if (trailing_nl) text += "\n";
    last_lines = lines;
    return {streams_of(text), Stats::object()};
  }
  bool has_encode_streaming() const override { return spec_.streaming; }
  EncodeResult encode_streaming(const std::string& path, std::optional<std::int64_t> row_group) override {
    if (!spec_.streaming) return Codec::encode_streaming(path, row_group);
    return encode(path, std::nullopt);
  }
  StreamLimits stream_limits() const override {
    StreamLimits limits;
    if (spec_.text_ceiling) limits.cap("text", StreamLimit{spec_.text_ceiling, nullptr});
    return limits;
  }
  std::set<std::string> stored_streams() const override {
    return spec_.stored.empty() ? std::set<std::string>{} : std::set<std::string>{spec_.stored};
  }
  std::string class_name() const override { return "TestCodec"; }

  std::vector<std::string> last_lines;

 private:
  StreamMap streams_of(const std::string& text) const {
    StreamMap m;
    if (spec_.squeeze && !text.empty()) {
      std::size_t run = text.find_first_not_of(text[0]);
      if (run == std::string::npos) run = text.size();
      m.set("text", text.substr(0, 1) + std::to_string(run) + "|" + text.substr(run));
    } else {
      m.set("text", text);
    }
    if (spec_.padding) m.set("pad", noise(spec_.padding, 7));
    return m;
  }
  TestCodecSpec spec_;
  CodecSettings settings_;
};

inline CodecFactory test_codecs(TestCodecSpec spec = {}) {
  return [spec](const std::string&, const CodecSettings& settings) -> CodecPtr {
    return std::make_unique<TestCodec>(spec, settings);
  };
}

}  // namespace qel::testing_support
