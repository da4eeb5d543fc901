// Decoding of a request body sent with "Transfer-Encoding: chunked", fed
// the received bytes piece by piece: chunk sizes in hexadecimal (extensions
// after ";" ignored), the data, and the trailer lines up to the empty line.
// Anything else in the framing is an error, and so is a body that decodes
// to more than the caller allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qel::http {

class ChunkedDecoder {
 public:
  enum class Status { NeedMore, Done, Malformed, TooLarge };

  explicit ChunkedDecoder(std::size_t max_body) : max_body_(max_body) {}

  // Consumes bytes from the front of `input` (the bytes after the body's
  // end are left there) and appends the data to body(). Done once the last
  // chunk and its trailer have been read; Malformed or TooLarge stop it.
  Status feed(std::string& input);

  const std::string& body() const { return body_; }
  std::string take_body() { return std::move(body_); }

 private:
  enum class Expect { Size, Data, DataEnd, Trailer, Finished };
  // Takes one line (up to CRLF, or a bare LF) from the front of `input`;
  // false while the line is incomplete.
  bool take_line(std::string& input, std::string& line);

  std::size_t max_body_;
  Expect expect_ = Expect::Size;
  std::uint64_t left_ = 0;  // data bytes of the current chunk still to come
  std::string body_;
  std::size_t trailer_bytes_ = 0;
  Status failed_ = Status::NeedMore;
};

}  // namespace qel::http
