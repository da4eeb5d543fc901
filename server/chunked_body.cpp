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

bool ChunkedDecoder::take_line(std::string& input, std::string& line) {
  const std::size_t lf = input.find('\n');
  if (lf == std::string::npos) return false;
  // A line judged whole is held to the bound an incomplete one is, so the
  // outcome never depends on how the bytes were split into reads.
  if (lf > kMaxLine) {
    line.clear();
    too_long_ = true;
    return true;
  }
  line.assign(input, 0, lf);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  input.erase(0, lf + 1);
  return true;
}

ChunkedDecoder::Status ChunkedDecoder::feed(std::string& input) {
  if (failed_ != Status::NeedMore) return failed_;
  const auto fail = [&](Status s) { return failed_ = s; };
  std::string line;
  for (;;) {
    switch (expect_) {
      case Expect::Size: {
        if (!take_line(input, line)) return input.size() > kMaxLine ? fail(Status::Malformed) : Status::NeedMore;
        if (too_long_) return fail(Status::Malformed);
        const std::string_view size_text = std::string_view(line).substr(0, line.find(';'));
        std::size_t end = size_text.size();
        while (end > 0 && (size_text[end - 1] == ' ' || size_text[end - 1] == '\t')) --end;
        if (end == 0 || end > 16) return fail(Status::Malformed);
        std::uint64_t size = 0;
        for (std::size_t i = 0; i < end; ++i) {
          const int d = ascii_hex_value(size_text[i]);
          if (d < 0) return fail(Status::Malformed);
          size = size * 16 + static_cast<std::uint64_t>(d);
        }
        if (size > max_body_ - decoded_) return fail(Status::TooLarge);
        left_ = size;
        expect_ = size == 0 ? Expect::Trailer : Expect::Data;
        break;
      }
      case Expect::Data: {
        if (input.empty()) return Status::NeedMore;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, input.size()));
        body_.append(input, 0, n);
        decoded_ += n;
        input.erase(0, n);
        left_ -= n;
        if (left_ == 0) expect_ = Expect::DataEnd;
        break;
      }
      case Expect::DataEnd:
        if (!take_line(input, line)) return input.size() > 2 ? fail(Status::Malformed) : Status::NeedMore;
        if (too_long_ || !line.empty()) return fail(Status::Malformed);
        expect_ = Expect::Size;
        break;
      case Expect::Trailer:
        if (!take_line(input, line)) return input.size() > kMaxLine ? fail(Status::Malformed) : Status::NeedMore;
        if (too_long_) return fail(Status::Malformed);
        if (line.empty()) {
          expect_ = Expect::Finished;
          return Status::Done;
        }
        trailer_bytes_ += line.size() + 2;
        if (line.find(':') == std::string::npos || trailer_bytes_ > kMaxTrailer) return fail(Status::Malformed);
        break;
      case Expect::Finished:
        return Status::Done;
    }
  }
}

}  // namespace qel::http
