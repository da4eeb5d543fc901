// Remembered findings by name, and checks shared by the requests that wait
// for them.
#include "lakehouse/checked_states.h"

#include <utility>

namespace qel {
namespace {

// The prefix gives a name's cache-file check and its plain-source check separate Running entries,
// so neither waits for the other.
std::string running_key(CheckedStates::Of of, const std::string& name) {
  return (of == CheckedStates::Of::cache_file ? "f" : "s") + name;
}

std::size_t slot(CheckedStates::Of of) { return of == CheckedStates::Of::cache_file ? 0 : 1; }

// A cache file is the gateway's own; the plain file it copies the user's.
FileRole role(CheckedStates::Of of) { return of == CheckedStates::Of::cache_file ? FileRole::cache : FileRole::served; }

}  // namespace

// A remembered finding answers only while all hold: one was made for this kind; for a plain
// source, it was of the expected record; the stamp shows the same state for the role; and that
// state is still trusted now.
std::optional<CheckedStates::Finding> CheckedStates::known(Of of, const std::string& name, const FileStamp& stamp,
                                                           const CachePublication* expected) const {
  const auto found = known_.find(name);
  if (found == known_.end()) return std::nullopt;
  const std::optional<Known>& entry = found->second.of[slot(of)];
  if (!entry || (expected && entry->publication != *expected) || !same_state(role(of), entry->state.stamp, stamp) ||
      !trusted(role(of), entry->state, file_clock_now_ns()))
    return std::nullopt;
  return Finding{entry->publication, entry->state, entry->record};
}

CheckedStates::Finding CheckedStates::check(Of of, const std::string& name, const FileStamp& stamp,
                                            const CachePublication* expected, const Wait& wait,
                                            const std::function<Finding()>& check) {
  const std::string key = running_key(of, name);
  std::shared_ptr<Running> running;
  std::uint64_t begun_before = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (auto finding = known(of, name, stamp, expected)) return *finding;
    // operator[] makes an empty pointer for a new key; every request asking the same question at
    // once then shares one Running.
    auto& made = running_[key];
    if (!made) made = std::make_shared<Running>();
    running = made;
    // Read under mutex_ after this request's stamp was taken: any check numbered higher began
    // after it.
    begun_before = running->begun.load();
  }
  // The check's record goes once no request waits on it any more.
  struct Release {
    CheckedStates& states;
    const std::string& key;
    std::shared_ptr<Running>& running;
    ~Release() {
      std::lock_guard<std::mutex> guard(states.mutex_);
      running.reset();
      const auto found = states.running_.find(key);
      if (found != states.running_.end() && found->second.use_count() == 1) states.running_.erase(found);
    }
  } release{*this, key, running};
  std::unique_lock<std::mutex> one(running->one_at_a_time, std::defer_lock);
  // A blocking lock goes through wait, which may step aside or throw rather than wait.
  if (!one.try_lock()) wait([&] { one.lock(); });
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Asked again once it is this request's turn: the check that just ended may have left a
    // finding that stands.
    if (auto finding = known(of, name, stamp, expected)) return *finding;
  }
  const auto same_question = [&] {
    return same_state(role(of), running->last_stamp, stamp) &&
           (expected ? running->last_expected == *expected : !running->last_expected.has_value());
  };
  // A check begun after this request read the state saw every change it
  // could have missed.
  if (running->last_number > begun_before && same_question()) return running->last_found;
  const std::uint64_t number = ++running->begun;
  // Run holding only one_at_a_time, so other names and kinds are checked meanwhile.
  const Finding finding = check();
  running->last_number = number;
  running->last_stamp = stamp;
  running->last_expected = expected ? std::optional<CachePublication>(*expected) : std::nullopt;
  running->last_found = finding;
  // A finding without a record or without a trusted state is kept only as last_found for the
  // waiters, and leaves nothing in known_.
  if (finding.publication && finding.state) {
    std::lock_guard<std::mutex> guard(mutex_);
    known_[name].of[slot(of)] = Known{*finding.state, *finding.publication, finding.record};
  }
  return finding;
}

void CheckedStates::remember(const std::string& name, const CheckedState& state, const CachePublication& publication,
                             const std::optional<CheckedState>& source_state) {
  std::lock_guard<std::mutex> guard(mutex_);
  Names& names = known_[name];
  names.of[slot(Of::cache_file)] = Known{state, publication, std::nullopt};
  // Cleared even without a new source state, so a plain-file finding made for an earlier
  // publication never stands for this one.
  names.of[slot(Of::plain_source)].reset();
  if (source_state) names.of[slot(Of::plain_source)] = Known{*source_state, publication, std::nullopt};
}

void CheckedStates::note_record(const std::string& name, const CachePublication& publication, const FileStamp& record) {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto found = known_.find(name);
  if (found == known_.end()) return;
  std::optional<Known>& known = found->second.of[slot(Of::cache_file)];
  // Set only when the remembered finding is of this very publication, so a record's stamp is never
  // tied to another record's finding.
  if (known && known->publication == publication) known->record = record;
}

void CheckedStates::forget(const std::string& name) {
  std::lock_guard<std::mutex> guard(mutex_);
  known_.erase(name);
}

std::size_t CheckedStates::remembered() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return known_.size();
}

std::size_t CheckedStates::under_way() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return running_.size();
}

}  // namespace qel
