#include "common/replayable_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "common/ascii_text.h"
#include "common/errors.h"
#include "common/interrupts.h"
#include "common/printed_forms.h"
#include "common/progress.h"
#include "common/scratch_files.h"

namespace qel {
namespace {

constexpr std::size_t kCopyBlock = 1 << 20;

// Whether opening `path` again gives the bytes it gave before. What cannot
// be examined is left to the open that follows, to fail as it always did.
bool reads_alike(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return true;
  return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
}

// `text` with every `from` replaced by `to`, but for one that a digit
// follows when `from` ends in a digit: "/proc/self/fd/5" is no part of
// "/proc/self/fd/57".
std::string replaced_all(std::string text, const std::string& from, const std::string& to) {
  if (from.empty() || from == to) return text;
  const bool ends_in_digit = is_ascii_digit(from.back());
  for (std::size_t at = text.find(from); at != std::string::npos;) {
    const std::size_t after = at + from.size();
    if (ends_in_digit && after < text.size() && is_ascii_digit(text[after])) {
      at = text.find(from, at + 1);
      continue;
    }
    text.replace(at, from.size(), to);
    at = text.find(from, at + to.size());
  }
  return text;
}

// An open descriptor, closed on every way out.
struct OpenInput {
  int fd = -1;
  ~OpenInput() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

ReplayableInput::ReplayableInput(std::string given) : given_(std::move(given)) {
  if (reads_alike(given_)) return;
  OpenInput input;
  input.fd = ::open(given_.c_str(), O_RDONLY | O_CLOEXEC);
  if (input.fd < 0) throw_os_error(errno, given_);
  copy_ = std::make_unique<WorkingFile>();
  // A failed write names the folder that filled up, never the scratch file.
  auto copy_failed = [&](const OSError& e) {
    return OSError(os_error_text(e.errno_value(), temporary_folder()) + " (keeping a copy of " + repr_text(given_) +
                       ", which can be read only once)",
                   e.errno_value());
  };
  FileWriter writer = copy_->writer();
  std::vector<char> block(kCopyBlock);
  for (;;) {
    const ssize_t n = ::read(input.fd, block.data(), block.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno != EINTR) throw_os_error(errno, given_);
      throw_if_interrupted();  // a graceful program stops here; others die of the signal
      continue;
    }
    try {
      writer.write(std::string_view(block.data(), static_cast<std::size_t>(n)));
    } catch (const OSError& e) {
      throw copy_failed(e);
    }
    progress_advance(static_cast<std::uint64_t>(n));
  }
  try {
    writer.close();
  } catch (const OSError& e) {
    throw copy_failed(e);
  }
}

ReplayableInput::~ReplayableInput() = default;

std::string ReplayableInput::file_name() const { return std::filesystem::path(given_).filename().string(); }

std::string ReplayableInput::name_as_given(std::string_view text) const {
  return copy_ ? with_path_renamed(text, copy_->path(), given_) : std::string(text);
}

std::string with_path_renamed(std::string_view text, const std::string& from, const std::string& to) {
  return replaced_all(replaced_all(std::string(text), repr_text(from), repr_text(to)), from, to);
}

}  // namespace qel
