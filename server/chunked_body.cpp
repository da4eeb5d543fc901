#include "server/chunked_body.h"

#include <algorithm>

#include "common/ascii_text.h"

namespace qel::http {

namespace {

// Sizes, extensions and trailer fields all fit well within this; a longer
// line is a client feeding an endless line.
constexpr std::size_t kMaxLine = 8192;
constexpr std::size_t kMaxTrailer = 65536;

}  // namespace

bool ChunkedDecoder::take_line(std::string_view input, std::size_t& at, std::string_view& line) {
  const std::size_t lf = input.find('\n', at);
  if (lf == std::string_view::npos) return false;
  // A line judged whole is held to the bound an incomplete one is, so the
  // outcome never depends on how the bytes were split into reads.
  if (lf - at > kMaxLine) {
    line = {};
    too_long_ = true;
    return true;
  }
  line = input.substr(at, lf - at);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  at = lf + 1;
  return true;
}

ChunkedDecoder::Status ChunkedDecoder::feed(std::string& input) {
  if (failed_ != Status::NeedMore) return failed_;
  // The input is consumed by position and cut once at the end, so a read
  // holding many small chunks costs time in proportion to its length.
  std::size_t at = 0;
  const Status status = decode(input, at);
  input.erase(0, at);
  if (status == Status::Malformed || status == Status::TooLarge) failed_ = status;
  return status;
}

ChunkedDecoder::Status ChunkedDecoder::decode(std::string_view input, std::size_t& at) {
  std::string_view line;
  for (;;) {
    const std::size_t left = input.size() - at;
    switch (expect_) {
      case Expect::Size: {
        if (!take_line(input, at, line)) return left > kMaxLine ? Status::Malformed : Status::NeedMore;
        if (too_long_) return Status::Malformed;
        const std::string_view size_text = line.substr(0, line.find(';'));
        std::size_t end = size_text.size();
        while (end > 0 && (size_text[end - 1] == ' ' || size_text[end - 1] == '\t')) --end;
        if (end == 0 || end > 16) return Status::Malformed;
        std::uint64_t size = 0;
        for (std::size_t i = 0; i < end; ++i) {
          const int d = ascii_hex_value(size_text[i]);
          if (d < 0) return Status::Malformed;
          size = size * 16 + static_cast<std::uint64_t>(d);
        }
        // Refused when announced, before any of its data is read.
        if (size > max_body_ - decoded_) return Status::TooLarge;
        left_ = size;
        expect_ = size == 0 ? Expect::Trailer : Expect::Data;
        break;
      }
      case Expect::Data: {
        if (left == 0) return Status::NeedMore;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, left));
        body_.append(input.substr(at, n));
        decoded_ += n;
        at += n;
        left_ -= n;
        if (left_ == 0) expect_ = Expect::DataEnd;
        break;
      }
      case Expect::DataEnd:
        if (!take_line(input, at, line)) return left > 2 ? Status::Malformed : Status::NeedMore;
        if (too_long_ || !line.empty()) return Status::Malformed;
        expect_ = Expect::Size;
        break;
      case Expect::Trailer:
        if (!take_line(input, at, line)) return left > kMaxLine ? Status::Malformed : Status::NeedMore;
        if (too_long_) return Status::Malformed;
        if (line.empty()) {
          expect_ = Expect::Finished;
          return Status::Done;
        }
        trailer_bytes_ += line.size() + 2;
        if (line.find(':') == std::string_view::npos || trailer_bytes_ > kMaxTrailer) return Status::Malformed;
        break;
      case Expect::Finished:
        return Status::Done;
    }
  }
}

}  // namespace qel::http
