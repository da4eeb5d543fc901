#include "bundle/migrate_job.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/ascii_text.h"
#include "common/errors.h"
#include "common/file_io.h"
#include "common/held_source.h"
#include "common/path_text.h"
#include "container/auto_select.h"
#include "container/compress.h"

namespace qel::migrate {
namespace {

// Each encode stays on one thread: the pool supplies the parallelism across
// files. Set when the library loads (also when the qel program loads it by
// name), before any thread starts; a value already there, even empty, stays.
[[maybe_unused]] const bool kEncodeWorkersSet = [] {
  ::setenv("QEL_ENCODE_WORKERS", "1", 0);
  return true;
}();

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool wanted(const std::string& name, const std::vector<std::string>& exts) {
  if (ends_with(name, ".qel")) return false;
  if (exts.empty()) return true;
  const std::string lowered = ascii_lower(name);
  return std::any_of(exts.begin(), exts.end(), [&](const std::string& ext) { return ends_with(lowered, ext); });
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What a non-regular file is, for the failure's reason.
std::string kind_of_file(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a folder";
  return "neither a file nor a folder";
}

// A FIFO, a socket or a device would hold the job for ever (or read without
// end), so the source must be a regular file before anything opens it for
// reading. The check opens it without blocking and looks again at what was
// opened, so an entry swapped for a FIFO after the first look is caught too.
void require_regular_file(const std::string& path) {
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) raise_os_error(errno, path);
  if (!S_ISREG(named.st_mode)) throw OSError("not a regular file (" + kind_of_file(named.st_mode) + ")");
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) raise_os_error(errno, path);
  struct stat opened {};
  const bool examined = ::fstat(fd, &opened) == 0;
  const int fstat_errno = errno;
  ::close(fd);
  if (!examined) raise_os_error(fstat_errno, path);
  if (!S_ISREG(opened.st_mode)) throw OSError("not a regular file (" + kind_of_file(opened.st_mode) + ")");
}

void stop_past(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  if (deadline && std::chrono::steady_clock::now() >= *deadline) throw TimedOut("the job ran out of time");
}

// A source that changed while it was migrated: no failure of the machine or
// of the file's bytes, so its record gives the change alone.
class SourceChanged : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A container a job has just written: removed again unless kept, so that a
// file whose record says it failed has no container of this run.
class ContainerOfTheJob {
 public:
  explicit ContainerOfTheJob(std::string path) : path_(std::move(path)) {}
  ContainerOfTheJob(const ContainerOfTheJob&) = delete;
  ContainerOfTheJob& operator=(const ContainerOfTheJob&) = delete;
  ~ContainerOfTheJob() {
    if (!path_.empty()) remove_quietly(path_);
  }
  void keep() { path_.clear(); }

 private:
  std::string path_;
};

void create_parent_folder(const std::string& path) {
  std::string folder = dir_name(path);
  if (folder.empty()) folder = ".";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) raise_os_error(ec.value(), folder);
}

}  // namespace

const std::vector<std::string>& DEFAULT_EXTS() {
  static const std::vector<std::string> exts = {".csv", ".tsv", ".log", ".json", ".ndjson", ".jsonl", ".txt", ".vcf"};
  return exts;
}

std::vector<std::string> _walk(const std::string& src, const std::vector<std::string>& exts) {
  std::vector<std::string> found;
  std::vector<std::string> folders{src};
  while (!folders.empty()) {
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) continue;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = path_join(folder, name);
      // A link to a folder counts as a folder (so it is no candidate) but is
      // not entered; everything else that is not a folder is a candidate.
      struct stat target {}, link {};
      const bool is_folder = ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
      if (is_folder) {
        if (::lstat(path.c_str(), &link) == 0 && !S_ISLNK(link.st_mode)) folders.push_back(path);
      } else if (wanted(name, exts)) {
        found.push_back(path);
      }
    }
    ::closedir(dir);
  }
  std::sort(found.begin(), found.end());
  return found;
}

nlohmann::ordered_json _encode_one(const MigrationJob& job, const CodecFactory& codecs, double timeout_seconds) {
  const auto t0 = std::chrono::steady_clock::now();
  const auto deadline = deadline_after(t0, timeout_seconds);
  std::string err;
  try {
    require_regular_file(job.src);
    // Held from before its first read: a container is this file's only while
    // the file stayed as it was held through the whole encode.
    const HeldSource held(job.src);
    std::string codec = job.codec;
    std::string delimiter = ",";
    if (codec == "auto") {
      CodecChoice choice = auto_select(job.src, job.optimize);
      codec = choice.codec;
      if (choice.delimiter) delimiter = *choice.delimiter;
    }
    stop_past(deadline);
    create_parent_folder(job.dst);
    CompressOptions options;
    options.delimiter = delimiter;
    options.quiet = true;
    options.deadline = deadline;
    // A container already at the mirror path may be the only copy of what an
    // earlier source held: the file is recorded as failed instead.
    options.new_output_only = true;
    const std::uint64_t written = compress(codec, job.src, job.dst, options, std::cout, codecs);
    // The container is this job's now (none was there before it): it stays
    // only with a record saying the file migrated.
    ContainerOfTheJob made{job.dst};
    if (const std::optional<std::string> change = held.change())
      throw SourceChanged(changed_file_text(job.src, *change) + " while it was migrated");
    nlohmann::ordered_json record;
    record["src"] = job.src;
    record["dst"] = job.dst;
    record["codec"] = codec;
    record["orig"] = held.size();
    record["qel"] = written;
    record["sec"] = seconds_since(t0);
    record["ok"] = true;
    made.keep();
    return record;
  } catch (const SourceChanged& e) {
    err = e.what();
  } catch (const ExitRequest& e) {
    err = "exit " + std::to_string(e.status) + " (the verification gate refused the output)";
  } catch (const TimedOut&) {
    return timeout_record(job.src, timeout_seconds);
  } catch (const Error& e) {
    err = std::string(e.kind()) + ": " + e.what();
  } catch (const std::bad_alloc&) {
    err = "MemoryError: out of memory";
  } catch (const std::exception& e) {
    err = std::string("RuntimeError: ") + e.what();
  }
  nlohmann::ordered_json record;
  record["src"] = job.src;
  record["ok"] = false;
  record["err"] = err;
  record["sec"] = seconds_since(t0);
  return record;
}

std::optional<std::chrono::steady_clock::time_point> deadline_after(std::chrono::steady_clock::time_point start,
                                                                     double seconds) {
  constexpr double kFarOff = 1e9;  // some thirty years
  if (!(seconds < kFarOff)) return std::nullopt;
  if (seconds <= 0) return start;
  return start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(seconds));
}

nlohmann::ordered_json timeout_record(const std::string& src, double timeout_seconds) {
  nlohmann::ordered_json record;
  record["src"] = src;
  record["ok"] = false;
  record["err"] = "timeout >" + general_format(timeout_seconds) + "s";
  return record;
}

std::string general_format(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", value);
  return buf;
}

}  // namespace qel::migrate
