// Remembered findings by name, and checks shared by the requests that wait
// for them.
#include "lakehouse/checked_states.h"

#include <utility>

#include "lakehouse/settled_state.h"

namespace qel {
namespace {

std::string running_key(CheckedStates::Of of, const std::string& name) {
  return (of == CheckedStates::Of::cache_file ? "f" : "s") + name;
}

std::size_t slot(CheckedStates::Of of) { return of == CheckedStates::Of::cache_file ? 0 : 1; }

}  // namespace

std::optional<CachePublication> CheckedStates::known(Of of, const std::string& name, const FileStamp& stamp,
                                                     const CachePublication* expected) const {
  const auto found = known_.find(name);
  if (found == known_.end()) return std::nullopt;
  const std::optional<Known>& entry = found->second.of[slot(of)];
  if (!entry || entry->stamp != stamp || (expected && entry->publication != *expected)) return std::nullopt;
  return entry->publication;
}

std::optional<CachePublication> CheckedStates::check(Of of, const std::string& name, const FileStamp& stamp,
                                                     const CachePublication* expected, const Wait& wait,
                                                     const std::function<Finding()>& check) {
  const std::string key = running_key(of, name);
  std::shared_ptr<Running> running;
  std::uint64_t begun_before = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (auto publication = known(of, name, stamp, expected)) return publication;
    auto& made = running_[key];
    if (!made) made = std::make_shared<Running>();
    running = made;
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
  if (!one.try_lock()) wait([&] { one.lock(); });
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (auto publication = known(of, name, stamp, expected)) return publication;
  }
  const auto same_question = [&] {
    return running->last_stamp == stamp &&
           (expected ? running->last_expected == *expected : !running->last_expected.has_value());
  };
  // A check begun after this request read the state saw every change it
  // could have missed.
  if (running->last_number > begun_before && same_question()) return running->last_found;
  const std::uint64_t number = ++running->begun;
  const Finding finding = check();
  running->last_number = number;
  running->last_stamp = stamp;
  running->last_expected = expected ? std::optional<CachePublication>(*expected) : std::nullopt;
  running->last_found = finding.publication;
  // A plain source is the user's file: its change time alone says when it
  // changed.
  const bool settled =
      of == Of::cache_file ? settled_state(stamp, finding.began) : settled_source_state(stamp, finding.began);
  if (finding.publication && settled) {
    std::lock_guard<std::mutex> guard(mutex_);
    known_[name].of[slot(of)] = Known{stamp, *finding.publication};
  }
  return finding.publication;
}

bool CheckedStates::remembers(Of of, const std::string& name, const FileStamp& stamp,
                              const CachePublication* expected) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return known(of, name, stamp, expected).has_value();
}

void CheckedStates::remember(const std::string& name, const FileStamp& stamp, const CachePublication& publication,
                             bool source_settled) {
  std::lock_guard<std::mutex> guard(mutex_);
  Names& names = known_[name];
  names.of[slot(Of::cache_file)] = Known{stamp, publication};
  names.of[slot(Of::plain_source)].reset();
  if (source_settled) names.of[slot(Of::plain_source)] = Known{publication.source.stamp, publication};
}

void CheckedStates::forget(const std::string& name) {
  std::lock_guard<std::mutex> guard(mutex_);
  known_.erase(name);
}

void CheckedStates::keep_only(const std::unordered_set<std::string>& names) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto it = known_.begin(); it != known_.end();) it = names.count(it->first) ? std::next(it) : known_.erase(it);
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
