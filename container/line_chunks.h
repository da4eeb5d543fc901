// Cutting an input into chunks of whole lines, for the streaming encoder. The
// input is a path (opened and closed here; a regular file held, so that the
// caller can tell whether the chunks were the whole file, unchanged) or a
// byte reader that belongs to the caller (an HTTP body, a pipe) and is never
// closed here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel {

class HeldSource;

// Fills up to `capacity` bytes of `buffer` and returns how many; 0 at the end.
using ByteSource = std::function<std::size_t(char* buffer, std::size_t capacity)>;

// A reader over an open stream; the stream stays the caller's.
ByteSource reader_of(std::istream& in);

struct StreamInput {
  std::optional<std::string> path;  // set: a file opened here
  ByteSource reader;                // otherwise: the caller's open stream

  static StreamInput from_path(std::string p) { return {std::move(p), {}}; }
  static StreamInput from_reader(ByteSource r) { return {std::nullopt, std::move(r)}; }
};

// The chunks of an input, in order: every chunk but the last holds exactly
// `chunk_lines` lines (one when it is 0), a line being everything up to and
// including a newline byte; the last holds the rest. Together they are the
// input byte for byte; an empty input gives no chunk. Nothing is opened until
// the first chunk is asked for, and an input opened here is closed when the
// object goes away (also after an error or an early stop). A path naming a
// regular file is held from then on (hold_input_file, held_input.h: one
// written a moment ago is waited for first) and read through the held
// descriptor, so that nothing put at its name meanwhile is read.
class LineChunks {
 public:
  LineChunks(StreamInput input, std::uint64_t chunk_lines);
  LineChunks(const LineChunks&) = delete;
  LineChunks& operator=(const LineChunks&) = delete;
  ~LineChunks();

  // The next chunk into `chunk`; false at the end of the input.
  bool next(std::string& chunk);

  // The regular file being read, once the first chunk was asked for; null
  // for any other input. It stays open while the object lives, so that
  // once the end is reached the caller can ask what became of it.
  const HeldSource* held() const { return held_.get(); }
  // Bytes read from the input so far.
  std::uint64_t bytes_read() const { return bytes_read_; }

 private:
  bool refill();

  StreamInput input_;
  std::uint64_t lines_per_chunk_;
  std::unique_ptr<HeldSource> held_;
  std::uint64_t bytes_read_ = 0;
  int fd_ = -1;  // the descriptor read: the held file's, or one opened here
  bool opened_ = false;
  bool at_end_ = false;
  std::string buffer_;
  std::size_t buffer_pos_ = 0;
  std::size_t buffer_len_ = 0;
};

// The codec's view of a chunk: one text character per byte, split at every
// newline, without the newlines; the flag says the chunk ended with one (and
// then the empty piece after it is dropped).
std::pair<std::vector<std::string>, bool> _chunk_to_lines(std::string_view chunk);

}  // namespace qel
