/*
 * Builds and reads a JSON Lines ledger whose lines form a hash chain. chained_lines turns records
 * into lines, and each chain value hashes the previous one with the record's sorted-key form.
 * chain_of_line reads the chain value of the last line so that appending can continue from it. On
 * the reading side, parse_line turns each line into JSON (null when it cannot be parsed), and
 * recorded_tiering pulls a "tiered" record's fields out of it under the member names that
 * RecordMembers gives. tiered_records and not_yet_recorded are both built on that path.
 */
#include "agents/tiering_ledger.h"

#include <tuple>

#include "common/errors.h"
#include "common/json_read.h"
#include "common/json_text.h"
#include "common/py_json_accept.h"
#include "common/py_text.h"
#include "common/printed_forms.h"
#include "container/sha256.h"

namespace qel::tiering {

std::string sha256_file(const std::string& path) { return to_hex(sha256_of_file(path)); }

std::string canonical_form(const Record& record) {
  JsonStyle sorted;
  sorted.sort_keys = true;
  return json_text(record, sorted);
}

std::vector<std::string> chained_lines(const std::vector<Record>& records, std::string& previous) {
  // Every record is checked before any hashing, so a non-mapping record throws with `previous`
  // untouched and no lines made.
  for (const Record& record : records)
    if (!record.is_object()) throw InvalidValue("a tiering record must be a mapping");
  std::vector<std::string> lines;
  std::string chain = previous;
  for (const Record& record : records) {
    // The hash covers the record without its "chain" member. For example, the first record after
    // an empty `previous` hashes only its sorted-key text.
    chain = to_hex(sha256(chain + canonical_form(record)));
    Record line = record;
    // The chain is set only after hashing, so it never feeds its own value. The line keeps the
    // record's key order.
    line["chain"] = chain;
    lines.push_back(json_text(line));
  }
  // `previous` is written only once every line is built, and an empty `records` leaves it
  // unchanged.
  previous = chain;
  return lines;
}

namespace {

// The JSON text with its bare NaN, Infinity and -Infinity number tokens
// (which the ledger writes for such floats) turned into null, so that a
// strict parser reads the rest of the line.
std::string without_non_finite_tokens(const std::string& text) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out += c;
      // The escaped character is copied as it is, so an escaped quote does not end the string.
      if (c == '\\' && i + 1 < text.size()) out += text[++i];
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    bool replaced = false;
    // "-Infinity" is tried before "Infinity" so that its minus sign is replaced too.
    for (const std::string_view token : {"-Infinity", "Infinity", "NaN"}) {
      if (text.compare(i, token.size(), token) == 0) {
        out += "null";
        // This stops one short because the loop's ++i moves past the token's last character.
        i += token.size() - 1;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += c;
  }
  return out;
}

// A ledger line as a JSON value (null for a line that is not JSON).
nlohmann::ordered_json parse_line(const std::string& line) {
  try {
    return parse_json_with_file_names(without_non_finite_tokens(line));
  } catch (const InvalidValue&) {
    // The null value fails recorded_tiering's mapping check, so an unparsable line is passed over.
    return nullptr;
  }
}

}  // namespace

std::optional<std::pair<std::string, RecordedTiering>> recorded_tiering(const Record& record,
                                                                        const RecordMembers& members) {
  if (!record.is_object()) return std::nullopt;
  if (auto action = record.find("action"); action == record.end() || *action != "tiered") return std::nullopt;
  auto original = record.find(members.original);
  if (original == record.end() || !original->is_string()) return std::nullopt;
  RecordedTiering tiering;
  if (auto digest = record.find(members.digest); digest != record.end() && digest->is_string())
    tiering.digest = digest->get<std::string>();
  if (auto bytes = record.find(members.bytes); bytes != record.end() && bytes->is_number_unsigned())
    tiering.bytes = bytes->get<std::uint64_t>();
  if (auto deleted = record.find("original_deleted"); deleted != record.end() && deleted->is_boolean())
    tiering.original_deleted = deleted->get<bool>();
  // An empty version name means no version is read, and the version stays absent.
  if (!members.version.empty())
    if (auto version = record.find(members.version); version != record.end() && version->is_string())
      tiering.version = version->get<std::string>();
  return std::make_pair(original->get<std::string>(), std::move(tiering));
}

std::map<std::string, RecordedTiering> tiered_records(const std::vector<std::string>& lines,
                                                      const RecordMembers& members) {
  std::map<std::string, RecordedTiering> found;
  for (const std::string& line : lines)
    if (auto recorded = recorded_tiering(parse_line(line), members)) found[recorded->first] = recorded->second;
  return found;
}

std::vector<Record> not_yet_recorded(const std::vector<std::string>& lines, const std::vector<Record>& records,
                                     const RecordMembers& members) {
  // (original, digest, version) -> whether some line says that original goes.
  using Tiering = std::tuple<std::string, std::string, std::optional<std::string>>;
  std::map<Tiering, bool> recorded;
  for (const std::string& line : lines) {
    const auto found = recorded_tiering(parse_line(line), members);
    // A line with no digest never counts as recording anything.
    if (!found || found->second.digest.empty()) continue;
    bool& deleted = recorded[{found->first, found->second.digest, found->second.version}];
    // Matching lines are ORed together: once any of them says the original goes, the key counts as
    // deleted.
    deleted = deleted || found->second.original_deleted;
  }
  std::vector<Record> fresh;
  for (const Record& record : records) {
    const auto mine = recorded_tiering(record, members);
    if (mine && !mine->second.digest.empty()) {
      const auto there = recorded.find({mine->first, mine->second.digest, mine->second.version});
      // A record is skipped when the ledger already says as much. A ledger entry of deleted with a
      // record of not deleted is skipped. A ledger entry of not deleted with a record of deleted
      // stays fresh.
      if (there != recorded.end() && (there->second || !mine->second.original_deleted)) continue;
    }
    fresh.push_back(record);
  }
  return fresh;
}

std::string chain_of_line(const std::string& line) {
  // Both this acceptance check and the parse below must pass, and either failure gives the same
  // message.
  if (!py::json_loads_accepts(py::decode_utf8_replace(line))) throw InvalidValue("the ledger's last line is not JSON");
  nlohmann::ordered_json parsed;
  try {
    parsed = parse_json_with_file_names(without_non_finite_tokens(line));
  } catch (const InvalidValue&) {
    throw InvalidValue("the ledger's last line is not JSON");
  }
  if (!parsed.is_object() || !parsed.contains("chain") || !parsed["chain"].is_string())
    throw InvalidValue("the ledger's last line has no chain value");
  return parsed["chain"].get<std::string>();
}

}  // namespace qel::tiering
