// Automatic codec choice: the structural family of a file, then, where the
// family leaves more than one candidate codec, a bake-off of the candidates
// on a head slice of the file. Prints nothing and leaves no file behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/task_pool.h"
#include "common/working_file.h"

namespace qel {

struct CodecChoice {
  std::string codec;                     // a key of CODEC_ID
  std::optional<std::string> delimiter;  // the table's delimiter; absent otherwise
  bool operator==(const CodecChoice&) const = default;
};

// Extra bytes read beyond the slice cap, to learn whether the file is longer.
inline constexpr std::size_t AUTO_SLICE_READ_AHEAD = 1048576;
// Xz preset of the trial packing and of the trial raw container.
inline constexpr int AUTO_TRIAL_PRESET = 6;
// A queryable candidate wins when its size is at most this times the smallest.
inline constexpr double AUTO_QUERYABLE_MARGIN = 1.1;

// Size in bytes of `path` encoded with `domain`, or absent when the trial failed.
using TrialSizeFn = std::function<std::optional<std::uint64_t>(
    const std::string& domain, const std::string& path, const std::optional<std::string>& delimiter)>;

// The codec (and for a table its delimiter) that suits the file. `optimize`
// "query" takes a queryable candidate outright; anything else chooses by
// size. Detection and slicing errors pass through unchanged; a failing trial
// only drops its candidate.
CodecChoice auto_select(const std::string& path, const std::string& optimize = "size");

// The same with the trial sizing supplied by the caller.
CodecChoice auto_select(const std::string& path, const std::string& optimize,
                        const TrialSizeFn& trial_size);

// A new working file (mode 0600, with no name, in the system's temporary
// folder) holding the file's head: the whole file when it is at most `cap`
// bytes, else its first `cap` bytes cut before the last newline among them
// (exactly `cap` bytes when there is none past position 0). It goes away with
// the returned object, and nothing of it stays however the run ends.
std::unique_ptr<WorkingFile> _newline_slice_to_tmp(const std::string& path, std::size_t cap);

// The smaller of the structured container (magic, codec id, stream table at
// xz preset 6) and the raw container (magic, codec id, back-end byte, xz of
// the bytes decode gives back), trailer excluded; absent on any failure but
// an interruption or an exit request.
std::optional<std::uint64_t> _trial_size(const std::string& domain, const std::string& path,
                                         const std::optional<std::string>& delimiter);

// The trial raw container of a slice (xz at the trial preset of its bytes),
// coded once on the shared pool while the candidates encode; a candidate
// whose bytes to reproduce are the slice's takes that size instead of coding
// the same bytes again.
class SliceRawTrial {
 public:
  explicit SliceRawTrial(const std::string& slice_path);
  ~SliceRawTrial();
  SliceRawTrial(const SliceRawTrial&) = delete;
  SliceRawTrial& operator=(const SliceRawTrial&) = delete;

  // The trial raw container's size for `original`.
  std::uint64_t raw_size_for(std::string_view original);
  // Codes `bytes` as the trial raw container and returns its size.
  static std::uint64_t code(std::string_view bytes);

 private:
  const std::string bytes_;
  std::optional<std::uint64_t> size_;
  std::mutex waiting_;
  TaskPool::Handle handle_;
};

// _trial_size with the raw alternative taken from `shared_raw` when given.
std::optional<std::uint64_t> _trial_size(const std::string& domain, const std::string& path,
                                         const std::optional<std::string>& delimiter, SliceRawTrial* shared_raw);

// Runs `sizing` and turns every failure into absent, except Interrupted and
// ExitRequest, which pass through.
std::optional<std::uint64_t> trial_or_absent(const std::function<std::uint64_t()>& sizing);

}  // namespace qel
