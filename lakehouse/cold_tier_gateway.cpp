// The cold-tier gateway: materialisation, the disk and memory caches, and
// the HTTP handler with single byte ranges.
#include "lakehouse/cold_tier_gateway.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <vector>

#include <arrow/buffer.h>
#include <arrow/io/memory.h>

#include "common/crypto_library.h"
#include "common/file_io.h"
#include "common/printed_forms.h"
#include "lakehouse/byte_range.h"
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

void touch_now(const std::string& path) {
  if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) != 0) raise_os_error(errno, path);
}

std::string table_to_parquet(const arrow::Table& table) {
  auto out = arrow_value(arrow::io::BufferOutputStream::Create());
  write_parquet(table, out);
  auto buffer = arrow_value(out->Finish());
  return buffer->ToString();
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
                                 const std::optional<std::string>& cache_dir, std::int64_t max_cache_mb)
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
}

ColdTierGateway::~ColdTierGateway() { stop(); }

std::string ColdTierGateway::cache_path(const std::string& key) const {
  return (fs::path(cache_dir_) / (sha1_hex(key) + ".parquet")).string();
}

void ColdTierGateway::mem_put(const std::string& key, const Bytes& data) {
  auto found = mem_.find(key);
  if (found != mem_.end()) {
    mem_bytes_ -= static_cast<std::int64_t>(found->second.data->size());
    mem_order_.erase(found->second.order);
    mem_.erase(found);
  }
  mem_order_.push_back(key);
  mem_[key] = MemEntry{data, std::prev(mem_order_.end())};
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

void ColdTierGateway::remember_open(const std::string& key, const std::shared_ptr<const http::ReplyFile>& file) {
  open_files_[key] = file;
  if (open_files_.size() <= 2 * open_files_after_sweep_ + 16) return;
  for (auto it = open_files_.begin(); it != open_files_.end();)
    it = it->second.expired() ? open_files_.erase(it) : std::next(it);
  open_files_after_sweep_ = open_files_.size();
}

std::shared_ptr<const http::ReplyFile> ColdTierGateway::open_file_of(const std::string& key) {
  auto found = open_files_.find(key);
  if (found == open_files_.end()) return nullptr;
  auto file = found->second.lock();
  if (!file) open_files_.erase(found);
  return file;
}

GatewayEntity ColdTierGateway::fetch(const std::string& key, bool bytes_needed) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = mem_.find(key);
    if (found != mem_.end()) {
      mem_order_.splice(mem_order_.end(), mem_order_, found->second.order);
      ++hits_;
      return {found->second.data, open_file_of(key)};
    }
  }
  const std::string cached = cache_path(key);
  if (path_exists(cached)) {
    try {
      auto file = http::ReplyFile::open(cached);
      // A reply sends from the open file alone: reading the file into memory
      // for each request would make requests that overlap hold a copy each.
      // Bytes asked for are read through the same descriptor, so both are
      // the same file, whatever replaces or evicts it meanwhile.
      Bytes data;
      if (bytes_needed)
        data = std::make_shared<const std::string>(file->read(0, static_cast<std::size_t>(file->size())));
      touch_now(cached);
      std::lock_guard<std::mutex> guard(lock_);
      ++hits_;
      if (data) mem_put(key, data);
      remember_open(key, file);
      return {data, std::move(file)};
    } catch (const FileNotFound&) {
      // Evicted by another request in between: produce it again.
    }
  }
  if (!bytes_needed) {
    // Evicted from the folder, but still there for the replies that send
    // from it: a request meanwhile costs neither memory nor a conversion.
    std::lock_guard<std::mutex> guard(lock_);
    if (auto file = open_file_of(key)) {
      ++hits_;
      return {nullptr, std::move(file)};
    }
  }
  return materialize_once(key);
}

GatewayEntity ColdTierGateway::materialize_once(const std::string& key) {
  std::promise<GatewayEntity> promise;
  std::shared_future<GatewayEntity> pending;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto [it, added] = producing_.try_emplace(key, promise.get_future().share());
    if (!added) pending = it->second;
  }
  if (pending.valid()) {
    // Another request is materialising this key: its answer is this one's.
    GatewayEntity shared = pending.get();  // its error, when it failed
    if (shared.data) {
      std::lock_guard<std::mutex> guard(lock_);
      ++misses_;
    }
    return shared;
  }
  const auto finished = [&] {
    std::lock_guard<std::mutex> guard(lock_);
    producing_.erase(key);
  };
  GatewayEntity entity;
  try {
    entity.data = produce(key);
    if (entity.data) {
      publish(key, *entity.data);
      try {
        auto file = http::ReplyFile::open(cache_path(key));
        if (file->size() == entity.data->size()) entity.file = std::move(file);
      } catch (const OSError&) {
        // Evicted or replaced at once: the reply is sent from memory.
      }
      {
        std::lock_guard<std::mutex> guard(lock_);
        ++misses_;
        mem_put(key, entity.data);
        // An older file of the key no longer stands for what memory holds.
        open_files_.erase(key);
        if (entity.file) remember_open(key, entity.file);
      }
      evict_if_needed();
    }
  } catch (...) {
    promise.set_exception(std::current_exception());
    finished();
    throw;
  }
  promise.set_value(entity);
  finished();
  return entity;
}

Bytes ColdTierGateway::produce(const std::string& key) {
  const std::string plain = (fs::path(root_) / key).string();
  const std::string container = plain + QEL_SUFFIX;
  if (path_exists(container)) {
    std::shared_ptr<arrow::Table> table;
    try {
      table = from_qel_table(container);
    } catch (const Error& e) {
      throw UnservableContainer(e.what());
    }
    return std::make_shared<const std::string>(table_to_parquet(*table));
  }
  if (path_exists(plain)) return std::make_shared<const std::string>(read_file(plain));
  return nullptr;
}

void ColdTierGateway::publish(const std::string& key, const std::string& data) {
  // Written unique per writer beside the cache file (unnamed where the file
  // system allows, else a hidden name that never ends in ".parquet", so
  // eviction never counts it) and put in place complete, readable by the
  // owner only.
  AtomicOutput out(cache_path(key));
  out.set_mode(0600);
  out.write(data);
  out.commit();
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
    if (::stat(it->path().c_str(), &st) != 0) continue;  // gone meanwhile
    files.push_back({it->path().string(), static_cast<std::int64_t>(st.st_size), st.st_mtim});
    total += static_cast<std::int64_t>(st.st_size);
  }
  if (total <= max_cache_) return;
  std::stable_sort(files.begin(), files.end(), [](const CacheFile& a, const CacheFile& b) {
    return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec < b.mtime.tv_sec : a.mtime.tv_nsec < b.mtime.tv_nsec;
  });
  for (const CacheFile& file : files) {
    if (total <= max_cache_) break;
    if (::unlink(file.path.c_str()) == 0) total -= file.size;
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
