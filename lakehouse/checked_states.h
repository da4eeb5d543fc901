// The gateway's checks of the files behind its disk cache: a cache file
// against its publication record, and the plain file it was copied from
// against the cache file's bytes. A finding is remembered by the cache
// file's name while the state it was made in stands for the bytes
// (settled_state.h), so a hit then costs a stat; and a check is made once
// for the requests that ask at the same time: a request waits for the check
// under way and takes its finding when that check began after the request
// read the state it asks about, else it checks itself. What is remembered
// of a name goes with its cache file (forget, keep_only); a check that
// leaves nothing to remember leaves nothing behind.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "lakehouse/cache_publication.h"

namespace qel {

class CheckedStates {
 public:
  // What is checked under a cache file's name.
  enum class Of {
    cache_file,    // the cache file's bytes against its record
    plain_source,  // the plain file it was copied from against those bytes
  };
  // What a check found: the record the bytes are (nothing: they are not),
  // and when the check began on the file clock (settled_state.h).
  struct Finding {
    std::optional<CachePublication> publication;
    std::int64_t began = 0;
  };
  // How a caller waits for a check another request is making: given the
  // wait itself (the gateway steps aside from the server's running
  // requests for it, or refuses to wait).
  using Wait = std::function<void(const std::function<void()>&)>;

  // The record that `name`'s file (or its plain source, as `of` says) holds
  // in state `stamp`: remembered; or the finding of a check of that state
  // begun after this call began; or `check()`'s, remembered when it settles
  // the state. For a plain source, `expected` is the record it is checked
  // against, and the answer is that record or nothing.
  std::optional<CachePublication> check(Of of, const std::string& name, const FileStamp& stamp,
                                        const CachePublication* expected, const Wait& wait,
                                        const std::function<Finding()>& check);

  // Whether a finding for that state (and record) is remembered.
  bool remembers(Of of, const std::string& name, const FileStamp& stamp, const CachePublication* expected) const;
  // Remembers a finding made otherwise (a file the gateway has just written
  // with the digest of what it wrote): `name`'s file in state `stamp` holds
  // `publication`, and so, when `source_settled`, does the plain file the
  // record names. Forgets what was known of the name before.
  void remember(const std::string& name, const FileStamp& stamp, const CachePublication& publication,
                bool source_settled);
  // Forgets a name (its file was removed or replaced).
  void forget(const std::string& name);
  // Forgets every name outside `names` (the files the cache folder holds).
  void keep_only(const std::unordered_set<std::string>& names);
  // Names remembered, and checks with a waiter (for tests).
  std::size_t remembered() const;
  std::size_t under_way() const;

 private:
  struct Known {
    FileStamp stamp;
    CachePublication publication;
  };
  struct Names {
    std::optional<Known> of[2];
  };
  // The checks of one name and kind, one at a time, and the last finding.
  struct Running {
    std::mutex one_at_a_time;
    std::atomic<std::uint64_t> begun{0};
    std::uint64_t last_number = 0;
    FileStamp last_stamp;
    std::optional<CachePublication> last_expected;
    std::optional<CachePublication> last_found;
  };

  // With mutex_ held.
  std::optional<CachePublication> known(Of of, const std::string& name, const FileStamp& stamp,
                                        const CachePublication* expected) const;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Names> known_;
  std::unordered_map<std::string, std::shared_ptr<Running>> running_;  // by kind and name
};

}  // namespace qel
