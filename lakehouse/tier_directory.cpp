// Directory tiering with a read-back check before each removal.
#include "lakehouse/tier_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <utility>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/printed_forms.h"
#include "common/same_file.h"
#include "common/walk_root.h"
#include "lakehouse/cold_tier_gateway.h"
#include "lakehouse/container_beside_source.h"
#include "lakehouse/parquet_bridge.h"
#include "lakehouse/schema_sidecar.h"

namespace fs = std::filesystem;

namespace qel {
namespace {

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

void walk(const std::string& dir, std::set<std::pair<dev_t, ino_t>>& entered, std::vector<std::string>& found) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (!entered.insert({st.st_dev, st.st_ino}).second) return;
  std::vector<std::string> subdirs;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    const std::string path = (fs::path(dir) / name).string();
    struct stat entry {};
    if (::stat(path.c_str(), &entry) != 0) continue;  // a dangling link
    if (S_ISDIR(entry.st_mode))
      subdirs.push_back(path);
    else if (ends_with(name, ".parquet"))
      found.push_back(path);
  }
  for (const std::string& sub : subdirs) walk(sub, entered, found);
}

// Counts a verified container and removes its Parquet file.
void count_and_remove(const std::string& path, const std::string& out, TierResult& result) {
  const auto parquet_size = static_cast<std::int64_t>(file_size(path));
  const auto qel_size = static_cast<std::int64_t>(file_size(out));
  result.parquet_bytes += parquet_size;
  result.qel_bytes += qel_size;
  result.files += 1;
  if (::unlink(path.c_str()) != 0) raise_os_error(errno, path);
}

// A Parquet file whose container name is taken. Returns whether the file is
// still to be converted (the container there held nothing of its own and is
// gone); otherwise it was settled here: finished (the container holds its
// table) or kept beside a container of other data, which is never replaced.
bool settle_taken_name(const std::string& path, const std::string& out, TierResult& result) {
  ContainerBeside stored;
  try {
    stored = check_container_beside(path, out);
  } catch (const Error& error) {
    // One file that cannot be judged never stops the run.
    std::cout << "  !! cannot check the container already there, not tiering: " << path << " (" << error.what() << ")"
              << std::endl;
    result.kept.push_back(path);
    return false;
  }
  if (stored == ContainerBeside::holds_source_table) {
    std::cout << "  finishing an earlier tiering (its container holds this table): " << path << std::endl;
    count_and_remove(path, out, result);
    return false;
  }
  if (stored == ContainerBeside::holds_source_csv) {
    discard_container(out);
    return true;
  }
  std::cout << "  !! stored container does not hold this file's table, not tiering: " << path << std::endl;
  result.kept.push_back(path);
  return false;
}

}  // namespace

bool is_tier_printout(std::string_view head) {
  const std::string_view line = head.substr(0, head.find('\n'));
  // The line of a container's encoding ("[qcolumnar] ..."), a file's
  // verdict, or the summary of a run that tiered nothing.
  if (line.starts_with("[")) {
    const std::size_t end = line.find("] ");
    return end != std::string_view::npos && end > 1 &&
           line.substr(1, end - 1).find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string_view::npos;
  }
  return line.starts_with("tiered ") || line.starts_with("  !! ") || line.starts_with("  finishing an earlier tiering");
}

std::vector<std::string> find_parquet_files(const std::string& root) {
  std::set<std::pair<dev_t, ino_t>> entered;
  std::vector<std::string> found;
  walk(root, entered, found);
  return found;
}

TierResult tier_dir_to_qel(const std::string& root, std::optional<std::int64_t> row_group) {
  TierResult result;
  // The folder is an input whatever it is: what is printed never takes its
  // place, and a file or anything else is no folder to tier.
  refuse_outputs_among_inputs({}, {root});
  require_folder_to_walk(root);
  // The file standard output is sent to is this run's own output, never one
  // to tier when it holds what a run prints (an earlier run's log); holding
  // anything else it is the user's Parquet file, refused. Nor may it be a
  // container or sidecar the run writes or judges.
  const OwnOutputs printed({}, is_tier_printout);
  std::vector<std::string> files, written;
  for (const std::string& path : find_parquet_files(root)) {
    if (printed.skips(path)) continue;
    files.push_back(path);
    written.insert(written.end(), {path + QEL_SUFFIX, sidecar_path(path + QEL_SUFFIX)});
  }
  refuse_outputs_among_outputs({"/dev/stdout"}, written);
  for (const std::string& path : files) {
    const std::string out = path + QEL_SUFFIX;
    struct stat st {};
    // Judged as it is now, when its turn comes: opening a FIFO (or a device)
    // would wait for a writer that may never come.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      std::cout << "  !! not a regular file, not tiering: " << path << std::endl;
      continue;
    }
    if (::lstat(out.c_str(), &st) == 0 && !settle_taken_name(path, out, result)) continue;
    // Never over a container that takes the name meanwhile.
    to_qel(path, out, row_group, {}, ExistingContainer::Refuse);
    if (!container_holds_source_table(path, out)) {
      discard_container(out);
      std::cout << "  !! VERIFY FAILED, not tiering: " << path << std::endl;
      continue;
    }
    count_and_remove(path, out, result);
  }
  if (result.qel_bytes != 0) {
    const double quotient = static_cast<double>(result.parquet_bytes) / static_cast<double>(result.qel_bytes);
    result.ratio = std::strtod(fixed(quotient, 2).c_str(), nullptr);
  }
  return result;
}

std::string tier_summary_line(const TierResult& result) {
  return "tiered " + std::to_string(result.files) + " file(s): " + with_commas(result.parquet_bytes) + " -> " +
         with_commas(result.qel_bytes) + " B = " + (result.ratio ? repr_float(*result.ratio) : "0") + "x smaller";
}

}  // namespace qel
