// The gateway's checks of the files behind its disk cache: a cache file
// against its publication record, and the plain file it was copied from
// against the cache file's bytes. A finding is remembered by the cache
// file's name while the state it was made in stands for the bytes
// (file_trust.h), so a hit then costs a stat; and a check is made once
// for the requests that ask at the same time: a request waits for the check
// under way and takes its finding when that check began after the request
// read the state it asks about, else it checks itself. What is remembered
// of a name goes with its cache file (forget); a check that leaves nothing
// to remember leaves nothing behind.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/file_trust.h"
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
  // and the state of the file it found them in, when that is one they can
  // be trusted in (file_trust.h; nothing: the file moved meanwhile).
  struct Finding {
    std::optional<CachePublication> publication;
    std::optional<CheckedState> state;
    // For a cache file, the stamp of the record the publication was read
    // from, when it was read (nothing: written by the gateway itself).
    std::optional<FileStamp> record;
  };
  // How a caller waits for a check another request is making: given the
  // wait itself (the gateway steps aside from the server's running
  // requests for it, or refuses to wait).
  using Wait = std::function<void(const std::function<void()>&)>;

  // What `name`'s file (or its plain source, as `of` says) holds with the
  // stamp `stamp`: a finding remembered that still stands; or the finding of
  // a check of that stamp begun after this call began; or `check()`'s,
  // remembered when it found a state the bytes can be trusted in. For a
  // plain source, `expected` is the record it is checked against, and the
  // answer is that record or nothing.
  Finding check(Of of, const std::string& name, const FileStamp& stamp, const CachePublication* expected,
                const Wait& wait, const std::function<Finding()>& check);

  // Remembers a finding made otherwise (a file the gateway has just written
  // with the digest of what it wrote): `name`'s file in `state` holds
  // `publication`, and so, when there is `source_state`, does the plain file
  // the record names. Forgets what was known of the name before.
  void remember(const std::string& name, const CheckedState& state, const CachePublication& publication,
                const std::optional<CheckedState>& source_state);
  // Notes that the record of `name`'s cache file, with the stamp `record`
  // now, says `publication`: when that is what the finding remembered of
  // the file holds, the finding stands for that record.
  void note_record(const std::string& name, const CachePublication& publication, const FileStamp& record);
  // Forgets a name (its file was removed or replaced).
  void forget(const std::string& name);
  // Names remembered, and checks with a waiter (for tests).
  std::size_t remembered() const;
  std::size_t under_way() const;

 private:
  struct Known {
    CheckedState state;
    CachePublication publication;
    std::optional<FileStamp> record;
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
    Finding last_found;
  };

  // With mutex_ held.
  std::optional<Finding> known(Of of, const std::string& name, const FileStamp& stamp,
                               const CachePublication* expected) const;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Names> known_;
  std::unordered_map<std::string, std::shared_ptr<Running>> running_;  // by kind and name
};

}  // namespace qel
