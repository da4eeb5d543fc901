// The disk cache folder's bookkeeping: which cache files it holds, the room
// they take, the order of their last use, and eviction to the budget, kept
// in memory so that a publication or a hit costs the same however many files
// the folder holds. The folder is read once (at start, and again only when
// the folder checked at start was made again in its place); from then on
// the gateway's own publications, hits and evictions keep the account. A
// file someone else removed is found gone when eviction or a hit reaches
// it; one someone else put there counts once a hit serves it, or from the
// next start.
//
// Cache files are the folder's "*.parquet" regular files (never what a
// link points to; the gateway's temporary files never end so); each has its
// record "<file>.published" (cache_publication.h) beside it, whose
// modification time is its last use on disk: read at start for the order,
// moved by a hit once it lies more than a minute back (never the cache
// file's own time, which tells a write to it), and removed with the file.
// The order in memory takes every use as it happens.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace qel {

class HeldFolder;

class CacheInventory {
 public:
  // Names whose cache files are no longer there (removed by eviction, or
  // found gone): what the caller knew of them goes too.
  using Names = std::vector<std::string>;

  // The account of `folder`, read now, to be held to `budget` bytes.
  CacheInventory(std::shared_ptr<const HeldFolder> folder, std::int64_t budget);
  CacheInventory(const CacheInventory&) = delete;
  CacheInventory& operator=(const CacheInventory&) = delete;

  // Each call is given the folder the cache uses now (CacheFolder::held());
  // another folder than the last one is read first, and the names of the
  // one before are among those returned.

  // The cache file `name` (of `size` bytes) put in place with its record
  // now, replacing what the name held; then eviction to the budget.
  Names published(const std::shared_ptr<const HeldFolder>& folder, const std::string& name, std::int64_t size);
  // A hit on the cache file `name` (`size` bytes), whose record's
  // modification time is `record_modified_ns`: used now. Counted from now on
  // when the account did not hold it (a file put there by someone else).
  Names used(const std::shared_ptr<const HeldFolder>& folder, const std::string& name, std::int64_t size,
             std::int64_t record_modified_ns);
  // A look at `name` found no cache file there (nothing, or no regular
  // file): it takes no room.
  Names gone(const std::shared_ptr<const HeldFolder>& folder, const std::string& name);
  // Removes cache files, least recently used first, with their records,
  // until what the account holds fits the budget. A file that cannot be
  // removed (but for one already gone) stays counted and is passed over.
  Names evict(const std::shared_ptr<const HeldFolder>& folder);

  // What the account holds (for tests and the benchmark).
  std::int64_t bytes() const;
  std::size_t files() const;

 private:
  struct Entry {
    std::int64_t size = 0;
    std::list<std::string>::iterator order;
  };

  // With mutex_ held: the account of `folder` when it is another than the
  // one held; the names of the one before go into `dropped`.
  void read_if_other(const std::shared_ptr<const HeldFolder>& folder, Names& dropped);
  void erase(std::unordered_map<std::string, Entry>::iterator entry);
  void evict_held(Names& removed);

  const std::int64_t budget_;
  mutable std::mutex mutex_;
  std::shared_ptr<const HeldFolder> folder_;
  std::list<std::string> order_;  // least recently used first
  std::unordered_map<std::string, Entry> entries_;
  std::int64_t bytes_ = 0;
};

}  // namespace qel
