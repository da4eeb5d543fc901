// Decoding of a request body sent with "Transfer-Encoding: chunked", fed
// the received bytes piece by piece: chunk sizes in hexadecimal (extensions
// after ";" ignored), the data, and the trailer lines up to the empty line.
// Anything else in the framing is an error, and so is a body that decodes
// to more than the caller allows. The decoded bytes are taken out as they
// come (take_decoded), so the decoder itself holds at most one piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace qel::http {

class ChunkedDecoder {
 public:
  enum class Status { NeedMore, Done, Malformed, TooLarge };

  explicit ChunkedDecoder(std::size_t max_body) : max_body_(max_body) {}

  // Consumes bytes from the front of `input` (the bytes after the body's
  // end are left there) and adds the data to the decoded bytes. Done once
  // the last chunk and its trailer have been read; Malformed or TooLarge
  // stop it, TooLarge as soon as a chunk's size takes the body past
  // `max_body`, before its data.
  Status feed(std::string& input);

  // The data decoded since the last call.
  std::string take_decoded() { return std::exchange(body_, {}); }
  // The length of the whole body decoded so far.
  std::uint64_t decoded_length() const { return decoded_; }

 private:
  enum class Expect { Size, Data, DataEnd, Trailer, Finished };
  // feed's work on `input` from `at`, which it moves past what it consumes.
  Status decode(std::string_view input, std::size_t& at);
  // Takes one line (up to CRLF, or a bare LF) of `input` from `at`, moving
  // `at` past it; false while the line is incomplete. A line past the line
  // bound is taken empty with too_long_ set, and `at` left where it was.
  bool take_line(std::string_view input, std::size_t& at, std::string_view& line);

  std::size_t max_body_;
  Expect expect_ = Expect::Size;
  std::uint64_t left_ = 0;  // data bytes of the current chunk still to come
  std::string body_;        // decoded, not yet taken
  std::uint64_t decoded_ = 0;
  std::size_t trailer_bytes_ = 0;
  bool too_long_ = false;  // the last line taken passed the line bound
  Status failed_ = Status::NeedMore;
};

}  // namespace qel::http
