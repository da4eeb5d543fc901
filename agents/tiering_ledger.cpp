#include "agents/tiering_ledger.h"

#include "common/errors.h"
#include "common/json_text.h"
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
  for (const Record& record : records)
    if (!record.is_object()) throw InvalidValue("a tiering record must be a mapping");
  std::vector<std::string> lines;
  std::string chain = previous;
  for (const Record& record : records) {
    chain = to_hex(sha256(chain + canonical_form(record)));
    Record line = record;
    line["chain"] = chain;
    lines.push_back(json_text(line));
  }
  previous = chain;
  return lines;
}

std::string chain_of_line(const std::string& line) {
  nlohmann::ordered_json parsed;
  try {
    parsed = nlohmann::ordered_json::parse(line);
  } catch (const nlohmann::json::exception&) {
    throw InvalidValue("the ledger's last line is not JSON");
  }
  if (!parsed.is_object() || !parsed.contains("chain") || !parsed["chain"].is_string())
    throw InvalidValue("the ledger's last line has no chain value");
  return parsed["chain"].get<std::string>();
}

}  // namespace qel::tiering
