// Directory tiering with a read-back check before each removal, which
// removes a file only while its name is still the file that was read.
#include "lakehouse/tier_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <set>
#include <utility>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/held_source.h"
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

// A failure that ends the run rather than one file's tiering: the machine
// refused what the run needed (memory, room or quota on the disk, a
// file-size limit, descriptors, a thread) or failed underneath (an I/O
// error, a read-only file system). Every file after it would meet it too,
// and a check it cut short found nothing, of the file nor of its container.
bool ends_the_run(const std::exception& failure) { return is_machine_failure(failure); }

// A file that changed since it was held: kept as it is, never counted.
void keep_changed(const std::string& path, const std::string& change, TierResult& result) {
  std::cout << "  !! changed while it was tiered, not tiering: " << path << " (it " << change << ")" << std::endl;
  result.failed.push_back(path);
}

// Removes the held Parquet file, whose container (of `container_bytes`) holds
// its table, while its name is still that file as it was held; counts it
// then. A file changed meanwhile is kept, and false returned.
bool remove_and_count(const HeldSource& held, std::uint64_t container_bytes, TierResult& result) {
  if (const std::optional<std::string> change = held.remove_if_unchanged()) {
    keep_changed(held.path(), *change, result);
    return false;
  }
  result.parquet_bytes += static_cast<std::int64_t>(held.size());
  result.qel_bytes += static_cast<std::int64_t>(container_bytes);
  result.files += 1;
  return true;
}

// A Parquet file whose container name is taken. Returns whether the file is
// still to be converted (the container there held nothing of its own and is
// gone); otherwise it was settled here: finished (the container holds its
// table), kept beside a container of other data, which is never replaced,
// or kept because it changed.
bool settle_taken_name(const HeldSource& held, const std::string& out, TierResult& result) {
  const std::string& path = held.path();
  // What is there is held before it is judged too: a container written
  // again goes only while it is still the one judged.
  std::optional<HeldSource> found;
  ContainerBeside stored;
  try {
    struct stat st {};
    if (::lstat(out.c_str(), &st) == 0 && S_ISREG(st.st_mode)) found.emplace(out);
    stored = check_container_beside(held, out);
  } catch (const std::exception& error) {
    if (const std::optional<std::string> change = held.change()) {
      keep_changed(path, *change, result);
      return false;
    }
    if (ends_the_run(error)) throw;
    // One file that cannot be judged never stops the run.
    std::cout << "  !! cannot check the container already there, not tiering: " << path << " (" << error.what() << ")"
              << std::endl;
    result.kept.push_back(path);
    return false;
  }
  // What the judgement rests on must still be there as it was judged.
  const auto keep_beside_changed = [&](const std::string& change) {
    std::cout << "  !! stored container changed while it was checked, not tiering: " << path << " (it " << change << ")"
              << std::endl;
    result.kept.push_back(path);
    return false;
  };
  if (stored == ContainerBeside::holds_source_table) {
    std::cout << "  finishing an earlier tiering (its container holds this table): " << path << std::endl;
    if (!found) return keep_beside_changed("was replaced by another file");
    if (const std::optional<std::string> change = found->change()) return keep_beside_changed(*change);
    // The container is an earlier run's: it stays whatever became of the file.
    remove_and_count(held, found->size(), result);
    return false;
  }
  if (stored == ContainerBeside::holds_source_csv) {
    if (!found) return keep_beside_changed("was replaced by another file");
    if (const std::optional<std::string> change = discard_found_container(*found)) return keep_beside_changed(*change);
    return true;
  }
  std::cout << "  !! stored container does not hold this file's table, not tiering: " << path << std::endl;
  result.kept.push_back(path);
  return false;
}

// Tiers the held file: its container is made from the file held and
// compared with its table, and the file is removed only while its name is
// still that file, unchanged. Whatever ends this short of the removal
// takes the container this run made with it.
void tier_held(const HeldSource& held, const std::string& out, std::optional<std::int64_t> row_group,
               TierResult& result) {
  struct stat st {};
  if (::lstat(out.c_str(), &st) == 0 && !settle_taken_name(held, out, result)) return;
  ContainerMadeHere made(held, out, row_group);
  if (!made.holds_source_table()) {
    made.discard();
    // A file that changed says more than a table that did not come back.
    if (const std::optional<std::string> change = held.change()) return keep_changed(held.path(), *change, result);
    std::cout << "  !! VERIFY FAILED, not tiering: " << held.path() << std::endl;
    return;
  }
  // The file goes on the strength of its container: that one, still there.
  if (!made.intact()) {
    made.discard();
    std::cout << "  !! its container changed before it could be removed, not tiering: " << held.path() << std::endl;
    result.failed.push_back(held.path());
    return;
  }
  if (remove_and_count(held, made.bytes(), result)) static_cast<void>(made.keep());
}

// One file's turn: held from before its first read, then tiered. A failure
// of this file (one that cannot be read, cut short, removed, a container
// name taken meanwhile) is said on its line and the run goes on; a
// failure of the machine ends it (ends_the_run).
void tier_file(const std::string& path, std::optional<std::int64_t> row_group, TierResult& result) {
  std::optional<HeldSource> held;
  try {
    held.emplace(path);
    tier_held(*held, path + QEL_SUFFIX, row_group, result);
  } catch (const std::exception& failure) {
    if (held) {
      if (const std::optional<std::string> change = held->change()) return keep_changed(path, *change, result);
    }
    if (ends_the_run(failure)) throw;
    std::cout << "  !! FAILED, not tiering: " << path << " (" << kind_name(failure) << ": " << failure.what() << ")"
              << std::endl;
    result.failed.push_back(path);
  }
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
    struct stat st {};
    // Judged as it is now, when its turn comes: opening a FIFO (or a device)
    // would wait for a writer that may never come.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      std::cout << "  !! not a regular file, not tiering: " << path << std::endl;
      continue;
    }
    tier_file(path, row_group, result);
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
