// The cold-tier gateway: serves over HTTP the Parquet files of a folder
// whose contents are stored as queryable containers ("<name>.parquet.qel"
// with its schema sidecar), materialising value-exact Parquet from a
// container once and answering later requests, byte ranges included, from
// a bounded disk cache and a bounded in-memory cache. A plain file of the
// requested name is served (and cached) the same way when there is no
// container.
//
// Keys are flat file names; the request handler refuses names holding "/",
// "\", ":" or ".." before they reach the caches. Requests that miss both
// caches for one key at the same time share one materialisation. Replies
// are sent from the cache file the bytes were published to or found in
// (open, so an eviction meanwhile does not disturb them; a reply that finds
// the key in the disk cache reads none of it into memory, nor into the
// memory cache) and otherwise from the memory cache's shared bytes, so a
// reply never costs a private copy, whatever the number of clients or the
// file's size, and what clients leave unread is bounded by the HTTP
// server's budget.
// While replies still send from a cache file that eviction has removed,
// later requests for its key are answered from that file too, instead of
// materialising the key again. Cache files are named by
// the SHA-1 of the key and published complete through a temporary file of
// their own (unique per writer, so two threads never share one; unnamed where
// the file system allows, so a killed gateway leaves none); eviction counts
// and removes only "*.parquet" entries, oldest modification time first.
//
// What is served is what was published, for the table as it is now: every
// entry, in memory, on disk or still sending, carries the source it was
// made from (served_source.h) and answers only while the folder still holds
// that source. A cache file answers only when it is a regular file opened
// without following a link or waiting, and its bytes are what its
// publication record (cache_publication.h) says: their SHA-256 is checked
// once per state of the file (device, inode, size, modification and change
// times), and remembered for that state only once the file's change time
// lies before the check began, so a write in the same clock tick as the
// check is still seen. A cache folder that cannot take a file (a full disk,
// a folder removed) costs the cache, never the reply: the bytes are served
// and kept in memory, the failure noted once on standard error.
//
// Conversions are admitted by their estimated memory against an allowance
// (conversions beyond it wait their turn), write their Parquet straight into
// the cache file, and once none runs the memory they used goes back to the
// system.
#pragma once

#include <cstdint>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/errors.h"
#include "lakehouse/cache_publication.h"
#include "lakehouse/served_source.h"

namespace qel {
namespace http {
class HttpServer;
class HttpExchange;
class ReplyFile;
}  // namespace http
class MemoryBudget;

// Appended to a Parquet file's whole name to name its container.
inline const std::string QEL_SUFFIX = ".qel";

// A container the gateway will not serve: it cannot vouch for the table it
// would materialise (no sidecar, or one that does not fit the container, or
// a container that does not decode, or no regular file). Answered 500; the
// container is kept.
class UnservableContainer : public Error {
 public:
  explicit UnservableContainer(const std::string& message) : Error(message) {}
  const char* kind() const noexcept override;
};

using Bytes = std::shared_ptr<const std::string>;

// What the gateway serves for a key: its bytes and, when it has it open,
// the cache file that holds exactly those bytes (for a reply, the file
// alone may be there: then it holds what is served), and the source both
// were made from.
struct GatewayEntity {
  Bytes data;
  std::shared_ptr<const http::ReplyFile> file;
  ServedSource source;
};

// The conversion allowance by default, in MiB.
inline constexpr std::int64_t DEFAULT_CONVERSION_MEMORY_MB = 1024;

class ColdTierGateway {
 public:
  // `cache_dir` absent or empty: a per-user folder in the system's temporary
  // folder ("qel_coldtier_cache-UID", made 0700 and refused when it is a
  // symbolic link, not a folder, not ours or open to others) with a
  // sub-folder per served folder. An explicit folder is used as given,
  // created with its parents when missing. `conversion_memory_mb` is the
  // memory that the conversions running at once may be estimated to take
  // (one larger than it runs alone).
  explicit ColdTierGateway(const std::string& root, std::string host = "127.0.0.1", int port = 0,
                           const std::optional<std::string>& cache_dir = std::nullopt, std::int64_t max_cache_mb = 2048,
                           std::int64_t conversion_memory_mb = DEFAULT_CONVERSION_MEMORY_MB);
  ColdTierGateway(const ColdTierGateway&) = delete;
  ColdTierGateway& operator=(const ColdTierGateway&) = delete;
  ~ColdTierGateway();

  const std::string& root() const { return root_; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::string& cache_dir() const { return cache_dir_; }
  std::int64_t max_cache() const { return max_cache_; }
  std::int64_t max_mem() const { return max_mem_; }

  // The key's disk cache file: cache_dir / (SHA-1 hex of the key) ".parquet".
  std::string cache_path(const std::string& key) const;
  // The bytes served for `key` (from memory, the disk cache, the container
  // or the plain file, in that order), or nullptr when there is none. A
  // container whose typed read fails is an UnservableContainer; any other
  // failure propagates; nothing is cached on a failed conversion.
  Bytes materialize(const std::string& key);
  // materialize(), with the key's cache file open when it has one: the one
  // the bytes came from or went to, or, for a memory hit, one that replies
  // still send from. With `bytes_needed` false (a reply) a disk hit, and a
  // conversion published to the disk cache, is the open file alone: its
  // bytes are neither read nor put in the memory cache.
  // Then too, with neither cache holding the key, a cache file that eviction
  // removed while replies still send from it answers (a hit), without its
  // bytes in memory.
  GatewayEntity fetch(const std::string& key, bool bytes_needed = true);
  // Trims the disk cache to max_cache() bytes, oldest first.
  void evict_if_needed();

  // Starts serving on a thread of its own; returns "http://HOST:PORT" with
  // the bound port. Socket errors propagate.
  std::string start();
  // Stops serving (idempotent; nothing when never started).
  void stop();

  // Answers one request (GET or HEAD) of the HTTP server.
  void serve(http::HttpExchange& exchange);

  std::uint64_t hits() const;
  std::uint64_t misses() const;
  std::int64_t mem_bytes() const;
  // Whether the memory cache holds `key`, and its value (for tests).
  Bytes mem_value(const std::string& key) const;
  std::size_t mem_entries() const;

 private:
  struct MemEntry {
    Bytes data;
    ServedSource source;
    std::list<std::string>::iterator order;
  };
  struct OpenFile {
    std::weak_ptr<const http::ReplyFile> file;
    CachePublication publication;      // what its bytes must be
    std::optional<FileStamp> checked;  // the state in which they were found so
  };
  // A cache file whose bytes were found to be what its record says, in the
  // state it had then.
  struct VerifiedFile {
    FileStamp stamp;
    CachePublication publication;
  };

  // The caller holds lock_.
  void mem_put(const std::string& key, const Bytes& data, const ServedSource& source);
  // The key's cache file when it answers for `source` (see above).
  std::optional<GatewayEntity> disk_hit(const std::string& key, const ServedSource& source, bool bytes_needed);
  // The record of the open cache file in the state `stamp`, when its bytes
  // are what the record says.
  std::optional<CachePublication> verified_publication(const std::string& key, const http::ReplyFile& file,
                                                       const FileStamp& stamp);
  GatewayEntity produce(const std::string& key, const ServedSource& source);
  // A container's table as Parquet, admitted by its estimated memory.
  GatewayEntity convert(const std::string& key, const ServedSource& source, const std::string& container);
  // produce(), publish and cache: the one materialisation of a key that
  // requests missing it at the same time share.
  GatewayEntity materialize_once(const std::string& key, const ServedSource& source);
  // The registry of cache files held open by replies (with lock_ held).
  void remember_open(const std::string& key, const std::shared_ptr<const http::ReplyFile>& file,
                     const CachePublication& publication, const std::optional<FileStamp>& checked);
  // The key's file in the registry while it answers for `source` and its
  // bytes are still what was published (without lock_ held).
  std::shared_ptr<const http::ReplyFile> open_file_of(const std::string& key, const ServedSource& source);
  // Publishing a conversion's table, or a plain file's bytes, to the disk
  // cache: the entity with the published file open; or, when the cache
  // folder cannot take it, the bytes in memory (noted once).
  template <class Write, class InMemory>
  GatewayEntity publish(const std::string& key, const ServedSource& source, const Write& write,
                        const InMemory& in_memory);
  void note_cache_failure(const std::string& key, const std::string& why);

  std::string root_;
  std::string host_;
  int port_;
  std::string cache_dir_;
  std::int64_t max_cache_;
  std::list<std::string> mem_order_;  // least recently used first
  std::unordered_map<std::string, MemEntry> mem_;
  std::int64_t mem_bytes_ = 0;
  std::int64_t max_mem_;
  std::shared_ptr<MemoryBudget> conversion_memory_;
  mutable std::mutex lock_;
  std::uint64_t hits_ = 0;
  std::uint64_t misses_ = 0;
  int conversions_running_ = 0;
  bool cache_failure_noted_ = false;
  // Keys being materialised, with the result their later askers wait for
  // and the source it is made from.
  struct Producing {
    std::shared_future<GatewayEntity> result;
    ServedSource source;
  };
  std::unordered_map<std::string, Producing> producing_;
  // Cache files that replies hold open, by key.
  std::unordered_map<std::string, OpenFile> open_files_;
  std::size_t open_files_after_sweep_ = 0;
  // Cache files checked against their records, by key, and the locks that
  // make requests for one key check its file once.
  std::unordered_map<std::string, VerifiedFile> verified_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> verifying_;
  std::unique_ptr<http::HttpServer> httpd_;
};

// The request target's key: every leading "/" removed, cut at the first "?".
std::string gateway_key(const std::string& target);
// Whether a key is refused (403): it holds "/", "..", ":" or "\".
bool gateway_key_refused(const std::string& key);

}  // namespace qel
