// pack/unpack of the stream table. Every bound is checked as "length greater
// than what is left", so no sum can overflow on hostile lengths, and nothing
// is reserved from a count read out of the table.
#include "container/stream_table.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <numeric>
#include <unordered_map>

#include "common/file_io.h"
#include "common/printed_forms.h"
#include "common/task_pool.h"
#include "common/utf8.h"
#include "container/backends.h"
#include "container/bounded_decode.h"
#include "container/coding_memory.h"
#include "core/varint.h"

namespace qel {

PackResult pack(const StreamMap& streams, int preset, int backend, const std::set<std::string>& stored,
                MemoryBudget* budget, const std::function<void(std::uint64_t)>& coded) {
  if (backend < 0 || backend > 255) throw InvalidValue("byte must be in range(0, 256)");
  const auto& entries = streams.entries();
  const std::size_t n = entries.size();
  std::vector<int> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = stored.count(entries[i].first) ? B_STORED : backend;

  std::vector<std::string> payloads(n);
  TaskPool& pool = TaskPool::shared();
  if (pool.threads() == 1 || n < 2) {
    for (std::size_t i = 0; i < n; ++i) {
      payloads[i] = _backend_compress(entries[i].second, ids[i], preset);
      if (coded) coded(entries[i].second.size());
    }
  } else {
    // Each stream is still coded in one call of its own, so the bytes are
    // those of a serial run; only the calls run side by side, largest
    // first, within a memory budget. The error raised is the first stream's
    // in table order, as serially.
    std::vector<std::uint64_t> weights(n);
    std::uint64_t largest = 0, held = 0;
    for (std::size_t i = 0; i < n; ++i) {
      weights[i] = backend_coding_memory(entries[i].second.size(), ids[i], preset);
      largest = std::max(largest, weights[i]);
      held += entries[i].second.size();
    }
    std::optional<MemoryBudget> own_budget;
    const std::shared_ptr<MemoryBudget> ambient = budget ? nullptr : ambient_coding_budget();
    if (!budget) budget = ambient.get();
    if (!budget) budget = &own_budget.emplace(side_by_side_coding_limit(largest, held));
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return entries[a].second.size() > entries[b].second.size();
    });
    std::vector<std::exception_ptr> errors(n);
    pool.run_indexed(n, [&](std::size_t k) {
      const std::size_t i = order[k];
      try {
        MemoryBudget::Grant grant = budget->acquire(weights[i]);
        payloads[i] = _backend_compress(entries[i].second, ids[i], preset);
        if (coded) coded(entries[i].second.size());
      } catch (...) {
        errors[i] = std::current_exception();
      }
    });
    for (const auto& e : errors)
      if (e) std::rethrow_exception(e);
  }

  PackResult result;
  append_varint(result.body, n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& name = entries[i].first;
    std::string& payload = payloads[i];
    result.sizes.emplace_back(name, PackedSize{entries[i].second.size(), payload.size()});
    append_varint(result.body, name.size());
    result.body += name;
    result.body += static_cast<char>(static_cast<unsigned char>(ids[i]));
    append_varint(result.body, payload.size());
    result.body += payload;
    std::string().swap(payload);
  }
  return result;
}

namespace {

// The entries before the first damage, and that damage.
struct TableRead {
  std::vector<CodedStream> entries;
  std::exception_ptr error;
};

TableRead walk_table(std::string_view blob, std::size_t pos) {
  const std::size_t size = blob.size();
  TableRead read;
  try {
    auto [count, after_count] = decode_varint(blob, pos);
    pos = after_count;
    if (count > size) throw QELError("stream count exceeds input size");
    for (std::uint64_t i = 0; i < count; ++i) {
      auto [name_len, after_name_len] = decode_varint(blob, pos);
      pos = after_name_len;
      if (name_len > size - pos) throw QELError("stream name out of range");
      std::string_view name = blob.substr(pos, name_len);
      if (!is_valid_utf8(name))
        throw TextDecodingError("'utf-8' codec can't decode stream name " + repr_bytes(name));
      pos += name_len;
      if (pos >= size) throw QELError("truncated stream header");
      int backend = static_cast<unsigned char>(blob[pos]);
      pos += 1;
      auto [payload_len, after_payload_len] = decode_varint(blob, pos);
      pos = after_payload_len;
      if (payload_len > size - pos) throw QELError("stream body out of range");
      read.entries.push_back({name, backend, blob.substr(pos, payload_len)});
      pos += payload_len;
    }
  } catch (...) {
    read.error = std::current_exception();
  }
  return read;
}

// Runs decode(i) for the entries `which` (in table order), side by side on
// the shared pool; a serial pool stops at the first failure. The error raised
// is the first failing entry's in table order.
void decode_each(const std::vector<std::size_t>& which, const std::function<void(std::size_t)>& decode) {
  std::vector<std::exception_ptr> errors(which.size());
  auto decode_one = [&](std::size_t k) {
    try {
      decode(which[k]);
    } catch (...) {
      errors[k] = std::current_exception();
    }
  };
  TaskPool& pool = TaskPool::shared();
  if (pool.threads() == 1) {
    for (std::size_t k = 0; k < which.size(); ++k) {
      decode_one(k);
      if (errors[k]) std::rethrow_exception(errors[k]);
    }
    return;
  }
  pool.run_indexed(which.size(), decode_one);
  for (const auto& e : errors)
    if (e) std::rethrow_exception(e);
}

// The entry each name stands for in the mapping: its last one. Hashed: a
// hostile table may hold one entry for every few bytes of the file.
class LastEntries {
 public:
  explicit LastEntries(const std::vector<CodedStream>& table) {
    for (std::size_t i = 0; i < table.size(); ++i) last_[table[i].name] = i;
  }
  std::optional<std::size_t> of(std::string_view name) const {
    auto it = last_.find(name);
    if (it == last_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::unordered_map<std::string_view, std::size_t> last_;
};

// Every entry decoded with the back-end's ceiling alone.
void decode_each_entry(const std::vector<CodedStream>& table, std::vector<std::string>& decoded) {
  std::vector<std::size_t> all(table.size());
  std::iota(all.begin(), all.end(), 0);
  decode_each(all, [&](std::size_t i) { decoded[i] = _backend_decompress(table[i].payload, table[i].backend); });
}

}  // namespace

std::vector<CodedStream> read_stream_table(std::string_view blob, std::size_t pos) {
  TableRead read = walk_table(blob, pos);
  if (read.error) std::rethrow_exception(read.error);
  return std::move(read.entries);
}

std::vector<std::string> decode_streams(const std::vector<CodedStream>& table, const StreamLimits& limits,
                                        const StoredLength& outside_lengths) {
  std::vector<std::string> decoded(table.size());
  if (limits.empty()) {
    decode_each_entry(table, decoded);
    return decoded;
  }
  const LastEntries last(table);
  // Step 0 decodes the capped streams, steps 1 to last_step those whose
  // limits follow from streams of earlier steps, and the step after them the
  // streams no limit names.
  const int last_step = limits.last_step();
  std::vector<std::vector<std::size_t>> steps(static_cast<std::size_t>(last_step) + 2);
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (limits.fixed(table[i].name))
      steps[0].push_back(i);
    else if (const StreamLimits::Derived* d = limits.derived(table[i].name))
      steps[static_cast<std::size_t>(d->step)].push_back(i);
    else
      steps.back().push_back(i);
  }

  decode_each(steps[0], [&](std::size_t i) {
    StreamLimit limit = *limits.fixed(table[i].name);
    // An entry that a later one of its name replaces is never read: only its
    // size is held to the limit.
    if (last.of(table[i].name) != i) limit.check_head = nullptr;
    decoded[i] = decode_within_limit(table[i].payload, table[i].backend, limit, table[i].name);
  });

  const StoredLength stored_length = [&](std::string_view name) -> std::optional<std::uint64_t> {
    const std::optional<std::size_t> at = last.of(name);
    if (!at) return outside_lengths ? outside_lengths(name) : std::nullopt;
    if (table[*at].backend != B_STORED) return std::nullopt;
    return table[*at].payload.size();
  };
  for (int step = 1; step <= last_step; ++step) {
    // One limit per name, however often the name repeats, from the sources
    // as the earlier steps kept them.
    std::unordered_map<std::string_view, StreamLimit> step_limits;
    for (std::size_t i : steps[static_cast<std::size_t>(step)]) {
      auto [it, is_new] = step_limits.try_emplace(table[i].name);
      if (!is_new) continue;
      const StreamLimits::Derived& rule = *limits.derived(table[i].name);
      std::vector<const std::string*> sources;
      for (const std::string& source : rule.sources) {
        const std::optional<std::size_t> at = last.of(source);
        const StreamLimits::Derived* source_rule = limits.derived(source);
        const bool decoded_before = limits.fixed(source) || (source_rule && source_rule->step < step);
        sources.push_back(at && decoded_before ? &decoded[*at] : nullptr);
      }
      it->second = rule.limit(sources, stored_length);
    }
    decode_each(steps[static_cast<std::size_t>(step)], [&](std::size_t i) {
      decoded[i] =
          decode_within_limit(table[i].payload, table[i].backend, step_limits.at(table[i].name), table[i].name);
    });
  }

  decode_each(steps.back(),
              [&](std::size_t i) { decoded[i] = _backend_decompress(table[i].payload, table[i].backend); });
  return decoded;
}

StreamMap unpack(std::string_view blob, std::size_t pos, const StreamLimits& limits) {
  // A serial reader decodes each payload before it reads the next header, so
  // a damaged payload is reported before a damaged header that follows it:
  // the header error waits until every payload before it has decoded.
  TableRead read = walk_table(blob, pos);
  std::vector<std::string> decoded = decode_streams(read.entries, limits);
  if (read.error) std::rethrow_exception(read.error);
  const std::vector<CodedStream>& table = read.entries;

  // Names are looked up through a hash index: a hostile table may hold one
  // entry for every few bytes of the file.
  std::vector<StreamMap::Entry> entries;
  std::unordered_map<std::string_view, std::size_t> index_of_name;
  for (std::size_t i = 0; i < table.size(); ++i) {
    // A name seen twice keeps its first place and takes the later bytes.
    auto [it, is_new] = index_of_name.try_emplace(table[i].name, entries.size());
    if (is_new)
      entries.emplace_back(std::string(table[i].name), std::move(decoded[i]));
    else
      entries[it->second].second = std::move(decoded[i]);
  }
  return StreamMap::from_distinct_entries(std::move(entries));
}

std::optional<int> qel_codec_id(const std::string& path) {
  const std::string head = read_file_head(path, 5);
  if (head.size() < 5) return std::nullopt;
  std::string_view magic(head.data(), 4);
  if (magic != MAGIC && magic != MAGIC_STREAM) return std::nullopt;
  return static_cast<unsigned char>(head[4]);
}

bool is_queryable_qel(const std::string& path) {
  auto id = qel_codec_id(path);
  return id && (id == codec_id_of("qcolumnar") || id == codec_id_of("qjson"));
}

}  // namespace qel
