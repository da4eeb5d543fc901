// SHA-256 digests (raw 32 bytes) through OpenSSL, in one piece or fed
// incrementally as data passes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace qel {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // The 32-byte digest of everything fed so far; the object is spent after.
  std::string digest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The 32-byte digest of `data`.
std::string sha256(std::string_view data);

// The 32-byte digest of a file's contents, read in 1 MiB pieces so a large
// file is never held whole; OSError when it cannot be read.
std::string sha256_of_file(const std::string& path);

// The same of the open file `fd`, read from its start by pread (its offset
// left alone), so that nothing put at its name meanwhile is read; OSError
// naming `path` when it cannot be read.
std::string sha256_of_open_file(int fd, const std::string& path);

}  // namespace qel
