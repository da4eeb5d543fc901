// An ordered mapping from stream name to stream bytes: what a codec's encode
// returns, what pack writes in its order and what unpack gives back in table
// order. Setting an existing name replaces its bytes and keeps its place.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace qel {

class StreamMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  StreamMap() = default;
  // Takes entries whose names are already known to be distinct, without the
  // per-name search of set() (a reader of a large table would otherwise
  // spend quadratic time).
  static StreamMap from_distinct_entries(std::vector<Entry> entries) {
    StreamMap m;
    m.entries_ = std::move(entries);
    return m;
  }

  void set(const std::string& name, std::string bytes) {
    for (auto& e : entries_) {
      if (e.first == name) {
        e.second = std::move(bytes);
        return;
      }
    }
    entries_.emplace_back(name, std::move(bytes));
  }
  std::string& operator[](const std::string& name) {
    for (auto& e : entries_)
      if (e.first == name) return e.second;
    entries_.emplace_back(name, std::string());
    return entries_.back().second;
  }
  const std::string* find(const std::string& name) const {
    for (const auto& e : entries_)
      if (e.first == name) return &e.second;
    return nullptr;
  }
  bool contains(const std::string& name) const { return find(name) != nullptr; }
  // The stream's bytes, or empty when it is absent.
  const std::string& get_or_empty(const std::string& name) const {
    static const std::string empty;
    const std::string* s = find(name);
    return s ? *s : empty;
  }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

}  // namespace qel
