// The cache folder's account: one read of the folder, then a map of its
// files and a list in the order of their use, both kept by the gateway's
// own work on the folder.
#include "lakehouse/cache_inventory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "common/file_trust.h"
#include "lakehouse/cache_folder.h"
#include "lakehouse/cache_publication.h"

namespace fs = std::filesystem;

namespace qel {
namespace {

// A hit moves its record's time, for the order after a restart, once the
// record's time lies further back than this: not a write for every hit.
constexpr std::int64_t kMarkUsedAfterNs = 60ll * 1000000000;

bool names_cache_file(const std::string& name) {
  return name.size() > 8 && name.compare(name.size() - 8, 8, ".parquet") == 0;
}

std::int64_t time_ns(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

}  // namespace

CacheInventory::CacheInventory(std::shared_ptr<const HeldFolder> folder, std::int64_t budget) : budget_(budget) {
  Names none;
  std::lock_guard<std::mutex> guard(mutex_);
  read_if_other(folder, none);
}

void CacheInventory::read_if_other(const std::shared_ptr<const HeldFolder>& folder, Names& dropped) {
  if (folder == folder_) return;
  for (const auto& [name, entry] : entries_) dropped.push_back(name);
  entries_.clear();
  order_.clear();
  bytes_ = 0;
  folder_ = folder;
  struct Found {
    std::string name;
    std::int64_t size;
    std::int64_t last_used_ns;
  };
  std::vector<Found> found;
  std::error_code ec;
  const std::string path = folder->path();
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!names_cache_file(name)) continue;
    const std::string file = folder->file(name);
    struct stat st {};
    // What takes room: the files themselves, never what a link points to.
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Last used when its record was last marked; a file without one (of
    // any origin), when it was written.
    struct stat record {};
    const bool has_record = ::lstat(publication_path(file).c_str(), &record) == 0 && S_ISREG(record.st_mode);
    found.push_back(
        {std::move(name), static_cast<std::int64_t>(st.st_size), time_ns(has_record ? record.st_mtim : st.st_mtim)});
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.last_used_ns < b.last_used_ns; });
  for (Found& file : found) {
    order_.push_back(file.name);
    entries_[std::move(file.name)] = Entry{file.size, std::prev(order_.end())};
    bytes_ += file.size;
  }
}

void CacheInventory::erase(std::unordered_map<std::string, Entry>::iterator entry) {
  bytes_ -= entry->second.size;
  order_.erase(entry->second.order);
  entries_.erase(entry);
}

CacheInventory::Names CacheInventory::published(const std::shared_ptr<const HeldFolder>& folder,
                                                const std::string& name, std::int64_t size) {
  Names removed;
  std::lock_guard<std::mutex> guard(mutex_);
  read_if_other(folder, removed);
  if (auto was = entries_.find(name); was != entries_.end()) erase(was);
  order_.push_back(name);
  entries_[name] = Entry{size, std::prev(order_.end())};
  bytes_ += size;
  evict_held(removed);
  return removed;
}

CacheInventory::Names CacheInventory::used(const std::shared_ptr<const HeldFolder>& folder, const std::string& name,
                                           std::int64_t size, std::int64_t record_modified_ns) {
  Names dropped;
  std::lock_guard<std::mutex> guard(mutex_);
  read_if_other(folder, dropped);
  auto entry = entries_.find(name);
  if (entry == entries_.end()) {
    order_.push_back(name);
    entry = entries_.emplace(name, Entry{0, std::prev(order_.end())}).first;
  } else {
    order_.splice(order_.end(), order_, entry->second.order);
  }
  bytes_ += size - entry->second.size;
  entry->second.size = size;
  // Only the order after a restart depends on the mark: a failure is
  // ignored.
  if (file_clock_now_ns() - record_modified_ns > kMarkUsedAfterNs) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    ::utimensat(AT_FDCWD, publication_path(folder->file(name)).c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  return dropped;
}

CacheInventory::Names CacheInventory::gone(const std::shared_ptr<const HeldFolder>& folder, const std::string& name) {
  Names dropped;
  std::lock_guard<std::mutex> guard(mutex_);
  read_if_other(folder, dropped);
  if (auto entry = entries_.find(name); entry != entries_.end()) {
    erase(entry);
    dropped.push_back(name);
  }
  return dropped;
}

CacheInventory::Names CacheInventory::evict(const std::shared_ptr<const HeldFolder>& folder) {
  Names removed;
  std::lock_guard<std::mutex> guard(mutex_);
  read_if_other(folder, removed);
  evict_held(removed);
  return removed;
}

void CacheInventory::evict_held(Names& removed) {
  for (auto next = order_.begin(); bytes_ > budget_ && next != order_.end();) {
    const auto entry = entries_.find(*next++);
    const std::string file = folder_->file(entry->first);
    // One someone else removed already takes no room either.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) continue;
    ::unlink(publication_path(file).c_str());
    removed.push_back(entry->first);
    erase(entry);
  }
}

std::int64_t CacheInventory::bytes() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return bytes_;
}

std::size_t CacheInventory::files() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return entries_.size();
}

}  // namespace qel
