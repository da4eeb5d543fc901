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
// the file system allows, so a killed gateway leaves none); what the folder
// holds, and eviction, least recently used first, is kept in memory
// (cache_inventory.h), so a miss costs the same however full the folder is.
//
// What is served is what was published, for the table as it is now: every
// entry, in memory, on disk or still sending, carries the source it was
// made from (served_source.h) and answers only while the folder still holds
// that source. A cache file answers only when it is a regular file opened
// without following a link or waiting, and its bytes are what its
// publication record (cache_publication.h) says: their SHA-256 is checked
// once per state of the file, and that finding remembered while it stands.
// Whether a file's bytes may be trusted is decided by one rule, for every
// file the gateway reads or sends from (file_trust.h): a check is made, and
// a file read or sent, only in a state no write can hide in (waited for,
// aside, when the file changed within a timestamp step), and what it found
// stands only while the file stays in that state. A plain file is copied
// into the cache only so, and its copy answers for it only while a check
// found the plain file holding the copy's bytes. The gateway's own
// bookkeeping (a publication's rename, eviction, the time of a file's last
// use kept for the eviction order) moves nothing that rule reads. A file
// written through a shared writable mapping changes without its state
// moving: nothing here can see that. Every file of the served folder is
// opened once without waiting and read through that descriptor (a
// container's conversion included), so a FIFO put in its place never holds
// a request.
//
// The cache folder is checked once and held open (cache_folder.h): every
// cache file and record is reached through the folder that was checked, and
// one of another user's is never served.
//
// A container and its sidecar are judged unservable only once both have
// settled (file_trust.h): one caught as it is written (cut short, or a
// container whose sidecar is not there yet) is waited for, aside, and read
// again. A container with nothing at its sidecar's name beside a plain
// file of the name is a tiering under way: the plain file is served
// (served_source.h).
//
// A reply sent from a file (a cache file, or a plain file of the folder)
// is sent only from a state of it that can be trusted and checked once its
// bytes are all read: a file that moved meanwhile ends the reply short, never
// whole with bytes of two versions; one that keeps moving is answered 503.
//
// A cache folder that cannot take a file (a full disk, a folder removed)
// costs the cache, never the reply: a plain file is sent from itself,
// opened for each request (the memory cache names it, holding no
// descriptor), a conversion from memory when its Parquet fits the
// conversion allowance (else 503), its reply kept before its head (where no
// temporary file can take it, in memory within the conversion allowance,
// else 503 before the head); the failure is noted once on standard error.
// The gateway's own failures (no room for a conversion's working file
// beyond what memory may hold instead, no memory, no descriptors, a thread
// that cannot start, an I/O error under a container) are answered 503 with
// Retry-After, never as the container's; a conversion reads its table on
// its own thread, so that none of its failures can end the process.
//
// Conversions are admitted by their estimated memory against an allowance
// (conversions beyond it wait their turn; one admitted by a guess, its
// sidecar older than the text's size, decodes while no other such one does
// and is admitted again by that size once it has decoded the text), write
// their Parquet straight into the cache file, and once none is at work the
// memory they used goes back to the system. A request that waits for the work of others (a conversion's turn,
// another request's materialisation or check) steps aside from the server's
// running requests meanwhile, so requests that need no such work are never
// held up; where no more requests may step aside, it is answered 503 with
// Retry-After.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/errors.h"
#include "lakehouse/cache_publication.h"
#include "lakehouse/checked_states.h"
#include "lakehouse/served_source.h"
#include "server/request_threads.h"

namespace qel {
namespace http {
class HttpServer;
class HttpExchange;
class ReplyFile;
}  // namespace http
class CacheFolder;
class CacheInventory;
class MemoryBudget;

// Appended to a Parquet file's whole name to name its container.
inline const std::string QEL_SUFFIX = ".qel";

// A container the gateway will not serve: it cannot vouch for the table it
// would materialise (no sidecar, or one that does not fit the container, or
// a container that does not decode, or no regular file), and both files
// had settled when they were read. Answered 500; the container is kept.
class UnservableContainer : public Error {
 public:
  explicit UnservableContainer(const std::string& message) : Error(message) {}
  const char* kind() const noexcept override;
};

// A request the gateway cannot answer now: its wait for the work of others
// would hold a place other requests need (too many wait already), or a
// conversion the cache folder cannot take is larger than what may be held
// in memory. Answered 503 with Retry-After.
class GatewayUnavailable : public Error {
 public:
  GatewayUnavailable(const std::string& message, int retry_after_seconds)
      : Error(message), retry_after_seconds_(retry_after_seconds) {}
  const char* kind() const noexcept override;
  int retry_after_seconds() const { return retry_after_seconds_; }

 private:
  int retry_after_seconds_;
};

using Bytes = std::shared_ptr<const std::string>;

// How a request waits for the work of other requests: the server's
// HttpExchange::wait_outside, so the wait holds no place among its running
// requests. Empty (a library call): the wait is made in place.
using StepAside = std::function<http::RequestThreads::OutsideWait()>;

// What the gateway serves for a key: its bytes and, when it has it open,
// the file that holds exactly those bytes (a cache file, or a plain file of
// the served folder no cache took; for a reply, the file alone may be
// there: then it holds what is served), and the source both were made from.
struct GatewayEntity {
  Bytes data;
  std::shared_ptr<const http::ReplyFile> file;
  ServedSource source;
  // Whose `file` is: the gateway's cache file, or the served folder's own.
  FileRole file_role = FileRole::cache;
  // The state of `file` in which its bytes were found to be what is served
  // (file_trust.h): they are read and sent only while it holds
  // (ColdTierGateway::fetch, serve).
  CheckedState file_state;
};

// The conversion allowance by default, in MiB.
inline constexpr std::int64_t DEFAULT_CONVERSION_MEMORY_MB = 1024;

class ColdTierGateway {
 public:
  // `cache_dir` absent or empty: a per-user folder in the system's temporary
  // folder ("qel_coldtier_cache-UID", made 0700 and refused when it is a
  // symbolic link, not a folder, not ours or open to others) with a
  // sub-folder per served folder. An explicit folder is used as given,
  // created with its parents (0700) when missing, and refused (OSError) when
  // it is not ours or others may write in it (a folder of mode 777 or 1777,
  // say): another user could plant files it serves. Either is held open
  // from then on and every cache file and record reached through it
  // (cache_folder.h). `max_cache_mb` bounds each
  // cache; `conversion_memory_mb` is the memory that the conversions running
  // at once may be estimated to take (one larger than it runs alone). Either
  // out of range (negative, or past what bytes can count) is an
  // InvalidValue.
  explicit ColdTierGateway(const std::string& root, std::string host = "127.0.0.1", int port = 0,
                           const std::optional<std::string>& cache_dir = std::nullopt, std::int64_t max_cache_mb = 2048,
                           std::int64_t conversion_memory_mb = DEFAULT_CONVERSION_MEMORY_MB);
  ColdTierGateway(const ColdTierGateway&) = delete;
  ColdTierGateway& operator=(const ColdTierGateway&) = delete;
  ~ColdTierGateway();

  const std::string& root() const { return root_; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  // The cache folder as it was named (the default's path when none was).
  const std::string& cache_dir() const;
  std::int64_t max_cache() const { return max_cache_; }
  std::int64_t max_mem() const { return max_mem_; }

  // The key's disk cache file: cache_dir / (SHA-1 hex of the key) ".parquet"
  // (the gateway itself reaches it through the folder it holds open).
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
  // bytes in memory. A plain file the cache folder cannot take is its own
  // file, opened for this request (and only with `bytes_needed` read into
  // memory). A file is answered only in a state that can be trusted (waited
  // for, aside, when it changed within a timestamp step: file_trust.h), so
  // that a read of its bytes can tell by the state after it whether they
  // moved meanwhile (serve() ends a reply short when they did; bytes read
  // here are taken again).
  // GatewayUnavailable (503) when it cannot step aside, or when the file
  // changed each of three times it was taken.
  GatewayEntity fetch(const std::string& key, bool bytes_needed = true, const StepAside& step_aside = {});
  // Trims the disk cache to max_cache() bytes, least recently used first,
  // by what the gateway knows of its folder (cache_inventory.h).
  void evict_if_needed();

  // Starts serving on a thread of its own; returns "http://HOST:PORT" with
  // the bound port. Socket errors propagate.
  std::string start();
  // Stops serving and ends the server, which waits for the requests still
  // running within its stop's grace (idempotent; nothing when never
  // started). A request still running after it goes on using this gateway:
  // a program must then not destroy it (threads_left_running()).
  void stop();

  // Answers one request (GET or HEAD) of the HTTP server. Every request
  // gets a reply, a failure before it begins included: the gateway's own
  // (server_failure.h) 503 with Retry-After, a name that is there but no
  // regular file it may read (a folder, a FIFO) 403, a container it cannot
  // vouch for 500 "Container Cannot Be Served", anything else 500.
  void serve(http::HttpExchange& exchange);

  std::uint64_t hits() const;
  std::uint64_t misses() const;
  std::int64_t mem_bytes() const;
  // Whether the memory cache holds `key`, and its value (for tests).
  Bytes mem_value(const std::string& key) const;
  std::size_t mem_entries() const;
  // The allowance conversions are admitted against (for tests, which hold it
  // to keep conversions waiting).
  const std::shared_ptr<MemoryBudget>& conversion_memory() const { return conversion_memory_; }
  // What is remembered of checked files, and the cache files replies hold
  // open (for tests).
  const CheckedStates& checked_states() const { return checked_; }
  std::size_t open_file_entries() const;
  // File times are read rounded down to a multiple of `step_ns` (1, the
  // default: as the file system keeps them). A test reads them as a file
  // system with whole-second timestamps would stamp them.
  void read_file_times_in_steps_of(std::int64_t step_ns) { trust_ = FileTrust(step_ns); }

 private:
  // An entry of the memory cache: bytes, or the name of a plain file the
  // disk cache could not take, served from the file itself (opened for each
  // request while it is the one recorded: nothing is held open between
  // requests, so a file removed or replaced is never kept).
  struct MemEntry {
    Bytes data;
    bool own_file;
    ServedSource source;
    std::list<std::string>::iterator order;
    // For bytes of a plain source, the state a check found it holding them
    // in; for a plain file's own, the state its last reply trusted.
    std::optional<CheckedState> source_state;
  };
  struct OpenFile {
    std::weak_ptr<const http::ReplyFile> file;
    CachePublication publication;              // what its bytes must be
    std::optional<CheckedState> checked;       // the state in which they were found so
    std::optional<CheckedState> source_state;  // a plain source found to hold them, in that state
  };
  // What one materialisation made, and what became of it.
  struct Made {
    GatewayEntity entity;
    bool published = false;                    // its file is the key's cache file
    std::optional<CheckedState> source_state;  // a plain source found to hold its bytes, in that state
    bool own_file = false;                     // its file is a plain file's own, which the memory cache names
  };
  // What find() found for a key: the entity, and whether bytes a library
  // call reads of its file go to the memory cache (those of a cache file,
  // never a plain file's own), with what is known of their plain source.
  struct Found {
    GatewayEntity entity;
    bool bytes_cached = false;
    std::optional<CheckedState> source_state;
  };
  // What a publication does once the bytes are written.
  enum class AfterWrite {
    publish,     // put the file in place
    serve_only,  // serve it to the requests that made it, cache nothing
    discard,     // nothing: the bytes do not stand for their source
  };
  // The caller holds lock_.
  void mem_put(const std::string& key, const Bytes& data, bool own_file, const ServedSource& source,
               const std::optional<CheckedState>& source_state);
  void mem_erase(std::unordered_map<std::string, MemEntry>::iterator entry);
  std::optional<GatewayEntity> memory_hit(const std::string& key, const ServedSource& source,
                                          const StepAside& step_aside);
  // The key's cache file when it answers for `source` (see above).
  std::optional<Found> disk_hit(const std::string& key, const ServedSource& source, const StepAside& step_aside);
  // The check of an open cache file (at `path`) with the stamp `stamp`
  // against its record.
  CheckedStates::Finding check_cache_file(const std::string& key, const std::string& path, const http::ReplyFile& file,
                                          const FileStamp& stamp, const StepAside& step_aside) const;
  // The state in which the open cache file `file` (with the stamp `stamp`)
  // holds what `publication` records, when it does in one that can be
  // trusted.
  std::optional<CheckedState> check_cache_bytes(const http::ReplyFile& file, const FileStamp& stamp,
                                                const CachePublication& publication, const StepAside& step_aside) const;
  // The state in which the plain file of `source` (in that state) holds
  // what `same` finds in it, checked through a descriptor of its own: when it
  // does, in one that can be trusted.
  std::optional<CheckedState> check_plain(const std::string& key, const ServedSource& source,
                                          const std::function<bool(const http::ReplyFile&)>& same,
                                          const StepAside& step_aside) const;
  Made produce(const std::string& key, const ServedSource& source, const StepAside& step_aside);
  // A plain file's bytes copied into the cache, from a state that can be
  // trusted and only when the file stays in it through the copy; its own
  // open file when the cache folder cannot take it; GatewayUnavailable when
  // every copy found it changing.
  Made copy_plain(const std::string& key, const StepAside& step_aside);
  // A container's table as Parquet, its files opened once, admitted by its
  // estimated memory; a failure of the gateway's own (server_failure.h, or
  // any errno) a GatewayUnavailable, one of the container an
  // UnservableContainer, but only once both files have settled (a young
  // one is waited for, aside, and the pair taken again; GatewayUnavailable
  // when they moved each of three times).
  Made convert(const std::string& key, const std::string& container, const StepAside& step_aside);
  // The container and its sidecar (none: nothing at its name) as a
  // conversion opened them, each with the state it was found in before
  // its bytes were read: what a judgement that they cannot be served
  // rests on.
  struct ContainerLook {
    std::shared_ptr<const http::ReplyFile> container;
    CheckedState container_state;
    std::shared_ptr<const http::ReplyFile> sidecar;
    CheckedState sidecar_state;
  };
  // Whether both files of `look` had settled when they were read
  // (file_trust.h) and are still in those states.
  bool settled_pair(const ContainerLook& look) const;
  // convert() before its failures are judged, once; `look` is filled in
  // once both files are open as regular files (before that, a failure is
  // judged at once: a FIFO or a folder is never waited for).
  Made convert_container(const std::string& key, const std::string& container, const StepAside& step_aside,
                         ContainerLook& look);
  // produce(), publish and cache: the one materialisation of a key that
  // requests missing it at the same time share.
  Made materialize_once(const std::string& key, const ServedSource& source, const StepAside& step_aside);
  // The registry of cache files held open by replies (with lock_ held).
  void remember_open(const std::string& key, const std::shared_ptr<const http::ReplyFile>& file,
                     const CachePublication& publication, const std::optional<CheckedState>& checked,
                     const std::optional<CheckedState>& source_state);
  // The key's file in the registry while it answers for `source` and its
  // bytes are still what was published, and the state they were found in
  // (without lock_ held).
  std::shared_ptr<const http::ReplyFile> open_file_of(const std::string& key, const ServedSource& source,
                                                      CheckedState& state, const StepAside& step_aside);
  // fetch() before its file's state is trusted and its bytes read.
  Found find(const std::string& key, bool bytes_needed, const StepAside& step_aside);
  // What a memory entry naming a plain file's own file keeps of a reply's
  // trusted state of it, so the next reply of that state need not wait.
  void note_own_file_state(const std::string& key, const GatewayEntity& entity);
  // Publishing a conversion's table, or a plain file's bytes, to the disk
  // cache: the published file open; or, as `after_write` (given the digest
  // of what was written) says, the written file served alone or nothing;
  // or, when the cache folder cannot take it, what `refused` makes instead
  // (noted once).
  // `source_state`: for a plain file copied, the state it was copied in.
  template <class Write, class AfterWriteCheck, class Refused>
  std::optional<Made> publish(const std::string& key, const ServedSource& source,
                              const std::optional<CheckedState>& source_state, const Write& write,
                              const AfterWriteCheck& after_write, const Refused& refused);
  void note_cache_failure(const std::string& key, const std::string& why);
  // What is known of the cache files `names` (no longer there) forgotten.
  void forget_cache_files(const std::vector<std::string>& names);
  // `wait` made through `step_aside` (see StepAside).
  static void wait_for_others(const StepAside& step_aside, const std::function<void()>& wait);
  // The same, as the trust rule's waits take it.
  static FileTrust::Wait waiter(const StepAside& step_aside);

  std::string root_;
  std::string host_;
  int port_;
  std::unique_ptr<CacheFolder> cache_folder_;
  std::int64_t max_cache_;
  // What the cache folder holds, in the order of use.
  std::unique_ptr<CacheInventory> inventory_;
  std::list<std::string> mem_order_;  // least recently used first
  std::unordered_map<std::string, MemEntry> mem_;
  std::int64_t mem_bytes_ = 0;
  // What the entries themselves take besides their bytes, counted against
  // the budget too, so that entries of empty files cannot grow without end.
  std::int64_t mem_overhead_ = 0;
  std::int64_t max_mem_;
  std::shared_ptr<MemoryBudget> conversion_memory_;
  // One conversion at a time decodes a text of a size its sidecar does not
  // record (a budget of 0: one grant at a time).
  std::shared_ptr<MemoryBudget> unsized_decodes_;
  // Bytes held in memory for replies that neither the server's allowance
  // for unsent replies nor a temporary file could take (serve()).
  struct HeldReplyBytes;
  std::shared_ptr<HeldReplyBytes> held_reply_bytes_;
  FileTrust trust_;
  mutable std::mutex lock_;
  std::uint64_t hits_ = 0;
  std::uint64_t misses_ = 0;
  int conversions_running_ = 0;
  bool cache_failure_noted_ = false;
  // Keys being materialised, with the result their later askers wait for
  // and the source it is made from.
  struct Producing {
    std::shared_future<Made> result;
    ServedSource source;
  };
  std::unordered_map<std::string, Producing> producing_;
  // Cache files that replies hold open, by key.
  std::unordered_map<std::string, OpenFile> open_files_;
  std::size_t open_files_after_sweep_ = 0;
  // Cache files (and their plain sources) checked, by cache file name.
  CheckedStates checked_;
  std::unique_ptr<http::HttpServer> httpd_;
};

// The request target's key: every leading "/" removed, cut at the first "?".
std::string gateway_key(const std::string& target);
// Whether a key is refused (403): it holds "/", "..", ":" or "\".
bool gateway_key_refused(const std::string& key);
// The longest request target answered (8 KiB, as common servers take):
// a longer one is 414.
inline constexpr std::size_t MAX_GATEWAY_TARGET_BYTES = 8192;
// A key as a report line quotes it: printed (repr_text), and cut after its
// first 100 characters, saying how long it was.
std::string logged_key(const std::string& key);

}  // namespace qel
