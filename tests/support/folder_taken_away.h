// Test support: a folder taken away (renamed to a name beside it) while an
// object lives, and put back when it goes. A server whose TMPDIR it is can
// then make no temporary file, so which of its replies still come whole
// shows which ones are sent from memory and which need a file.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace qel::testing_support {

class FolderTakenAway {
 public:
  // Throws std::runtime_error when the folder cannot be renamed.
  explicit FolderTakenAway(std::string folder) : folder_(std::move(folder)), aside_(folder_ + ".taken-away") {
    if (std::rename(folder_.c_str(), aside_.c_str()) != 0) {
      const int error = errno;
      throw std::runtime_error("cannot take away " + folder_ + ": " + std::strerror(error));
    }
  }
  FolderTakenAway(const FolderTakenAway&) = delete;
  FolderTakenAway& operator=(const FolderTakenAway&) = delete;
  ~FolderTakenAway() { std::rename(aside_.c_str(), folder_.c_str()); }

 private:
  std::string folder_;
  std::string aside_;
};

}  // namespace qel::testing_support
