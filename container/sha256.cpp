// OpenSSL EVP behind a small incremental interface; libcrypto is bound by the
// first digest (common/crypto_library.h).
#include "container/sha256.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/crypto_library.h"
#include "common/errors.h"

namespace qel {

struct Sha256::State {
  const CryptoLibrary& crypto = crypto_library();
  EVP_MD_CTX* ctx = nullptr;
};

// The destructor does not run when this constructor throws, so the context made here is freed
// before the exception leaves.
Sha256::Sha256() : state_(std::make_unique<State>()) {
  const CryptoLibrary& crypto = state_->crypto;
  state_->ctx = crypto.MD_CTX_new();
  if (!state_->ctx || crypto.DigestInit_ex(state_->ctx, crypto.sha256(), nullptr) != 1) {
    crypto.MD_CTX_free(state_->ctx);
    throw OutOfMemory("cannot start a SHA-256 digest");
  }
}

Sha256::~Sha256() { state_->crypto.MD_CTX_free(state_->ctx); }

void Sha256::update(std::string_view data) {
  if (state_->crypto.DigestUpdate(state_->ctx, data.data(), data.size()) != 1)
    throw AssertionFailure("SHA-256 update failed");
}

std::string Sha256::digest() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (state_->crypto.DigestFinal_ex(state_->ctx, out, &len) != 1) throw AssertionFailure("SHA-256 final failed");
  // DigestFinal_ex sets `len` to the digest's length (32 bytes for SHA-256); only that many bytes
  // of `out` are returned.
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string sha256(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.digest();
}

std::string sha256_of_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw_os_error(errno, path);
  Sha256 hash;
  std::string buf(1 << 20, '\0');
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) hash.update(std::string_view(buf.data(), n));
  // fread returns 0 both at end of file and on a read error, so ferror tells them apart; the file
  // is closed before any throw.
  bool failed = std::ferror(f);
  std::fclose(f);
  if (failed) throw os_error(EIO, path);
  return hash.digest();
}

std::string sha256_of_open_file(int fd, const std::string& path) {
  Sha256 hash;
  std::string buf(1 << 20, '\0');
  // pread takes the offset explicitly, so the descriptor's own position never moves; an
  // interrupted read retries at the same offset. A 2.5 MiB file is read as 1 MiB, 1 MiB and 0.5
  // MiB, then a read of 0 ends the loop.
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, path);
    }
    if (n == 0) return hash.digest();
    hash.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    offset += n;
  }
}

}  // namespace qel
