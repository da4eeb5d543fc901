// Dictionary of byte strings numbered by first use (see string_dictionary.h).
#include "core/string_dictionary.h"

#include "common/errors.h"
#include "core/byte_reader.h"
#include "core/varint.h"

namespace qel {

// Numbers byte strings by first use. Only a first sighting appends a varint length and the bytes
// to the stream, and the reader splits that stream into views, with entry n at index n-1.
std::uint64_t StringDictionaryWriter::id_of(const std::string& entry) {
  // The new id is worked out before the insert, so the first entry gets 1 and a repeated entry
  // keeps the id it was first given.
  auto [it, added] = ids_.try_emplace(entry, ids_.size() + 1);
  if (added) {
    append_varint(stream_, entry.size());
    stream_ += entry;
  }
  return it->second;
}

StringDictionaryReader::StringDictionaryReader(std::string_view stream, const std::string& stream_name)
    : name_(stream_name) {
  ByteReader r(stream, stream_name);
  while (!r.at_end()) entries_.push_back(r.length_prefixed());
}

std::string_view StringDictionaryReader::at(std::uint64_t id) const {
  if (id == 0 || id > entries_.size())
    throw QELError("corrupt '" + name_ + "' stream: no entry " + std::to_string(id));
  return entries_[static_cast<std::size_t>(id - 1)];
}

}  // namespace qel
