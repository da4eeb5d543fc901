// The cold-tier gateway: materialisation, the disk and memory caches, and
// the HTTP handler with single byte ranges.
#include "lakehouse/cold_tier_gateway.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "common/crypto_library.h"
#include "common/file_io.h"
#include "common/memory_budget.h"
#include "common/printed_forms.h"
#include "container/sha256.h"
#include "lakehouse/arrow_output_sink.h"
#include "lakehouse/byte_range.h"
#include "lakehouse/conversion_memory.h"
#include "lakehouse/parquet_bridge.h"
#include "readers/arrow_status.h"
#include "server/http_exchange.h"
#include "server/http_server.h"
#include "server/reply_file.h"

namespace fs = std::filesystem;

namespace qel {
namespace {

std::string sha1_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const CryptoLibrary& crypto = crypto_library();
  if (crypto.Digest(data.data(), data.size(), digest, &length, crypto.sha1(), nullptr) != 1)
    throw RuntimeFailure("SHA-1 digest failed");
  return to_hex(std::string(reinterpret_cast<const char*>(digest), length));
}

std::string absolute_normalised(const std::string& path) {
  return fs::absolute(fs::path(path)).lexically_normal().string();
}

// A private folder: made 0700 when missing; refused when it is a symbolic
// link, not a folder, owned by someone else or open to group or others.
void ensure_private_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) raise_os_error(errno, path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) raise_os_error(errno, path);
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))
    throw OSError("cache folder is not a plain folder: " + repr_text(path));
  if (st.st_uid != ::geteuid()) throw OSError("cache folder belongs to another user: " + repr_text(path));
  if ((st.st_mode & 077) != 0) throw OSError("cache folder is open to other users: " + repr_text(path));
}

std::string default_cache_dir(const std::string& root) {
  const std::string base =
      (fs::temp_directory_path() / ("qel_coldtier_cache-" + std::to_string(::geteuid()))).string();
  ensure_private_dir(base);
  // One sub-folder per served folder, so two gateways never share entries.
  const std::string dir = base + "/" + sha1_hex(root).substr(0, 16);
  ensure_private_dir(dir);
  return dir;
}

// A disk hit moves its file's modification time to now (eviction removes
// the oldest first) once it is older than this. Moving it changes the
// file's state, whose bytes are then checked again: so not on every hit.
constexpr std::int64_t kRefreshAfterNs = 60ll * 1000000000;
// The pieces a plain file is read in to be copied.
constexpr std::size_t kPieceBytes = 1 << 20;

// The clock file times are stamped from, in nanoseconds.
std::int64_t file_clock_now_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The regular file at `path`, open for replies and reads, and its stat; or
// nullptr with the errno of why not (EINVAL for something that is no
// regular file: a FIFO is refused without waiting). Without `follow_links`,
// a symbolic link at `path` is refused (ELOOP).
std::shared_ptr<const http::ReplyFile> open_regular_file(const std::string& path, bool follow_links, struct stat& st,
                                                         int& error) {
  try {
    auto file =
        http::ReplyFile::open(path, follow_links ? http::ReplyFile::Links::followed : http::ReplyFile::Links::refused);
    if (::fstat(file->fd(), &st) == 0) {
      error = 0;
      return file;
    }
    error = errno;
  } catch (const OSError& e) {
    error = e.errno_value() != 0 ? e.errno_value() : EIO;
  }
  return nullptr;
}

// The cache folder could not take a file: what a publication raises so its
// caller serves the bytes from memory instead.
class CacheRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <class Step>
void on_cache_side(const Step& step) {
  try {
    step();
  } catch (const OSError& e) {
    throw CacheRefused(e.what());
  }
}

}  // namespace

const char* UnservableContainer::kind() const noexcept { return "UnservableContainer"; }

std::string gateway_key(const std::string& target) {
  std::size_t first = 0;
  while (first < target.size() && target[first] == '/') ++first;
  std::string key = target.substr(first);
  const std::size_t query = key.find('?');
  if (query != std::string::npos) key.resize(query);
  return key;
}

bool gateway_key_refused(const std::string& key) {
  return key.find('/') != std::string::npos || key.find("..") != std::string::npos ||
         key.find(':') != std::string::npos || key.find('\\') != std::string::npos;
}

ColdTierGateway::ColdTierGateway(const std::string& root, std::string host, int port,
                                 const std::optional<std::string>& cache_dir, std::int64_t max_cache_mb,
                                 std::int64_t conversion_memory_mb)
    : root_(absolute_normalised(root)), host_(std::move(host)), port_(port) {
  // A trailing separator would make the root's text, and so the default
  // cache sub-folder, differ for one folder.
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  if (cache_dir && !cache_dir->empty()) {
    cache_dir_ = *cache_dir;
    std::error_code ec;
    fs::create_directories(cache_dir_, ec);
    if (ec) raise_os_error(ec.value(), cache_dir_);
    if (!fs::is_directory(cache_dir_)) raise_os_error(ENOTDIR, cache_dir_);
  } else {
    cache_dir_ = default_cache_dir(root_);
  }
  max_cache_ = max_cache_mb * 1048576;
  max_mem_ = max_cache_;
  const auto allowance_mb = static_cast<std::uint64_t>(std::max<std::int64_t>(conversion_memory_mb, 0));
  conversion_memory_ = std::make_shared<MemoryBudget>(std::min<std::uint64_t>(allowance_mb, UINT64_MAX >> 20) << 20);
}

ColdTierGateway::~ColdTierGateway() { stop(); }

std::string ColdTierGateway::cache_path(const std::string& key) const {
  return (fs::path(cache_dir_) / (sha1_hex(key) + ".parquet")).string();
}

void ColdTierGateway::mem_put(const std::string& key, const Bytes& data, const ServedSource& source) {
  auto found = mem_.find(key);
  if (found != mem_.end()) {
    mem_bytes_ -= static_cast<std::int64_t>(found->second.data->size());
    mem_order_.erase(found->second.order);
    mem_.erase(found);
  }
  mem_order_.push_back(key);
  mem_[key] = MemEntry{data, source, std::prev(mem_order_.end())};
  mem_bytes_ += static_cast<std::int64_t>(data->size());
  // The newest entry stays even when it alone exceeds the budget.
  while (mem_bytes_ > max_mem_ && mem_order_.size() > 1) {
    const std::string oldest = mem_order_.front();
    mem_order_.pop_front();
    auto entry = mem_.find(oldest);
    mem_bytes_ -= static_cast<std::int64_t>(entry->second.data->size());
    mem_.erase(entry);
  }
}

Bytes ColdTierGateway::materialize(const std::string& key) { return fetch(key).data; }

void ColdTierGateway::remember_open(const std::string& key, const std::shared_ptr<const http::ReplyFile>& file,
                                    const CachePublication& publication, const std::optional<FileStamp>& checked) {
  open_files_[key] = OpenFile{file, publication, checked};
  if (open_files_.size() <= 2 * open_files_after_sweep_ + 16) return;
  for (auto it = open_files_.begin(); it != open_files_.end();)
    it = it->second.file.expired() ? open_files_.erase(it) : std::next(it);
  open_files_after_sweep_ = open_files_.size();
}

std::shared_ptr<const http::ReplyFile> ColdTierGateway::open_file_of(const std::string& key,
                                                                     const ServedSource& source) {
  std::shared_ptr<const http::ReplyFile> file;
  OpenFile entry;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = open_files_.find(key);
    if (found == open_files_.end()) return nullptr;
    file = found->second.file.lock();
    if (!file || found->second.publication.source != source) {
      open_files_.erase(found);
      return nullptr;
    }
    entry = found->second;
  }
  // Its bytes may have been changed in place since: it answers only while
  // they are what was published, checked as a cache file is.
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0) return nullptr;
  const FileStamp stamp = file_stamp(st);
  if (entry.checked == stamp) return file;
  const std::int64_t began = file_clock_now_ns();
  const bool intact = stamp.size == file->size() && stamp.size == entry.publication.size &&
                      sha256_of_file(*file) == entry.publication.digest;
  std::lock_guard<std::mutex> guard(lock_);
  auto found = open_files_.find(key);
  const bool still_listed = found != open_files_.end() && found->second.file.lock() == file;
  if (!intact) {
    if (still_listed) open_files_.erase(found);
    return nullptr;
  }
  if (still_listed && stamp.changed_ns < began) found->second.checked = stamp;
  return file;
}

GatewayEntity ColdTierGateway::fetch(const std::string& key, bool bytes_needed) {
  const ServedSource source = served_source(root_, key);
  Bytes in_memory;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = mem_.find(key);
    if (found != mem_.end()) {
      if (source.cacheable() && found->second.source == source) {
        mem_order_.splice(mem_order_.end(), mem_order_, found->second.order);
        ++hits_;
        in_memory = found->second.data;
      } else {
        // Made from what the folder no longer holds.
        mem_bytes_ -= static_cast<std::int64_t>(found->second.data->size());
        mem_order_.erase(found->second.order);
        mem_.erase(found);
      }
    }
  }
  if (in_memory) return {in_memory, open_file_of(key, source), source};
  if (source.cacheable()) {
    if (auto hit = disk_hit(key, source, bytes_needed)) return *hit;
    if (!bytes_needed) {
      // Evicted from the folder, but still there for the replies that send
      // from it: a request meanwhile costs neither memory nor a conversion.
      if (auto file = open_file_of(key, source)) {
        std::lock_guard<std::mutex> guard(lock_);
        ++hits_;
        return {nullptr, std::move(file), source};
      }
    }
  }
  GatewayEntity made = materialize_once(key, source);
  if (bytes_needed && !made.data && made.file) {
    made.data = std::make_shared<const std::string>(made.file->read(0, static_cast<std::size_t>(made.file->size())));
    std::lock_guard<std::mutex> guard(lock_);
    mem_put(key, made.data, made.source);
  }
  return made;
}

std::optional<GatewayEntity> ColdTierGateway::disk_hit(const std::string& key, const ServedSource& source,
                                                       bool bytes_needed) {
  // Never through a link, never waiting on a FIFO: only a regular file
  // whose bytes are what was published for this source answers.
  struct stat st {};
  int error = 0;
  auto file = open_regular_file(cache_path(key), false, st, error);
  if (!file) return std::nullopt;
  // Refreshed before the check, which then covers the state it leaves. Only
  // the eviction order depends on it: a failure is ignored.
  if (file_clock_now_ns() - file_stamp(st).modified_ns > kRefreshAfterNs && ::futimens(file->fd(), nullptr) == 0 &&
      ::fstat(file->fd(), &st) != 0)
    return std::nullopt;
  const FileStamp stamp = file_stamp(st);
  if (stamp.size != file->size()) return std::nullopt;  // changed as it was opened
  const std::optional<CachePublication> publication = verified_publication(key, *file, stamp);
  if (!publication || publication->source != source) return std::nullopt;
  // A reply sends from the open file alone: reading the file into memory
  // for each request would make requests that overlap hold a copy each.
  // Bytes asked for are read through the same descriptor, so both are the
  // same file, whatever replaces or evicts it meanwhile.
  Bytes data;
  if (bytes_needed) data = std::make_shared<const std::string>(file->read(0, static_cast<std::size_t>(file->size())));
  std::lock_guard<std::mutex> guard(lock_);
  ++hits_;
  if (data) mem_put(key, data, source);
  const auto checked = verified_.find(key);
  remember_open(key, file, *publication,
                checked != verified_.end() && checked->second.stamp == stamp ? std::optional(stamp) : std::nullopt);
  return GatewayEntity{data, std::move(file), source};
}

std::optional<CachePublication> ColdTierGateway::verified_publication(const std::string& key,
                                                                      const http::ReplyFile& file,
                                                                      const FileStamp& stamp) {
  std::shared_ptr<std::mutex> verifying;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = verified_.find(key);
    if (found != verified_.end() && found->second.stamp == stamp) return found->second.publication;
    auto& slot = verifying_[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    verifying = slot;
  }
  // Requests that find the file in one state check it once between them.
  std::lock_guard<std::mutex> one_check(*verifying);
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = verified_.find(key);
    if (found != verified_.end() && found->second.stamp == stamp) return found->second.publication;
  }
  const std::int64_t began = file_clock_now_ns();
  std::optional<CachePublication> publication = read_publication(cache_path(key));
  if (!publication || publication->key != key || publication->size != stamp.size || publication->size != file.size())
    return std::nullopt;
  if (sha256_of_file(file) != publication->digest) return std::nullopt;
  // A write within the clock tick of the file's last change leaves its
  // stamp as it was: the state stands for these bytes only when that change
  // came before the check began. (Else the next request checks again.)
  if (stamp.changed_ns < began) {
    std::lock_guard<std::mutex> guard(lock_);
    verified_[key] = VerifiedFile{stamp, *publication};
  }
  return publication;
}

GatewayEntity ColdTierGateway::materialize_once(const std::string& key, const ServedSource& source) {
  while (true) {
    std::promise<GatewayEntity> promise;
    Producing pending;
    {
      std::lock_guard<std::mutex> guard(lock_);
      auto [it, added] = producing_.try_emplace(key, Producing{promise.get_future().share(), source});
      if (!added) pending = it->second;
    }
    if (pending.result.valid()) {
      // Another request is materialising this key. Made from what the
      // folder holds now, its answer is this one's; else, once it is done,
      // this one makes its own.
      if (pending.source != source) {
        pending.result.wait();
        continue;
      }
      GatewayEntity shared = pending.result.get();  // its error, when it failed
      if (shared.data || shared.file) {
        std::lock_guard<std::mutex> guard(lock_);
        ++misses_;
      }
      return shared;
    }
    // Done before the answer is given, so a request that waits for a
    // materialisation of another source never finds this one again.
    const auto finished = [&] {
      std::lock_guard<std::mutex> guard(lock_);
      producing_.erase(key);
    };
    GatewayEntity entity;
    try {
      entity = produce(key, source);
      if (entity.data || entity.file) {
        {
          std::lock_guard<std::mutex> guard(lock_);
          ++misses_;
          if (entity.data) mem_put(key, entity.data, entity.source);
          // An older file of the key no longer stands for what memory
          // holds (a file published in its place is listed already).
          if (!entity.file) open_files_.erase(key);
        }
        if (entity.file) evict_if_needed();
      }
    } catch (...) {
      finished();
      promise.set_exception(std::current_exception());
      throw;
    }
    finished();
    promise.set_value(entity);
    return entity;
  }
}

GatewayEntity ColdTierGateway::produce(const std::string& key, const ServedSource& source) {
  const std::string plain = (fs::path(root_) / key).string();
  const std::string container = plain + QEL_SUFFIX;
  if (source.kind == ServedSource::Kind::nothing) return {};
  struct stat st {};
  if (source.kind == ServedSource::Kind::container ||
      (source.kind == ServedSource::Kind::other && (::stat(container.c_str(), &st) == 0 || errno != ENOENT))) {
    if (source.kind != ServedSource::Kind::container)
      throw UnservableContainer("not a regular file that can be read: " + repr_text(container));
    const std::string sidecar = container + ".schema.json";
    // Never waiting on a sidecar that is a FIFO.
    if (::stat(sidecar.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      throw UnservableContainer("schema sidecar is not a regular file: " + repr_text(sidecar));
    return convert(key, source, container);
  }
  int error = 0;
  auto file = open_regular_file(plain, true, st, error);
  if (!file) {
    if (error == ENOENT) return {};  // removed meanwhile
    if (error == EINVAL) throw OSError("not a regular file: " + repr_text(plain), EINVAL);
    raise_os_error(error, plain);
  }
  // The file as it was opened is what the copy is made from.
  ServedSource opened = source;
  opened.kind = ServedSource::Kind::plain;
  opened.stamp = file_stamp(st);
  const auto size = file->size();
  return publish(
      key, opened,
      [&](const std::function<void(std::string_view)>& put) {
        for (std::uint64_t at = 0; at < size; at += kPieceBytes)
          put(file->read(at, static_cast<std::size_t>(std::min<std::uint64_t>(kPieceBytes, size - at))));
      },
      [&] { return file->read(0, static_cast<std::size_t>(size)); });
}

GatewayEntity ColdTierGateway::convert(const std::string& key, const ServedSource& source,
                                       const std::string& container) {
  std::uint64_t rows = 0;
  std::uint64_t columns = 0;
  try {
    // Its sidecar, judged by the conversion, says how many cells it holds.
    if (const auto sidecar = load_schema(container)) {
      if (sidecar->is_object() && sidecar->contains("rows") && (*sidecar)["rows"].is_number_unsigned())
        rows = (*sidecar)["rows"].get<std::uint64_t>();
      if (sidecar->is_object() && sidecar->contains("columns") && (*sidecar)["columns"].is_array())
        columns = (*sidecar)["columns"].size();
    }
  } catch (const Error&) {
  }
  // Conversions beyond the allowance wait here for their turn.
  const MemoryBudget::Grant admitted =
      conversion_memory_->acquire(estimated_conversion_bytes(source.stamp.size, rows, columns));
  // Ends after the table and before the grant: once the last conversion
  // running has freed its table, what the heaps keep of it goes back to the
  // system, before the next one is admitted.
  struct Running {
    ColdTierGateway& gateway;
    explicit Running(ColdTierGateway& g) : gateway(g) {
      std::lock_guard<std::mutex> guard(gateway.lock_);
      ++gateway.conversions_running_;
    }
    ~Running() {
      bool last = false;
      {
        std::lock_guard<std::mutex> guard(gateway.lock_);
        last = --gateway.conversions_running_ == 0;
      }
      if (last) give_back_conversion_memory();
    }
  } running(*this);
  arrow::MemoryPool* pool = conversion_memory_pool();
  std::shared_ptr<arrow::Table> table;
  try {
    table = from_qel_table(container, std::nullopt, pool);
  } catch (const Error& e) {
    throw UnservableContainer(e.what());
  }
  const auto write = [&](const std::function<void(std::string_view)>& put) {
    auto sink = std::make_shared<ArrowOutputSink>(put);
    try {
      write_parquet(*table, sink, pool);
      check_arrow(sink->Close());
    } catch (...) {
      sink->raise_kept_failure();
      throw;
    }
  };
  return publish(key, source, write, [&] {
    std::string bytes;
    write([&](std::string_view piece) { bytes.append(piece); });
    return bytes;
  });
}

template <class Write, class InMemory>
GatewayEntity ColdTierGateway::publish(const std::string& key, const ServedSource& source, const Write& write,
                                       const InMemory& in_memory) {
  const std::string path = cache_path(key);
  try {
    // Written unique per writer beside the cache file (unnamed where the
    // file system allows, else a hidden name that never ends in ".parquet",
    // so eviction never counts it) and put in place complete, readable by
    // the owner only, after its record.
    std::optional<AtomicOutput> out;
    on_cache_side([&] {
      out.emplace(path);
      out->set_mode(0600);
    });
    Sha256 digest;
    write([&](std::string_view piece) {
      on_cache_side([&] { out->write(piece); });
      digest.update(piece);
    });
    std::shared_ptr<const http::ReplyFile> file;
    const CachePublication publication{key, out->bytes_written(), digest.digest(), source};
    on_cache_side([&] {
      // Replies send from the bytes written here, whatever takes the name.
      file = http::ReplyFile::open(out->temp_path());
      write_publication(path, publication);
      out->commit();
    });
    std::lock_guard<std::mutex> guard(lock_);
    cache_failure_noted_ = false;
    verified_.erase(key);
    remember_open(key, file, publication, std::nullopt);
    return {nullptr, std::move(file), source};
  } catch (const CacheRefused& refused) {
    note_cache_failure(key, refused.what());
  }
  return {std::make_shared<const std::string>(in_memory()), nullptr, source};
}

void ColdTierGateway::note_cache_failure(const std::string& key, const std::string& why) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (cache_failure_noted_) return;
    cache_failure_noted_ = true;
  }
  std::cerr << "parquet_gateway: the cache folder cannot take " << key << " (" << why
            << "); served from memory (noted once until it takes a file again)" << std::endl;
}

void ColdTierGateway::evict_if_needed() {
  struct CacheFile {
    std::string path;
    std::int64_t size;
    struct timespec mtime;
  };
  std::vector<CacheFile> files;
  std::int64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(cache_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 8 || name.compare(name.size() - 8, 8, ".parquet") != 0) continue;
    struct stat st {};
    // What takes room: the files themselves, never what a link points to.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back({it->path().string(), static_cast<std::int64_t>(st.st_size), st.st_mtim});
    total += static_cast<std::int64_t>(st.st_size);
  }
  if (total <= max_cache_) return;
  std::stable_sort(files.begin(), files.end(), [](const CacheFile& a, const CacheFile& b) {
    return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec < b.mtime.tv_sec : a.mtime.tv_nsec < b.mtime.tv_nsec;
  });
  for (const CacheFile& file : files) {
    if (total <= max_cache_) break;
    if (::unlink(file.path.c_str()) == 0) {
      total -= file.size;
      ::unlink(publication_path(file.path).c_str());
    }
  }
}

std::uint64_t ColdTierGateway::hits() const {
  std::lock_guard<std::mutex> guard(lock_);
  return hits_;
}

std::uint64_t ColdTierGateway::misses() const {
  std::lock_guard<std::mutex> guard(lock_);
  return misses_;
}

std::int64_t ColdTierGateway::mem_bytes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return mem_bytes_;
}

Bytes ColdTierGateway::mem_value(const std::string& key) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = mem_.find(key);
  return found == mem_.end() ? nullptr : found->second.data;
}

std::size_t ColdTierGateway::mem_entries() const {
  std::lock_guard<std::mutex> guard(lock_);
  return mem_.size();
}

void ColdTierGateway::serve(http::HttpExchange& exchange) {
  const bool body = exchange.method() == "GET";
  const std::string key = gateway_key(exchange.target());
  if (gateway_key_refused(key)) {
    exchange.send_error(403);
    return;
  }
  // A container it cannot vouch for is refused with a status (and its
  // reason on standard error); any other failure here propagates: the server
  // closes the connection without a reply and goes on serving.
  GatewayEntity entity;
  try {
    entity = fetch(key, false);
  } catch (const UnservableContainer& refused) {
    std::cerr << "parquet_gateway: not serving " << key << ": " << refused.what() << std::endl;
    exchange.send_error(500, "Container Cannot Be Served");
    return;
  }
  if (!entity.data && !entity.file) {
    exchange.send_error(404);
    return;
  }
  const auto total = static_cast<std::int64_t>(entity.file ? entity.file->size() : entity.data->size());
  std::optional<std::pair<std::int64_t, std::int64_t>> range;
  try {
    range = parse_byte_range(exchange.header("Range"), total);
  } catch (const RangeNotSatisfiable&) {
    exchange.send_head(416, {{"Content-Range", "bytes */" + std::to_string(total)}, {"Content-Length", "0"}});
    return;
  } catch (const InvalidValue&) {
    exchange.send_error(400, "malformed Range");
    return;
  }
  const auto [start, end] = range.value_or(std::pair<std::int64_t, std::int64_t>(0, total - 1));
  if (!range) {
    exchange.send_head(200, {{"Content-Length", std::to_string(total)}, {"Accept-Ranges", "bytes"}});
  } else {
    exchange.send_head(206, {{"Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                                                   std::to_string(total)},
                             {"Accept-Ranges", "bytes"},
                             {"Content-Length", std::to_string(end - start + 1)}});
  }
  if (!body || end < start) return;
  const auto offset = static_cast<std::size_t>(start);
  const auto length = static_cast<std::size_t>(end - start + 1);
  // From the cache file when there is one: what the client leaves unread
  // then costs no memory at all.
  if (entity.file) return exchange.send_file(entity.file, offset, length);
  exchange.send_body(entity.data, offset, length);
}

std::string ColdTierGateway::start() {
  http::ServerOptions options;
  options.host = host_;
  options.port = port_;
  options.http11 = false;
  options.methods = {"GET", "HEAD"};
  httpd_.reset();  // a previous server releases its port first
  httpd_ = std::make_unique<http::HttpServer>(options, [this](http::HttpExchange& ex) { serve(ex); });
  port_ = httpd_->port();
  httpd_->start();
  return "http://" + host_ + ":" + std::to_string(port_);
}

void ColdTierGateway::stop() {
  if (httpd_) httpd_->stop();
}

}  // namespace qel
