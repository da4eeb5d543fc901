// A dictionary of byte strings numbered in order of first use (templates of
// the line codecs). The writer hands out ids from 1 (0 stays free for "no
// entry") and writes each new entry once as a varint length and its bytes;
// the reader parses the whole stream back into the same numbering.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qel {

class StringDictionaryWriter {
 public:
  // The id of `entry`, adding it when new.
  std::uint64_t id_of(const std::string& entry);
  std::size_t size() const { return ids_.size(); }
  const std::string& stream() const { return stream_; }

 private:
  std::unordered_map<std::string, std::uint64_t> ids_;
  std::string stream_;
};

class StringDictionaryReader {
 public:
  StringDictionaryReader(std::string_view stream, const std::string& stream_name);
  StringDictionaryReader(std::string&&, const std::string&) = delete;  // keeps views
  // The entry of id (1-based); QELError for an id that was never written.
  std::string_view at(std::uint64_t id) const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::string name_;
  std::vector<std::string_view> entries_;
};

}  // namespace qel
