/*
 * Works out a Delta table's active data files as absolute paths, either from a caller's reader or
 * by replaying the JSON commits in _delta_log. Replay reads each commit file whole, splits it into
 * lines and parses each line as a JSON action. It feeds the add and remove paths into an
 * insertion-ordered set, whose remaining keys are joined to the table folder. active_data_files
 * replays the log when no reader is given or the reader throws ReaderUnavailable.
 * refuse_printing_into_table collects the log files, the ledger, the active files and their
 * containers and sidecars as files standard output must not go into.
 */
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <map>

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agents/delta_qel.h"
#include "common/json_read.h"
#include "common/printed_forms.h"
#include "common/py_text.h"
#include "common/regular_file_open.h"
#include "common/same_file.h"
#include "common/utf8.h"
#include "lakehouse/schema_sidecar.h"

namespace qel::delta {
namespace fs = std::filesystem;

const char* ReaderUnavailable::kind() const noexcept { return "ImportError"; }

std::string absolute_path(const std::string& path) {
  // An empty path counts as the current folder. Trailing slashes are trimmed except for a lone
  // "/", so "/t/" becomes "/t".
  std::string text = fs::absolute(fs::path(path.empty() ? "." : path)).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

namespace {

// Keys in first-insertion order; a removed and re-added key goes to the end.
class ActiveSet {
 public:
  void add(const std::string& key) {
    // A key already present keeps its first position: add a, add b, add a gives the order a, b.
    if (position_.count(key)) return;
    // position_ maps each key to its sequence number and order_ maps that number back, so keys()
    // walks them in insertion order. A key that is removed and added again gets a new, larger
    // number and so goes to the end.
    position_[key] = next_;
    order_[next_++] = key;
  }
  void remove(const std::string& key) {
    auto it = position_.find(key);
    if (it == position_.end()) return;
    // Both maps are erased together so that they stay in step.
    order_.erase(it->second);
    position_.erase(it);
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& [_, key] : order_) out.push_back(key);
    return out;
  }

 private:
  std::map<std::string, std::size_t> position_;
  std::map<std::size_t, std::string> order_;
  std::size_t next_ = 0;
};

// A commit file whole, read through a descriptor opened without waiting: a
// FIFO (or anything else that is no regular file) named as a commit is
// refused at once, never waited on.
std::string read_commit(const std::string& file) {
  struct stat st {};
  int fd = -1;
  try {
    fd = open_regular_file(file, st);
  } catch (const OSError& e) {
    // An EINVAL from open_regular_file is reported as a file that is not regular, still with errno
    // EINVAL. Any other error passes on unchanged.
    if (e.errno_value() == EINVAL) throw OSError("not a regular file: " + repr_text(file), EINVAL);
    throw;
  }
  std::string bytes;
  char block[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n > 0) {
      bytes.append(block, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int error = errno;
      ::close(fd);
      raise_os_error(error, file);
    }
  }
  ::close(fd);
  return bytes;
}

std::string action_path(const nlohmann::json& action, const char* kind, const std::string& file) {
  const auto& inner = action.at(kind);
  // A missing path, or one that is not a string, becomes a KeyLookup that names the action kind
  // and the commit file.
  if (!inner.is_object() || !inner.contains("path") || !inner["path"].is_string())
    throw KeyLookup("'path' (a \"" + std::string(kind) + "\" action without a path text in " + file + ")");
  return inner["path"].get<std::string>();
}

}  // namespace

std::vector<std::string> active_from_log(const std::string& table_path) {
  const fs::path log_dir = fs::path(table_path) / "_delta_log";
  if (!fs::is_directory(log_dir)) throw FileNotFound("not a Delta table (no _delta_log): " + table_path, ENOENT);
  std::vector<std::string> commits;
  bool checkpoint = false;
  for (const auto& entry : fs::directory_iterator(log_dir)) {
    const std::string name = entry.path().filename().string();
    // With FNM_PERIOD a name beginning with a dot does not match the leading *, so hidden files
    // are neither commits nor checkpoints.
    if (::fnmatch("*.checkpoint.parquet", name.c_str(), FNM_PERIOD) == 0) checkpoint = true;
    if (::fnmatch("*.json", name.c_str(), FNM_PERIOD) == 0) commits.push_back(entry.path().string());
  }
  if (checkpoint)
    std::cerr << "warning: table has a checkpoint; install 'deltalake' for an authoritative active-file set "
                 "(the JSON-only fallback may under-count)."
              << std::endl;
  // Commits are replayed in file name order, so a later file's remove undoes an earlier file's
  // add.
  std::sort(commits.begin(), commits.end());

  ActiveSet active;
  for (const std::string& file : commits) {
    const std::string text = read_commit(file);
    check_utf8(text);
    const std::u32string decoded = py::decode_utf8_replace(text);
    // Lines end at LF, CR or CR LF.
    std::size_t start = 0;
    while (start < decoded.size()) {
      std::size_t end = decoded.find_first_of(U"\r\n", start);
      if (end == std::u32string::npos) end = decoded.size();
      const std::u32string_view line = py::strip(std::u32string_view(decoded).substr(start, end - start));
      // Steps past the line ending: two characters for CR LF, one otherwise, so "a\r\nb" yields
      // "a" and "b" without an empty line between them.
      start = end + ((end + 1 < decoded.size() && decoded[end] == U'\r' && decoded[end + 1] == U'\n') ? 2 : 1);
      if (line.empty()) continue;
      nlohmann::json action;
      try {
        action = parse_json_sorted(py::encode_utf8(line));
      } catch (const InvalidValue& e) {
        throw InvalidValue("invalid JSON in " + file + ": " + e.what());
      }
      // JSON that is not an object is ignored, and an object with both "add" and "remove" is taken
      // as an add only.
      if (!action.is_object()) continue;
      if (action.contains("add")) active.add(action_path(action, "add", file));
      else if (action.contains("remove")) active.remove(action_path(action, "remove", file));
    }
  }
  std::vector<std::string> paths;
  // Action paths are relative to the table folder, so each one is joined to it and normalised.
  for (const std::string& key : active.keys()) paths.push_back(absolute_path((fs::path(table_path) / key).string()));
  return paths;
}

void refuse_printing_into_table(const std::string& table_path, const std::vector<std::string>& active) {
  std::vector<std::string> files{ledger_path(table_path)};
  std::error_code ec;
  // The error_code form means that a missing or unreadable _delta_log ends the loop instead of
  // throwing.
  for (fs::directory_iterator it(fs::path(table_path) / "_delta_log", ec), end; !ec && it != end; it.increment(ec))
    files.push_back(it->path().string());
  for (const std::string& src : active) {
    const std::string container = src + std::string(QEL_SUFFIX);
    // For each active file its container FILE.qel and that container's sidecar are guarded as
    // well.
    files.insert(files.end(), {src, container, sidecar_path(container)});
  }
  refuse_outputs_among_inputs({}, files);
}

std::vector<std::string> active_data_files(const std::string& table_path, const TableReader& reader) {
  // The table is made absolute first, so both the reader and the replay work from an absolute
  // folder.
  const std::string table = absolute_path(table_path);
  if (reader) {
    try {
      std::vector<std::string> paths;
      for (std::string uri : reader(table)) {
        for (std::size_t at; (at = uri.find("file://")) != std::string::npos;) uri.erase(at, 7);
        paths.push_back(absolute_path(uri));
      }
      return paths;
    } catch (const ReaderUnavailable&) {
      // No reader here: the commit log is replayed.
    }
  }
  return active_from_log(table);
}

}  // namespace qel::delta
