// Text vocabularies of the codec framework: items ranked by frequency and
// written as a count followed by zero-terminated entries.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/field_value.h"

namespace qel::framework {

using VocabDict = std::unordered_map<Value, std::size_t, ValueHash>;

struct RankedVocab {
  VocabDict vocab_dict;          // item -> its position in vocab_list
  std::vector<Value> vocab_list;  // most frequent first, ties by first appearance
};

// The distinct items occurring at least `min_count` times, ranked.
RankedVocab build_vocab(const std::vector<Value>& items, std::size_t min_count = 1);

// Unsigned varint entry count, then each entry's text form as UTF-8 and one
// zero byte. Entries are not escaped: a zero byte inside one is kept.
std::string encode_vocab(const std::vector<Value>& vocab_list);

}  // namespace qel::framework
