// The stream the server's replies go out on: a descriptor (standard output)
// written as each reply is flushed, whose first failed write is kept with
// its errno. After it nothing more is written and the stream goes bad, so
// the session ends, and the program can tell a client that has gone (EPIPE,
// ECONNRESET) from an output that cannot be written (a full disk). A
// standard descriptor closed when the program started is no failure: the
// replies are dropped there, as what is printed on it always was.
#pragma once

#include <streambuf>
#include <string>

namespace qel::mcp {

class ReplyOutput : public std::streambuf {
 public:
  explicit ReplyOutput(int fd) : fd_(fd) {}

  // The errno of the first write that failed; 0 while none has.
  int failure() const { return failure_; }
  // The failure means the reader has gone: EPIPE, or ECONNRESET on a socket.
  bool reader_gone() const;

 protected:
  std::streamsize xsputn(const char* bytes, std::streamsize count) override;
  int_type overflow(int_type c) override;
  // Writes what is held, whole; -1 once a write has failed.
  int sync() override;

 private:
  int fd_;
  int failure_ = 0;
  std::string held_;
};

}  // namespace qel::mcp
