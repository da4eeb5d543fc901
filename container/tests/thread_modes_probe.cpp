// Runs one pipeline call with a codec factory that injects a fault, so that
// thread_modes_test can run it under different QEL_THREADS values and compare
// everything it leaves: the output file, what it printed, its exit status.
//   thread_modes_probe CASE INPUT OUTPUT
// Cases: queryable-gate (compress, qcolumnar, the gate's decoder flips a
// byte), queryable-stream-gate (the same through queryable streaming),
// stream-gate (json stream, chunks holding "BAD" decode wrongly),
// stream-encode-error (json stream, encoding a chunk holding "FAIL" raises).
#include <cstring>
#include <iostream>
#include <memory>

#include "common/errors.h"
#include "common/program_top_level.h"
#include "container/compress.h"
#include "container/queryable_stream_compress.h"
#include "container/stream_compress.h"

namespace qel {
namespace {

// A real codec of the registry with one fault added.
class FaultyCodec : public Codec {
 public:
  enum class Fault { flip_decode, flip_decode_when_marked, fail_encode_when_marked };
  FaultyCodec(CodecPtr inner, Fault fault) : inner_(std::move(inner)), fault_(fault) {}

  EncodeResult encode(const std::string& path, std::optional<std::int64_t> max_lines) override {
    return inner_->encode(path, max_lines);
  }
  std::string decode(const StreamMap& streams) override {
    std::string text = inner_->decode(streams);
    bool flip = fault_ == Fault::flip_decode ||
                (fault_ == Fault::flip_decode_when_marked && text.find("BAD") != std::string::npos);
    if (flip && !text.empty()) text[text.size() / 2] ^= 1;
    return text;
  }
  bool has_encode_lines() const override { return inner_->has_encode_lines(); }
  LinesResult encode_lines(const std::vector<std::string>& lines, bool trailing) override {
    if (fault_ == Fault::fail_encode_when_marked)
      for (const auto& line : lines)
        if (line.find("FAIL") != std::string::npos) throw InvalidValue("injected failure in chunk holding " + line);
    return inner_->encode_lines(lines, trailing);
  }
  bool has_encode_streaming() const override { return inner_->has_encode_streaming(); }
  EncodeResult encode_streaming(const std::string& path, std::optional<std::int64_t> row_group) override {
    return inner_->encode_streaming(path, row_group);
  }
  std::set<std::string> stored_streams() const override { return inner_->stored_streams(); }
  bool has_block_backend() const override { return inner_->has_block_backend(); }
  void set_block_backend(const std::string& value) override { inner_->set_block_backend(value); }
  std::string block_backend() const override { return inner_->block_backend(); }
  std::string class_name() const override { return inner_->class_name(); }

 private:
  CodecPtr inner_;
  Fault fault_;
};

// Every codec the factory makes carries the fault.
CodecFactory faulty(FaultyCodec::Fault fault) {
  return [fault](const std::string& domain, const CodecSettings& settings) -> CodecPtr {
    return std::make_unique<FaultyCodec>(make_codec(domain, settings), fault);
  };
}

int run(const std::string& which, const std::string& input, const std::string& output) {
  using Fault = FaultyCodec::Fault;
  if (which == "queryable-gate") {
    CompressOptions o;
    o.keep_queryable = true;
    o.row_group = 3;
    compress("qcolumnar", input, output, o, std::cout, faulty(Fault::flip_decode));
  } else if (which == "queryable-stream-gate") {
    QueryableStreamOptions o;
    o.row_group = 3;
    compress_queryable_streaming("qcolumnar", input, output, o, std::cout, faulty(Fault::flip_decode));
  } else if (which == "stream-gate" || which == "stream-encode-error") {
    StreamCompressOptions o;
    o.chunk_lines = 2;
    Fault fault = which == "stream-gate" ? Fault::flip_decode_when_marked : Fault::fail_encode_when_marked;
    compress_stream("json", StreamInput::from_path(input), output, o, std::cout, faulty(fault));
  } else {
    std::cerr << "unknown case " << which << "\n";
    return 64;
  }
  return 0;
}

}  // namespace
}  // namespace qel

int main(int argc, char** argv) {
  if (argc != 4) return 64;
  return qel::run_top_level([&] { return qel::run(argv[1], argv[2], argv[3]); });
}
