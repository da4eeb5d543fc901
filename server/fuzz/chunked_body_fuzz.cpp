// Fuzz target for the decoder of chunked request bodies. The first byte
// picks where the input is cut in two (as bytes arrive in two reads), the
// rest is what the client sent. Cut or whole, the decoder must reach the
// same end with the same body, never decode past its cap, and leave
// exactly the bytes after the body unread.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/chunked_body.h"

namespace {

constexpr std::size_t kCap = 4096;

struct Outcome {
  qel::http::ChunkedDecoder::Status status;
  std::string body;
  std::string left;
};

Outcome decode(const std::string& sent, std::size_t cut) {
  qel::http::ChunkedDecoder decoder(kCap);
  Outcome out;
  std::string input = sent.substr(0, cut);
  out.status = decoder.feed(input);
  out.body += decoder.take_decoded();
  // The second read comes only while the decoder needs more; otherwise it
  // stays unread, after what the first left.
  input += sent.substr(cut);
  if (out.status == qel::http::ChunkedDecoder::Status::NeedMore) {
    out.status = decoder.feed(input);
    out.body += decoder.take_decoded();
  }
  if (decoder.decoded_length() != out.body.size() || out.body.size() > kCap) std::abort();
  out.left = input;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string sent(reinterpret_cast<const char*>(data + 1), size - 1);
  const Outcome whole = decode(sent, sent.size());
  const Outcome cut = decode(sent, data[0] % (sent.size() + 1));
  using Status = qel::http::ChunkedDecoder::Status;
  if (whole.status != cut.status) std::abort();
  if (whole.status == Status::Done && (whole.body != cut.body || whole.left != cut.left)) std::abort();
  if (whole.status == Status::Done && sent.compare(sent.size() - whole.left.size(), whole.left.size(), whole.left) != 0)
    std::abort();
  return 0;
}
