// Fuzz target for reading a tiering ledger as its writers do before they
// append: the input, cut at its line feeds, is the ledger's lines. Finding
// the recorded tierings, leaving out records already there and taking the
// last line's chain value must give a result or a qel error, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agents/tiering_ledger.h"
#include "common/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qel::tiering::RecordMembers members{"key", "sha256", "orig_bytes", "etag"};
  std::vector<std::string> lines;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    lines.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  const auto recorded = qel::tiering::tiered_records(lines, members);
  // A record for every original found: each is there already, so none is new.
  std::vector<qel::tiering::Record> again;
  for (const auto& [original, tiering] : recorded) {
    if (tiering.digest.empty()) continue;
    qel::tiering::Record record{{"key", original}, {"action", "tiered"}, {"sha256", tiering.digest}};
    if (tiering.version) record["etag"] = *tiering.version;
    if (tiering.original_deleted) record["original_deleted"] = true;
    again.push_back(std::move(record));
  }
  if (!qel::tiering::not_yet_recorded(lines, again, members).empty()) std::abort();
  if (!lines.empty()) {
    try {
      qel::tiering::chain_of_line(lines.back());
    } catch (const qel::Error&) {
    }
  }
  return 0;
}
