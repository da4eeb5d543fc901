// How far a decoder reads a stream. Decoders ignore what follows the last
// item they read (flag bytes past the line count, texts no line takes, bytes
// after the last record); a codec that names that point lets the container
// keep only the bytes before it while the rest is decoded, measured against
// the stream's ceiling and dropped, so surplus never takes memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace qel {

// Finds the end of what a decoder reads in one stream, from the stream's
// bytes as they are decoded. Every call sees all the bytes decoded so far, a
// longer prefix than the call before (the last call perhaps the whole
// stream). It answers the end once that prefix shows it: a position that may
// lie past the prefix (a fixed length), and is never asked again afterwards;
// nullopt while more bytes are needed. A stream that ends before its end
// shows is read whole by its decoder, which reports what is missing.
class StreamReach {
 public:
  virtual ~StreamReach() = default;
  virtual std::optional<std::uint64_t> end_in(std::string_view decoded) = 0;
};

// Makes a fresh finder for each decode of a stream.
using ReachOf = std::function<std::unique_ptr<StreamReach>()>;

// A finder that walks the stream item by item (varints, bytes, runs of
// bytes) as its decoder reads it. The walk marks the end of each step whose
// items it has read and whose effect on its state it has made; when the
// bytes decoded so far run out inside a step, the next call walks again from
// the end of the last step marked, so a varint cut by the end of a decoded
// piece is read whole once more bytes have come. A varint the decoder refuses
// (longer than ten bytes, above 64 bits) ends the walk after the bytes the
// decoder reads of it, so that it refuses the kept bytes in the same words.
class ReachWalk : public StreamReach {
 public:
  std::optional<std::uint64_t> end_in(std::string_view decoded) final;

 protected:
  class Cursor {
   public:
    Cursor(std::string_view bytes, std::uint64_t position) : bytes_(bytes), position_(position), step_end_(position) {}
    std::uint64_t varint() {
      if (position_ < bytes_.size() && !(bytes_[position_] & 0x80))
        return static_cast<unsigned char>(bytes_[position_++]);
      return long_varint();
    }
    unsigned char byte() {
      if (position_ >= bytes_.size()) throw NeedMore{};
      return static_cast<unsigned char>(bytes_[position_++]);
    }
    void skip(std::uint64_t count) {
      if (count > bytes_.size() - std::min<std::uint64_t>(position_, bytes_.size())) throw NeedMore{};
      position_ += count;
    }
    // Ends a step: the walk resumes here when a later read runs out.
    void end_step() { step_end_ = position_; }
    std::uint64_t step_end() const { return step_end_; }

    // The bytes decoded so far end inside the step.
    struct NeedMore {};
    // A varint the decoder refuses: the walk ends at it.
    struct BadVarint {
      std::uint64_t start;
    };

   private:
    std::uint64_t long_varint();

    std::string_view bytes_;
    std::uint64_t position_;
    std::uint64_t step_end_;
  };

  // Walks on from the cursor, calling end_step() after each step, and
  // returns once the decoder reads no further (after the last step ended).
  virtual void walk(Cursor& cursor) = 0;

 private:
  std::uint64_t resume_at_ = 0;
};

// The first `count` bytes.
ReachOf reach_bytes(std::uint64_t count);
// The first `count` texts of texts joined with single line feeds: the bytes
// before the count-th line feed (nothing for a count of 0).
ReachOf reach_texts(std::uint64_t count);
// The first `count` varints (unsigned or zigzag: the bytes are the same).
ReachOf reach_varints(std::uint64_t count);
// A varint count, then that many varints (a table of lengths).
ReachOf reach_counted_varints();

// How many of `flags` (one byte per line, 0x00 for a verbatim line) mark
// verbatim lines, and how many any other kind.
struct LineKinds {
  std::uint64_t verbatim = 0;
  std::uint64_t other = 0;
};
LineKinds count_line_kinds(std::string_view flags);

}  // namespace qel
