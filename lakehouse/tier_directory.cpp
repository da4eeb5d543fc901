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
#include "lakehouse/cold_tier_gateway.h"
#include "lakehouse/parquet_bridge.h"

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

// The container holds the source's values: read back and compared, with
// any failure of the read-back counting as a mismatch.
bool container_matches(const std::string& source, const std::string& container) {
  try {
    auto original = read_table(source);
    auto back = from_qel_table(container);
    return same_table_values(*original, *back);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::vector<std::string> find_parquet_files(const std::string& root) {
  std::set<std::pair<dev_t, ino_t>> entered;
  std::vector<std::string> found;
  walk(root, entered, found);
  return found;
}

TierResult tier_dir_to_qel(const std::string& root, std::optional<std::int64_t> row_group) {
  TierResult result;
  for (const std::string& path : find_parquet_files(root)) {
    const std::string out = path + QEL_SUFFIX;
    // A container already there may be the only copy of older data (its
    // Parquet file went when it was tiered): the run ends here instead.
    to_qel(path, out, row_group, {}, ExistingContainer::Refuse);
    if (!container_matches(path, out)) {
      remove_quietly(out);
      remove_quietly(out + ".schema.json");
      std::cout << "  !! VERIFY FAILED, not tiering: " << path << std::endl;
      continue;
    }
    const auto parquet_size = static_cast<std::int64_t>(file_size(path));
    const auto qel_size = static_cast<std::int64_t>(file_size(out));
    result.parquet_bytes += parquet_size;
    result.qel_bytes += qel_size;
    result.files += 1;
    if (::unlink(path.c_str()) != 0) raise_os_error(errno, path);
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
