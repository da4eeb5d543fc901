// The cold-tier gateway: materialisation, the disk and memory caches, and
// the HTTP handler with single byte ranges.
#include "lakehouse/cold_tier_gateway.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "common/crypto_library.h"
#include "common/file_io.h"
#include "common/file_trust.h"
#include "common/memory_budget.h"
#include "common/printed_forms.h"
#include "common/replayable_input.h"
#include "container/constants.h"
#include "container/sha256.h"
#include "lakehouse/arrow_output_sink.h"
#include "lakehouse/byte_range.h"
#include "lakehouse/cache_folder.h"
#include "lakehouse/cache_inventory.h"
#include "lakehouse/conversion_memory.h"
#include "lakehouse/parquet_bridge.h"
#include "readers/arrow_status.h"
#include "server/http_exchange.h"
#include "server/http_server.h"
#include "server/reply_file.h"
#include "server/server_failure.h"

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

// The name of a key's cache file in the cache folder.
std::string cache_file_name(const std::string& key) { return sha1_hex(key) + ".parquet"; }

std::string absolute_normalised(const std::string& path) {
  return fs::absolute(fs::path(path)).lexically_normal().string();
}

// The pieces a plain file is read in to be copied or compared.
constexpr std::size_t kPieceBytes = 1 << 20;
// Copies of a plain file made before it is answered 503 for changing as
// it is read (and conversions of a container or sidecar that moved each
// time).
constexpr int kCopyAttempts = 3;
// Looks at a name whose file was gone once opened, before it is answered
// as the folder holds it then.
constexpr int kNameLooks = 3;
// What a memory entry takes besides its bytes, about, for its budget.
constexpr std::int64_t kMemEntryBytes = 512;
// How soon a client is asked to try again after a 503 for a wait (every
// place to wait taken) or a failure of the gateway's own (no room, memory
// or descriptors): as every server of qel asks (server_failure.h).
constexpr int kRetryWaitSeconds = http::BUSY_RETRY_SECONDS;
constexpr int kRetryServerSeconds = http::SERVER_FAILURE_RETRY_SECONDS;
// ... after a 503 for a conversion that no cache can take.
constexpr int kRetryCacheSeconds = 60;
// ... after a 503 for a file that changes as it is read.
constexpr int kRetryChangingSeconds = 1;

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

// Whether an errno of an open says there is nothing of that name.
bool names_nothing(int error) { return error == ENOENT || error == ENAMETOOLONG; }

// The path that opens the very file `file` holds open.
std::string descriptor_path(const http::ReplyFile& file) { return "/proc/self/fd/" + std::to_string(file.fd()); }

// The cache folder could not take a file: what a publication raises so its
// caller serves the bytes otherwise.
class CacheRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure of the cache folder's files is the folder's refusal, but one of
// the process's own resources (descriptors, memory) is no fault of the
// folder: it propagates, and the request is answered as the gateway's own
// failure.
template <class Step>
void on_cache_side(const Step& step) {
  try {
    step();
  } catch (const OSError& e) {
    const int error = e.errno_value();
    if (error == EMFILE || error == ENFILE || error == ENOMEM) throw;
    throw CacheRefused(e.what());
  }
}

// The file `out` writes, opened again for replies. A failure names the
// cache file it is to become, not the descriptor link of an unnamed file.
std::shared_ptr<const http::ReplyFile> written_file(const AtomicOutput& out) {
  try {
    return http::ReplyFile::open(out.temp_path());
  } catch (const OSError& e) {
    if (e.errno_value() == 0) throw;
    raise_os_error(e.errno_value(), out.final_path());
  }
}

// Whether an errno of opening the file a name names says the name is there
// but no regular file the gateway may read: a folder, a FIFO, a device or
// socket, a file it may not open, a loop of links.
bool names_no_servable_file(int error) {
  switch (error) {
    case EISDIR:
    case EINVAL:
    case ENXIO:
    case ENODEV:
    case EACCES:
    case EPERM:
    case ELOOP:
    case ENOTDIR: return true;
    default: return false;
  }
}

// What a failure is, as a report line gives it: its kind and message.
std::string failure_text(const std::exception& failure) {
  const auto* error = dynamic_cast<const Error*>(&failure);
  return std::string(error ? error->kind() : "error") + ": " + failure.what();
}

// Whether a conversion's failure is the gateway's own: the system refused
// it something (memory, a thread, descriptors, room for its working file)
// or a read failed underneath (an I/O error), by server_failure.h; and any
// other failure the system gave an errno for, since the conversion reads
// only through descriptors it opened and writes only files of its own.
bool own_conversion_failure(const std::exception& failure) {
  return http::is_server_failure(failure) || http::failure_errno(failure) != 0;
}

// The reason a reply gives for a failure of the gateway's own: the
// system's words for its errno, but "out of memory" for memory that could
// not be had, however it was refused (ENOMEM, an allocation that failed).
std::string own_failure_reason(const std::exception& failure) {
  const int error = http::failure_errno(failure);
  return error != 0 && error != ENOMEM ? std::strerror(error) : "out of memory";
}

// An open failure's errno raised when it is the gateway's own failure by
// server_failure.h (no descriptors or memory left, an I/O error) rather
// than the file's.
void raise_if_server_failure(int error, const std::string& path) {
  if (http::is_server_failure(os_error(error, path))) raise_os_error(error, path);
}

// Why the trailer of an open container could not be read, when the reading
// fails underneath (an I/O error): raised as the OSError it is; nothing
// when it reads.
void raise_read_failure(const http::ReplyFile& container, const std::string& path) {
  const std::uint64_t tail = std::min<std::uint64_t>(container.size(), INTEG_LEN);
  try {
    container.read(container.size() - tail, static_cast<std::size_t>(tail));
  } catch (const OSError& e) {
    if (e.errno_value() != 0) raise_os_error(e.errno_value(), path);
  } catch (const Error&) {
  }
}

// What a sidecar's line says of its table (TableShape), as far as it can be
// read; the sidecar is judged by the conversion itself.
TableShape table_shape(const std::string& sidecar, const std::string& path) {
  TableShape shape;
  try {
    const nlohmann::ordered_json parsed = parse_schema(sidecar, path);
    if (!parsed.is_object()) return shape;
    if (parsed.contains("rows") && parsed["rows"].is_number_unsigned())
      shape.rows = parsed["rows"].get<std::uint64_t>();
    if (parsed.contains("columns") && parsed["columns"].is_array())
      for (const auto& column : parsed["columns"]) {
        const bool typed = column.is_object() && column.contains("type") && column["type"].is_string();
        shape.types.push_back(typed ? type_from_str(column["type"].get<std::string>()) : nullptr);
      }
    if (parsed.contains("text_bytes") && parsed["text_bytes"].is_number_unsigned())
      shape.text_bytes = parsed["text_bytes"].get<std::uint64_t>();
  } catch (const Error&) {
  }
  return shape;
}

// A grant of `bytes` from `budget`: at once when it admits them now, else
// waited for through `wait`.
MemoryBudget::Grant granted(MemoryBudget& budget, std::uint64_t bytes, const FileTrust::Wait& wait) {
  if (std::optional<MemoryBudget::Grant> now = budget.try_acquire(bytes)) return std::move(*now);
  std::optional<MemoryBudget::Grant> later;
  wait([&] { later.emplace(budget.acquire(bytes)); });
  return std::move(*later);
}

// Answers a request whose entity could not be produced, by whose failure it
// is (never leaving the client without a reply): the gateway's own (no
// space, memory or descriptors; server_failure.h) 503 with Retry-After, a
// name that is there but no regular file it may read 403, anything else
// 500. The reason goes to standard error, but for 403, the client's, naming
// the cache folder as the user named it.
void answer_failure(http::HttpExchange& exchange, const std::string& key, const std::exception& failure,
                    const CacheFolder& cache_folder) {
  const auto* os = dynamic_cast<const OSError*>(&failure);
  if (http::is_server_failure(failure)) {
    std::cerr << "parquet_gateway: cannot serve " << logged_key(key)
              << " now: " << cache_folder.shown(failure_text(failure)) << std::endl;
    const std::string reason = own_failure_reason(failure);
    exchange.close_after_reply();
    exchange.reply(http::SERVER_FAILURE_STATUS,
                   {{"Retry-After", std::to_string(kRetryServerSeconds)}, {"Content-Type", "text/plain;charset=utf-8"}},
                   "the gateway cannot serve " + logged_key(key) + " now (" + reason + "); try again\n");
    return;
  }
  if (os && names_no_servable_file(os->errno_value())) return exchange.send_error(403);
  std::cerr << "parquet_gateway: not serving " << logged_key(key) << ": " << cache_folder.shown(failure_text(failure))
            << std::endl;
  exchange.send_error(500);
}

// An open failure's errno raised as the process's own failure, when it is
// one (no descriptors or memory left), rather than the file's.
void raise_if_own_failure(int error, const std::string& path) {
  if (error == EMFILE || error == ENFILE || error == ENOMEM) raise_os_error(error, path);
}

// An argument in MiB as bytes; InvalidValue when it is negative or past
// what a byte count holds.
std::int64_t mebibytes(std::int64_t mb, const char* what) {
  if (mb < 0 || mb > (INT64_MAX >> 20))
    throw InvalidValue(std::string(what) + " out of range: " + std::to_string(mb) + " (0 to " +
                       std::to_string(INT64_MAX >> 20) + " MiB)");
  return mb << 20;
}

}  // namespace

// Bytes of the gateway's own (a conversion's Parquet no cache file took)
// that replies keep in memory past the server's allowance for unsent
// replies, where no temporary file can take them either: at most the
// conversion allowance (with 0, one buffer at a time), since the gateway
// held them in memory within it already. A hold counts a buffer while its
// replies keep it.
struct ColdTierGateway::HeldReplyBytes : std::enable_shared_from_this<HeldReplyBytes> {
  explicit HeldReplyBytes(std::uint64_t most) : limit(most) {}

  // A hold on `bytes`, or nullptr when they do not fit.
  std::shared_ptr<void> hold(std::uint64_t bytes) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (held != 0 && (held > limit || bytes > limit - held)) return nullptr;
      held += bytes;
    }
    struct Hold {
      Hold(std::shared_ptr<HeldReplyBytes> of, std::uint64_t n) : counted(std::move(of)), bytes(n) {}
      Hold(const Hold&) = delete;
      Hold& operator=(const Hold&) = delete;
      ~Hold() {
        std::lock_guard<std::mutex> guard(counted->mutex);
        counted->held -= bytes;
      }
      const std::shared_ptr<HeldReplyBytes> counted;
      const std::uint64_t bytes;
    };
    return std::make_shared<Hold>(shared_from_this(), bytes);
  }

  const std::uint64_t limit;
  std::mutex mutex;
  std::uint64_t held = 0;
};

const char* UnservableContainer::kind() const noexcept { return "UnservableContainer"; }
const char* GatewayUnavailable::kind() const noexcept { return "GatewayUnavailable"; }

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

std::string logged_key(const std::string& key) {
  constexpr std::size_t kShownChars = 100;
  const std::string shown = first_chars(key, kShownChars);
  if (shown.size() == key.size()) return repr_text(key);
  return repr_text(shown) + "... (" + std::to_string(key.size()) + " bytes)";
}

ColdTierGateway::ColdTierGateway(const std::string& root, std::string host, int port,
                                 const std::optional<std::string>& cache_dir, std::int64_t max_cache_mb,
                                 std::int64_t conversion_memory_mb)
    : root_(absolute_normalised(root)), host_(std::move(host)), port_(port) {
  // Refused before anything is made.
  max_cache_ = mebibytes(max_cache_mb, "cache bound");
  max_mem_ = max_cache_;
  conversion_memory_ =
      std::make_shared<MemoryBudget>(static_cast<std::uint64_t>(mebibytes(conversion_memory_mb, "conversion memory")));
  unsized_decodes_ = std::make_shared<MemoryBudget>(0);
  held_reply_bytes_ = std::make_shared<HeldReplyBytes>(conversion_memory_->limit());
  // A trailing separator would make the root's text, and so the default
  // cache sub-folder, differ for one folder.
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  // One sub-folder of the default per served folder, so two gateways never
  // share entries.
  cache_folder_ = cache_dir && !cache_dir->empty() ? CacheFolder::named(*cache_dir)
                                                   : CacheFolder::private_default(sha1_hex(root_).substr(0, 16));
  inventory_ = std::make_unique<CacheInventory>(cache_folder_->held(), max_cache_);
}

ColdTierGateway::~ColdTierGateway() { stop(); }

const std::string& ColdTierGateway::cache_dir() const { return cache_folder_->path(); }

std::string ColdTierGateway::cache_path(const std::string& key) const {
  return (fs::path(cache_folder_->path()) / cache_file_name(key)).string();
}

void ColdTierGateway::wait_for_others(const StepAside& step_aside, const std::function<void()>& wait) {
  if (!step_aside) return wait();
  const http::RequestThreads::OutsideWait outside = step_aside();
  if (!outside.stepped_aside())
    throw GatewayUnavailable("too many requests wait for other requests' work at once; try again", kRetryWaitSeconds);
  wait();
}

void ColdTierGateway::mem_erase(std::unordered_map<std::string, MemEntry>::iterator entry) {
  if (entry->second.data) mem_bytes_ -= static_cast<std::int64_t>(entry->second.data->size());
  mem_overhead_ -= kMemEntryBytes + 2 * static_cast<std::int64_t>(entry->first.size());
  mem_order_.erase(entry->second.order);
  mem_.erase(entry);
}

void ColdTierGateway::mem_put(const std::string& key, const Bytes& data, bool own_file, const ServedSource& source,
                              const std::optional<CheckedState>& source_state) {
  auto found = mem_.find(key);
  if (found != mem_.end()) mem_erase(found);
  mem_order_.push_back(key);
  mem_[key] = MemEntry{data, own_file, source, std::prev(mem_order_.end()), source_state};
  if (data) mem_bytes_ += static_cast<std::int64_t>(data->size());
  mem_overhead_ += kMemEntryBytes + 2 * static_cast<std::int64_t>(key.size());
  // The newest entry stays even when it alone exceeds the budget.
  while (mem_bytes_ + mem_overhead_ > max_mem_ && mem_order_.size() > 1) mem_erase(mem_.find(mem_order_.front()));
}

Bytes ColdTierGateway::materialize(const std::string& key) { return fetch(key).data; }

void ColdTierGateway::remember_open(const std::string& key, const std::shared_ptr<const http::ReplyFile>& file,
                                    const CachePublication& publication, const std::optional<CheckedState>& checked,
                                    const std::optional<CheckedState>& source_state) {
  open_files_[key] = OpenFile{file, publication, checked, source_state};
  if (open_files_.size() <= 2 * open_files_after_sweep_ + 16) return;
  for (auto it = open_files_.begin(); it != open_files_.end();)
    it = it->second.file.expired() ? open_files_.erase(it) : std::next(it);
  open_files_after_sweep_ = open_files_.size();
}

FileTrust::Wait ColdTierGateway::waiter(const StepAside& step_aside) {
  return [step_aside](const std::function<void()>& waiting) { wait_for_others(step_aside, waiting); };
}

std::optional<CheckedState> ColdTierGateway::check_plain(const std::string& key, const ServedSource& source,
                                                         const std::function<bool(const http::ReplyFile&)>& same,
                                                         const StepAside& step_aside) const {
  struct stat st {};
  int error = 0;
  const std::string path = (fs::path(root_) / key).string();
  const auto file = open_regular_file(path, true, st, error);
  if (!file) raise_if_own_failure(error, path);
  if (!file || trust_.stamp(st) != source.stamp) return std::nullopt;
  return trust_.confirm(
      FileRole::served, file->fd(), source.stamp, [&] { return same(*file); }, waiter(step_aside));
}

std::shared_ptr<const http::ReplyFile> ColdTierGateway::open_file_of(const std::string& key, const ServedSource& source,
                                                                     CheckedState& state, const StepAside& step_aside) {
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
  const auto still_listed = [&](std::unordered_map<std::string, OpenFile>::iterator found) {
    return found != open_files_.end() && found->second.file.lock() == file;
  };
  const auto drop = [&] {
    std::lock_guard<std::mutex> guard(lock_);
    if (auto found = open_files_.find(key); still_listed(found)) open_files_.erase(found);
    return nullptr;
  };
  // Its bytes may have been changed in place since: it answers only while
  // they are what was published, checked as a cache file is.
  const std::optional<FileStamp> stamp = trust_.stamp_of(file->fd());
  if (!stamp) return nullptr;
  if (!entry.checked || !trust_.stands(FileRole::cache, *entry.checked, *stamp)) {
    entry.checked = check_cache_bytes(*file, *stamp, entry.publication, step_aside);
    if (!entry.checked) return drop();
    std::lock_guard<std::mutex> guard(lock_);
    if (auto found = open_files_.find(key); still_listed(found)) found->second.checked = entry.checked;
  }
  // A copy of a plain file answers for it while a check found the plain
  // file holding these bytes.
  if (source.kind == ServedSource::Kind::plain &&
      (!entry.source_state || !trust_.stands(FileRole::served, *entry.source_state, source.stamp))) {
    const std::optional<CheckedState> plain = check_plain(
        key, source, [&](const http::ReplyFile& f) { return sha256_of_file(f) == entry.publication.digest; },
        step_aside);
    if (!plain) return drop();
    std::lock_guard<std::mutex> guard(lock_);
    if (auto found = open_files_.find(key); still_listed(found)) found->second.source_state = plain;
  }
  state = *entry.checked;
  return file;
}

std::size_t ColdTierGateway::open_file_entries() const {
  std::lock_guard<std::mutex> guard(lock_);
  return open_files_.size();
}

std::optional<GatewayEntity> ColdTierGateway::memory_hit(const std::string& key, const ServedSource& source,
                                                         const StepAside& step_aside) {
  Bytes data;
  bool own_file = false;
  std::optional<CheckedState> source_state;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = mem_.find(key);
    if (found == mem_.end()) return std::nullopt;
    if (!source.cacheable() || found->second.source != source) {
      mem_erase(found);  // made from what the folder no longer holds
      return std::nullopt;
    }
    mem_order_.splice(mem_order_.end(), mem_order_, found->second.order);
    data = found->second.data;
    own_file = found->second.own_file;
    source_state = found->second.source_state;
  }
  if (own_file) {
    // A plain file no cache took is sent from the file itself, opened for
    // this request while it is the file recorded: its bytes are read as
    // they are sent, from the state its last reply trusted when it still
    // is in it.
    const std::string path = (fs::path(root_) / key).string();
    struct stat st {};
    int error = 0;
    auto file = open_regular_file(path, true, st, error);
    if (!file) raise_if_own_failure(error, path);
    if (!file || trust_.stamp(st) != source.stamp) {
      std::lock_guard<std::mutex> guard(lock_);
      auto found = mem_.find(key);
      if (found != mem_.end() && found->second.own_file && found->second.source == source) mem_erase(found);
      return std::nullopt;
    }
    const CheckedState state = source_state && source_state->stamp == source.stamp
                                   ? *source_state
                                   : trust_.found_in(FileRole::served, file->fd(), source.stamp);
    std::lock_guard<std::mutex> guard(lock_);
    ++hits_;
    return GatewayEntity{nullptr, std::move(file), source, FileRole::served, state};
  }
  if (source.kind == ServedSource::Kind::plain &&
      (!source_state || !trust_.stands(FileRole::served, *source_state, source.stamp))) {
    const std::optional<CheckedState> plain = check_plain(
        key, source, [&](const http::ReplyFile& f) { return holds_bytes(f, *data); }, step_aside);
    std::lock_guard<std::mutex> guard(lock_);
    auto found = mem_.find(key);
    const bool same_entry = found != mem_.end() && found->second.data == data;
    if (!plain) {
      if (same_entry) mem_erase(found);
      return std::nullopt;
    }
    if (same_entry) found->second.source_state = plain;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    ++hits_;
  }
  GatewayEntity hit{data, nullptr, source, FileRole::cache, {}};
  hit.file = open_file_of(key, source, hit.file_state, step_aside);
  return hit;
}

ColdTierGateway::Found ColdTierGateway::find(const std::string& key, bool bytes_needed, const StepAside& step_aside) {
  for (int look = 1;; ++look) {
    const ServedSource source = served_source(root_, key, trust_.time_step_ns());
    if (auto hit = memory_hit(key, source, step_aside)) return Found{*hit, false, std::nullopt};
    if (source.cacheable()) {
      if (auto hit = disk_hit(key, source, step_aside)) return *hit;
      if (!bytes_needed) {
        // Evicted from the folder, but still there for the replies that send
        // from it: a request meanwhile costs neither memory nor a conversion.
        GatewayEntity still_sending{nullptr, nullptr, source, FileRole::cache, {}};
        still_sending.file = open_file_of(key, source, still_sending.file_state, step_aside);
        if (still_sending.file) {
          std::lock_guard<std::mutex> guard(lock_);
          ++hits_;
          return Found{still_sending, false, std::nullopt};
        }
      }
    }
    const Made made = materialize_once(key, source, step_aside);
    // The file looked at was gone once opened (a tiering removing the plain
    // file it has just put in a container, say): the name is looked at
    // again, as the folder holds it now.
    if (!made.entity.data && !made.entity.file && source.kind != ServedSource::Kind::nothing && look < kNameLooks)
      continue;
    // A plain file's own file is named in the memory cache, never its bytes.
    return {made.entity, made.published, made.source_state};
  }
}

void ColdTierGateway::note_own_file_state(const std::string& key, const GatewayEntity& entity) {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = mem_.find(key);
  if (found != mem_.end() && found->second.own_file && found->second.source == entity.source)
    found->second.source_state = entity.file_state;
}

GatewayEntity ColdTierGateway::fetch(const std::string& key, bool bytes_needed, const StepAside& step_aside) {
  for (int attempt = 1;; ++attempt) {
    Found found = find(key, bytes_needed, step_aside);
    GatewayEntity& entity = found.entity;
    if (!entity.file) return entity;
    // Bytes in memory need no file: one whose state does not hold now is
    // let go.
    if (entity.data) {
      if (!trust_.holds(entity.file_role, entity.file->fd(), entity.file_state)) entity.file = nullptr;
      return entity;
    }
    // Its bytes are read, here or as a reply sends them, only from a state
    // that can be trusted (waited for when the file changed within a
    // timestamp step), so that the state after the read tells whether they
    // moved meanwhile.
    if (const std::optional<CheckedState> state =
            trust_.settle(entity.file_role, entity.file->fd(), entity.file_state, waiter(step_aside))) {
      entity.file_state = *state;
      if (entity.file_role == FileRole::served) note_own_file_state(key, entity);
      if (!bytes_needed) return entity;
      Bytes data;
      try {
        data = std::make_shared<const std::string>(entity.file->read(0, static_cast<std::size_t>(entity.file->size())));
      } catch (const EndOfData&) {
        // cut short meanwhile: it moved
      }
      if (data && trust_.holds(entity.file_role, entity.file->fd(), entity.file_state)) {
        entity.data = std::move(data);
        if (found.bytes_cached) {
          std::lock_guard<std::mutex> guard(lock_);
          mem_put(key, entity.data, false, entity.source, found.source_state);
        }
        return entity;
      }
    }
    // The file moved since its bytes were found (a cache file changed in
    // place, a plain file written again), or never settled: taken anew, as
    // it is now.
    if (attempt == kCopyAttempts)
      throw GatewayUnavailable("the file " + logged_key(key) + " changes as it is read; try again",
                               kRetryChangingSeconds);
  }
}

std::optional<CheckedState> ColdTierGateway::check_cache_bytes(const http::ReplyFile& file, const FileStamp& stamp,
                                                               const CachePublication& publication,
                                                               const StepAside& step_aside) const {
  if (stamp.size != file.size() || stamp.size != publication.size) return std::nullopt;
  return trust_.confirm(
      FileRole::cache, file.fd(), stamp, [&] { return sha256_of_file(file) == publication.digest; },
      waiter(step_aside));
}

CheckedStates::Finding ColdTierGateway::check_cache_file(const std::string& key, const std::string& path,
                                                         const http::ReplyFile& file, const FileStamp& stamp,
                                                         const StepAside& step_aside) const {
  CheckedStates::Finding finding;
  std::optional<PublicationRead> read = read_publication_and_stamp(path);
  if (!read || read->publication.key != key) return finding;
  finding.state = check_cache_bytes(file, stamp, read->publication, step_aside);
  if (finding.state) {
    finding.publication = std::move(read->publication);
    finding.record = read->record;
  }
  return finding;
}

std::optional<ColdTierGateway::Found> ColdTierGateway::disk_hit(const std::string& key, const ServedSource& source,
                                                                const StepAside& step_aside) {
  // Never through a link, never waiting on a FIFO: only a regular file
  // whose bytes are what was published for this source answers, in the
  // cache folder checked at start, and made by the gateway's own user.
  const std::shared_ptr<const HeldFolder> folder = cache_folder_->held();
  const std::string name = cache_file_name(key);
  const std::string path = folder->file(name);
  struct stat st {};
  int error = 0;
  auto file = open_regular_file(path, false, st, error);
  if (!file) {
    raise_if_own_failure(error, cache_path(key));
    // Nothing there, or nothing that takes the room of a cache file.
    if (names_nothing(error) || error == ELOOP || error == EINVAL) forget_cache_files(inventory_->gone(folder, name));
    return std::nullopt;
  }
  if (st.st_uid != ::geteuid()) return std::nullopt;
  const FileStamp stamp = trust_.stamp(st);
  if (stamp.size != file->size()) return std::nullopt;  // changed as it was opened
  // A cache file without its record is a miss, whatever was found of it.
  const std::optional<FileStamp> record = publication_stamp(path);
  if (!record) return std::nullopt;
  const FileTrust::Wait wait = waiter(step_aside);
  const CheckedStates::Finding checked = checked_.check(CheckedStates::Of::cache_file, name, stamp, nullptr, wait, [&] {
    return check_cache_file(key, path, *file, stamp, step_aside);
  });
  if (!checked.publication || !checked.state || checked.publication->source != source) return std::nullopt;
  const CachePublication& publication = *checked.publication;
  if (checked.record != record) {
    // The finding was made from another record than the one there now (one
    // put in its place, one the gateway wrote itself, or one whose times a
    // mark of use moved): it stands while the record says the same.
    const std::optional<PublicationRead> now = read_publication_and_stamp(path);
    if (!now || now->publication != publication) return std::nullopt;
    checked_.note_record(name, publication, now->record);
  }
  // A copy of a plain file answers for it while a check found the plain
  // file holding these bytes.
  std::optional<CheckedState> source_state;
  if (source.kind == ServedSource::Kind::plain) {
    const CheckedStates::Finding plain =
        checked_.check(CheckedStates::Of::plain_source, name, source.stamp, &publication, wait, [&] {
          const std::optional<CheckedState> held = check_plain(
              key, source, [&](const http::ReplyFile& f) { return sha256_of_file(f) == publication.digest; },
              step_aside);
          return CheckedStates::Finding{held ? std::optional(publication) : std::nullopt, held, std::nullopt};
        });
    if (!plain.publication || !plain.state) return std::nullopt;
    source_state = plain.state;
  }
  forget_cache_files(inventory_->used(folder, name, static_cast<std::int64_t>(stamp.size), record->modified_ns));
  // A reply sends from the open file alone: reading the file into memory
  // for each request would make requests that overlap hold a copy each.
  // Bytes asked for are read through the same descriptor (by fetch), so
  // both are the same file, whatever replaces or evicts it meanwhile.
  std::lock_guard<std::mutex> guard(lock_);
  ++hits_;
  remember_open(key, file, publication, checked.state, source_state);
  return Found{GatewayEntity{nullptr, std::move(file), source, FileRole::cache, *checked.state}, true, source_state};
}

ColdTierGateway::Made ColdTierGateway::materialize_once(const std::string& key, const ServedSource& source,
                                                        const StepAside& step_aside) {
  while (true) {
    std::promise<Made> promise;
    Producing pending;
    {
      std::lock_guard<std::mutex> guard(lock_);
      auto [it, added] = producing_.try_emplace(key, Producing{promise.get_future().share(), source});
      if (!added) pending = it->second;
    }
    if (pending.result.valid()) {
      // Another request is materialising this key. Made from what the
      // folder holds now, its answer is this one's; else, once it is done,
      // this one makes its own. Either way this one waits aside.
      if (pending.result.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        wait_for_others(step_aside, [&] { pending.result.wait(); });
      if (pending.source != source) continue;
      Made shared = pending.result.get();  // its error, when it failed
      if (shared.entity.data || shared.entity.file) {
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
    Made made;
    try {
      made = produce(key, source, step_aside);
      if (made.entity.data || made.entity.file) {
        std::lock_guard<std::mutex> guard(lock_);
        ++misses_;
        if (made.entity.data) mem_put(key, made.entity.data, false, made.entity.source, made.source_state);
        if (made.own_file) mem_put(key, nullptr, true, made.entity.source, made.source_state);
        // An older file of the key no longer stands for what is served now
        // (a file published in its place is listed already).
        if (!made.published) open_files_.erase(key);
      }
    } catch (...) {
      finished();
      promise.set_exception(std::current_exception());
      throw;
    }
    finished();
    promise.set_value(made);
    return made;
  }
}

ColdTierGateway::Made ColdTierGateway::produce(const std::string& key, const ServedSource& source,
                                               const StepAside& step_aside) {
  const std::string plain = (fs::path(root_) / key).string();
  const std::string container = plain + QEL_SUFFIX;
  if (source.kind == ServedSource::Kind::nothing) return {};
  struct stat st {};
  if (source.kind == ServedSource::Kind::container ||
      (source.kind == ServedSource::Kind::other &&
       (::stat(container.c_str(), &st) == 0 || (errno != ENOENT && errno != ENAMETOOLONG))))
    return convert(key, container, step_aside);
  return copy_plain(key, step_aside);
}

ColdTierGateway::Made ColdTierGateway::copy_plain(const std::string& key, const StepAside& step_aside) {
  const std::string plain = (fs::path(root_) / key).string();
  for (int attempt = 0;; ++attempt) {
    struct stat st {};
    int error = 0;
    auto file = open_regular_file(plain, true, st, error);
    if (!file) {
      if (names_nothing(error)) return {};  // removed meanwhile
      if (error == EINVAL) throw OSError("not a regular file: " + repr_text(plain), EINVAL);
      raise_os_error(error, plain);
    }
    if (attempt == kCopyAttempts)
      throw GatewayUnavailable("the file " + logged_key(key) + " changes as it is read; try again",
                               kRetryChangingSeconds);
    // The file as it was opened is what is served: from itself when the
    // cache cannot take a copy.
    ServedSource opened;
    opened.kind = ServedSource::Kind::plain;
    opened.stamp = trust_.stamp(st);
    // Copied only from a state that can be trusted (waited for when it
    // changed within a timestamp step), and kept only when the file stayed
    // in it through the copy: a copy is never of two versions, whatever two
    // reads of it would agree on.
    const std::optional<CheckedState> state = trust_.settle(
        FileRole::served, file->fd(), trust_.found_in(FileRole::served, file->fd(), opened.stamp), waiter(step_aside));
    if (!state) continue;
    Made own;
    own.entity = {nullptr, file, opened, FileRole::served, *state};
    const auto size = file->size();
    std::optional<Made> copied = publish(
        key, opened, state,
        [&](const std::function<void(std::string_view)>& put) {
          for (std::uint64_t at = 0; at < size; at += kPieceBytes)
            put(file->read(at, static_cast<std::size_t>(std::min<std::uint64_t>(kPieceBytes, size - at))));
        },
        [&](const std::string&) {
          return trust_.holds(FileRole::served, file->fd(), *state) ? AfterWrite::publish : AfterWrite::discard;
        },
        [&] {
          own.own_file = true;
          own.source_state = state;
          return own;
        });
    if (copied) return *copied;
  }
}

bool ColdTierGateway::settled_pair(const ContainerLook& look) const {
  return trust_.holds(FileRole::served, look.container->fd(), look.container_state) &&
         (!look.sidecar || trust_.holds(FileRole::served, look.sidecar->fd(), look.sidecar_state));
}

ColdTierGateway::Made ColdTierGateway::convert(const std::string& key, const std::string& container_path,
                                               const StepAside& step_aside) {
  try {
    for (int attempt = 1;; ++attempt) {
      ContainerLook look;
      try {
        return convert_container(key, container_path, step_aside, look);
      } catch (const UnservableContainer&) {
        // A container or sidecar caught as it is written (cut short, not
        // there yet beside its container) is young, not broken: it is
        // judged only from a state that had settled when it was read and
        // still stands. A young one is waited for, aside, and read again.
        if (!look.container || settled_pair(look)) throw;
        if (attempt == kCopyAttempts)
          throw GatewayUnavailable(
              "the container " + logged_key(key + QEL_SUFFIX) + " or its sidecar changes as it is read; try again",
              kRetryChangingSeconds);
        const FileTrust::Wait wait = waiter(step_aside);
        trust_.settle(FileRole::served, look.container->fd(), look.container_state, wait);
        if (look.sidecar) trust_.settle(FileRole::served, look.sidecar->fd(), look.sidecar_state, wait);
      }
    }
  } catch (const UnservableContainer&) {
    throw;
  } catch (const GatewayUnavailable&) {
    throw;
  } catch (const std::exception& failure) {
    // The container and sidecar are read through descriptors the gateway
    // opened, and everything else it uses is its own (memory, threads,
    // descriptors, its working file): what the system refuses now, or a
    // read that fails underneath (an I/O error of the disk), is the
    // gateway's own failure, not the container's.
    if (!own_conversion_failure(failure)) throw;
    std::cerr << "parquet_gateway: cannot convert " << logged_key(key)
              << " now: " << cache_folder_->shown(failure_text(failure)) << std::endl;
    throw GatewayUnavailable(
        "the gateway cannot convert " + logged_key(key) + " now (" + own_failure_reason(failure) + "); try again",
        kRetryServerSeconds);
  }
}

ColdTierGateway::Made ColdTierGateway::convert_container(const std::string& key, const std::string& container_path,
                                                         const StepAside& step_aside, ContainerLook& look) {
  // The container and its sidecar are opened once, without waiting, and
  // everything the conversion reads of them goes through these descriptors.
  struct stat st {};
  int error = 0;
  const auto container = open_regular_file(container_path, true, st, error);
  if (!container) {
    if (names_nothing(error)) return {};  // removed meanwhile
    raise_if_server_failure(error, container_path);
    if (error == EINVAL || error == EISDIR)
      throw UnservableContainer("not a regular file that can be read: " + repr_text(container_path));
    throw UnservableContainer(os_error(error, container_path).what());
  }
  const CheckedState container_state = trust_.found_in(FileRole::served, container->fd(), trust_.stamp(st));
  const std::string sidecar_path = container_path + ".schema.json";
  std::optional<SidecarRead> sidecar;
  const auto sidecar_file = open_regular_file(sidecar_path, true, st, error);
  if (!sidecar_file) {
    if (error == EINVAL || error == EISDIR)
      throw UnservableContainer("schema sidecar is not a regular file: " + repr_text(sidecar_path));
    if (!names_nothing(error)) {
      raise_if_server_failure(error, sidecar_path);
      throw UnservableContainer(os_error(error, sidecar_path).what());
    }
  }
  // What the judgement of the pair rests on from here: both files as read.
  look = {container, container_state, sidecar_file,
          sidecar_file ? trust_.found_in(FileRole::served, sidecar_file->fd(), trust_.stamp(st)) : CheckedState{}};
  if (sidecar_file) {
    sidecar = read_sidecar(*sidecar_file, sidecar_path);
    if (!sidecar) throw UnservableContainer("schema sidecar cannot be read: " + repr_text(sidecar_path));
  }
  const ServedSource opened = container_source(*container, sidecar ? sidecar->digest : "", trust_.time_step_ns());
  if (opened.kind != ServedSource::Kind::container) {
    // Its trailer could not be read: a read that fails underneath (an I/O
    // error) is raised as it is.
    raise_read_failure(*container, container_path);
    throw UnservableContainer("the container cannot be read: " + repr_text(container_path));
  }
  // Its sidecar, judged by the conversion, says what it holds.
  const TableShape shape = sidecar ? table_shape(sidecar->head, sidecar_path) : TableShape{};
  // A text of a size no sidecar records is decoded by one conversion at a
  // time, and that one holds its turn until it is admitted by the text's
  // real size: decoding takes a few times the text, which the guess it is
  // admitted by may fall far short of.
  std::optional<MemoryBudget::Grant> unsized;
  if (!shape.text_bytes) unsized.emplace(granted(*unsized_decodes_, 1, waiter(step_aside)));
  // Conversions beyond the allowance wait here for their turn, aside.
  const std::uint64_t estimate = estimated_conversion_bytes(opened.stamp.size, shape);
  std::optional<MemoryBudget::Grant> admitted = granted(*conversion_memory_, estimate, waiter(step_aside));
  // What it may hold in memory of its text or its Parquet where no file
  // can take them: the allowance, or with none (0: one at a time) what it
  // was admitted with.
  const std::uint64_t allowance = conversion_memory_->limit();
  const std::uint64_t in_memory = allowance != 0 ? allowance : estimate;
  // A conversion at work, from its admission to its end but for its wait to
  // be admitted again: once none is at work, what the heaps keep of their
  // tables and texts goes back to the system (also while others wait to be
  // admitted again, each on a thread, and so a heap, of its own), before
  // the next one is admitted.
  struct ConversionAtWork {
    ColdTierGateway& gateway;
    explicit ConversionAtWork(ColdTierGateway& g) : gateway(g) { start(); }
    ~ConversionAtWork() { stop(); }
    // `wait` made while this conversion is not at work.
    void wait(const std::function<void()>& wait) {
      stop();
      try {
        wait();
      } catch (...) {
        start();
        throw;
      }
      start();
    }
    void start() {
      std::lock_guard<std::mutex> guard(gateway.lock_);
      ++gateway.conversions_running_;
    }
    void stop() {
      bool last = false;
      {
        std::lock_guard<std::mutex> guard(gateway.lock_);
        last = --gateway.conversions_running_ == 0;
      }
      if (last) give_back_conversion_memory();
    }
  } at_work(*this);
  // A sidecar written before it recorded its text's size gave a guess: once
  // the text is decoded its size is known, and the conversion is admitted
  // again by it before its table is built.
  const auto admit_by_text = [&](std::uint64_t decoded_bytes) {
    if (shape.text_bytes) return;
    const std::uint64_t known = estimated_conversion_bytes(opened.stamp.size, shape, decoded_bytes);
    if (known != estimate) {
      admitted.reset();
      at_work.wait([&] { admitted.emplace(granted(*conversion_memory_, known, waiter(step_aside))); });
    }
    unsized.reset();
  };
  arrow::MemoryPool* pool = conversion_memory_pool();
  std::shared_ptr<arrow::Table> table;
  try {
    table = from_qel_table(
        OpenedContainer{container_path, container->fd(),
                        sidecar ? std::optional<std::string>(sidecar->head) : std::nullopt, admit_by_text},
        pool, in_memory);
  } catch (const GatewayUnavailable&) {
    throw;  // its turn could not be waited for
  } catch (const Error& e) {
    if (own_conversion_failure(e)) throw;
    throw UnservableContainer(with_path_renamed(e.what(), descriptor_path(*container), container_path));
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
  const std::optional<Made> made = publish(
      key, opened, std::nullopt, write,
      [&](const std::string&) {
        // The table read is one the container's trailer vouched for; when
        // the container moved meanwhile, the source recorded may not be the
        // one it was read from: served to these requests, never cached.
        return trust_.stamp_of(container->fd()) == opened.stamp ? AfterWrite::publish : AfterWrite::serve_only;
      },
      [&] {
        // Held in memory only within the conversion allowance.
        std::string bytes;
        write([&](std::string_view piece) {
          if (bytes.size() + piece.size() > in_memory)
            throw GatewayUnavailable(
                "the cache folder cannot take " + logged_key(key) + " and its Parquet is larger than " +
                    (allowance != 0 ? "the conversion memory allowance (" : "one conversion's memory (") +
                    std::to_string(in_memory >> 20) + " MiB)",
                kRetryCacheSeconds);
          bytes.append(piece);
        });
        Made in_memory;
        in_memory.entity = {
            std::make_shared<const std::string>(std::move(bytes)), nullptr, opened, FileRole::cache, {}};
        return in_memory;
      });
  return *made;
}

template <class Write, class AfterWriteCheck, class Refused>
std::optional<ColdTierGateway::Made> ColdTierGateway::publish(const std::string& key, const ServedSource& source,
                                                              const std::optional<CheckedState>& source_state,
                                                              const Write& write, const AfterWriteCheck& after_write,
                                                              const Refused& refused) {
  const std::shared_ptr<const HeldFolder> folder = cache_folder_->held();
  const std::string name = cache_file_name(key);
  const std::string path = folder->file(name);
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
    // Replies send from the bytes written here, whatever takes the name.
    on_cache_side([&] { file = written_file(*out); });
    // Its bytes are known (their digest was computed as they were written):
    // a state trusted at once saves the next request a check, and lets
    // replies send from it at once. Where the file system refuses, it is
    // trusted once it has settled.
    const std::optional<CheckedState> trusted_state = trust_.leave_trusted(file->fd());
    const std::optional<CheckedState> written_state =
        trusted_state ? trusted_state : trust_.state_now(FileRole::cache, file->fd());
    Made made;
    // A state no file is in when even its stamp cannot be read: never served from.
    made.entity = {nullptr, file, source, FileRole::cache, written_state.value_or(CheckedState{})};
    const std::string written = digest.digest();
    const AfterWrite after = after_write(written);
    if (after == AfterWrite::discard) return std::nullopt;
    if (after == AfterWrite::serve_only) return made;
    const CachePublication publication{key, out->bytes_written(), written, source};
    on_cache_side([&] {
      write_publication(path, publication);
      out->commit();
    });
    made.published = true;
    if (source.kind == ServedSource::Kind::plain) made.source_state = source_state;
    // Put in place, which moves only its change time: the state written is
    // the one it is in.
    if (trusted_state) {
      checked_.remember(name, *trusted_state, publication, made.source_state);
    } else {
      checked_.forget(name);
    }
    {
      std::lock_guard<std::mutex> guard(lock_);
      cache_failure_noted_ = false;
      remember_open(key, file, publication, trusted_state, made.source_state);
    }
    forget_cache_files(inventory_->published(folder, name, static_cast<std::int64_t>(publication.size)));
    return made;
  } catch (const CacheRefused& why) {
    note_cache_failure(key, cache_folder_->shown(why.what(), *folder));
  }
  return refused();
}

void ColdTierGateway::note_cache_failure(const std::string& key, const std::string& why) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (cache_failure_noted_) return;
    cache_failure_noted_ = true;
  }
  std::cerr << "parquet_gateway: the cache folder cannot take " << logged_key(key) << " (" << why
            << "); served without it (noted once until it takes a file again)" << std::endl;
}

void ColdTierGateway::evict_if_needed() { forget_cache_files(inventory_->evict(cache_folder_->held())); }

void ColdTierGateway::forget_cache_files(const CacheInventory::Names& names) {
  for (const std::string& name : names) checked_.forget(name);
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
  if (exchange.target().size() > MAX_GATEWAY_TARGET_BYTES) {
    exchange.send_error(414);
    return;
  }
  const std::string key = gateway_key(exchange.target());
  if (gateway_key_refused(key)) {
    exchange.send_error(403);
    return;
  }
  // A container it cannot vouch for is refused with a status (and its
  // reason on standard error), as is a request that cannot wait now, and so
  // is any other failure before the reply begins: every request gets one.
  GatewayEntity entity;
  try {
    entity = fetch(key, false, [&] { return exchange.wait_outside(); });
  } catch (const UnservableContainer& refused) {
    std::cerr << "parquet_gateway: not serving " << logged_key(key) << ": " << refused.what() << std::endl;
    exchange.send_error(500, "Container Cannot Be Served");
    return;
  } catch (const GatewayUnavailable& unavailable) {
    exchange.close_after_reply();
    exchange.reply(503,
                   {{"Retry-After", std::to_string(unavailable.retry_after_seconds())},
                    {"Content-Type", "text/plain;charset=utf-8"}},
                   std::string(unavailable.what()) + "\n");
    return;
  } catch (const std::exception& failure) {
    answer_failure(exchange, key, failure, *cache_folder_);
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
  const auto offset = static_cast<std::size_t>(start);
  const auto length = static_cast<std::size_t>(end - start + 1);
  // Bytes held in memory (no cache file took them) are kept for the reply
  // before its head goes out, as the server keeps what a client does not
  // take at once: within its allowance for unsent replies, else in a
  // temporary file, and where no such file can be written (a full or
  // missing $TMPDIR, a file-size limit) in memory as they are, within the
  // conversion allowance, since the gateway holds them anyway. Past that
  // the request is answered 503 before its head, never cut short after it.
  std::optional<http::HttpExchange::KeptBody> kept;
  if (body && end >= start && !entity.file) {
    try {
      kept = exchange.keep_body(entity.data, offset, length,
                                [held = held_reply_bytes_](std::size_t bytes) { return held->hold(bytes); });
    } catch (const std::exception& failure) {
      answer_failure(exchange, key, failure, *cache_folder_);
      return;
    }
  }
  if (!range) {
    exchange.send_head(200, {{"Content-Length", std::to_string(total)}, {"Accept-Ranges", "bytes"}});
  } else {
    exchange.send_head(206, {{"Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                                                   std::to_string(total)},
                             {"Accept-Ranges", "bytes"},
                             {"Content-Length", std::to_string(end - start + 1)}});
  }
  if (!body || end < start) return;
  // From the file when there is one: what the client leaves unread then
  // costs no memory at all. Its bytes are a version it held only when it
  // stayed in the state they were found in until the last was read: else
  // the reply ends short of its length.
  if (entity.file)
    return exchange.send_file(
        entity.file, offset, length,
        [trust = trust_, file = entity.file, role = entity.file_role, state = entity.file_state] {
          return trust.holds(role, file->fd(), state);
        },
        entity.file_role == FileRole::served);
  exchange.send_body(std::move(*kept));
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
  if (!httpd_) return;
  httpd_->stop();
  httpd_.reset();
}

}  // namespace qel
