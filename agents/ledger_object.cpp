// The agent's ledger object: its lines, the appending writer, and the index
// of what it records that a scan consults.
#include "agents/qel_tier.h"
#include "common/py_text.h"
#include "common/utf8.h"

namespace qel::tier {

std::vector<std::string> ledger_lines(s3::Client& s3, const std::string& bucket) {
  std::string stored;
  try {
    stored = s3.get_object(bucket, std::string(LEDGER_KEY));
  } catch (const s3::S3Error& error) {
    // Only a missing object is an empty ledger: any other failure must not
    // let new lines replace the stored ones, nor a record go unseen.
    if (!error.no_such_key()) throw;
  }
  check_utf8(stored);

  // Lines are cut at line feeds only; pieces holding nothing but white space
  // are dropped, the others kept exactly (a CR before the LF included).
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= stored.size()) {
    std::size_t end = stored.find('\n', start);
    if (end == std::string::npos) end = stored.size();
    std::string piece = stored.substr(start, end - start);
    if (!py::is_blank(py::decode_utf8_replace(piece))) lines.push_back(std::move(piece));
    start = end + 1;
  }
  return lines;
}

void append_ledger(s3::Client& s3, const std::string& bucket, const std::vector<tiering::Record>& records) {
  if (records.empty()) return;
  std::vector<std::string> lines = ledger_lines(s3, bucket);
  std::string previous = lines.empty() ? std::string() : tiering::chain_of_line(lines.back());
  for (std::string& line : tiering::chained_lines(records, previous)) lines.push_back(std::move(line));

  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  s3.put_object(bucket, std::string(LEDGER_KEY), text);
}

namespace {

const tiering::RecordMembers AGENT_RECORD{"key", "sha256", "orig_bytes"};

}  // namespace

std::optional<tiering::RecordedTiering> LedgerIndex::find(const std::string& key) {
  if (auto noted = noted_.find(key); noted != noted_.end()) return noted->second;
  if (!stored_) stored_ = tiering::tiered_records(ledger_lines(s3_, bucket_), AGENT_RECORD);
  auto found = stored_->find(key);
  if (found == stored_->end()) return std::nullopt;
  return found->second;
}

void LedgerIndex::note(const tiering::Record& record) {
  if (auto recorded = tiering::recorded_tiering(record, AGENT_RECORD)) noted_[recorded->first] = recorded->second;
}

}  // namespace qel::tier
