// The agent's ledger object: its lines, the appending writer, and the index
// of what it records that a scan consults.
#include "agents/qel_tier.h"
#include "common/errors.h"
#include "common/py_text.h"
#include "common/utf8.h"

namespace qel::tier {
namespace {

const tiering::RecordMembers AGENT_RECORD{"key", "sha256", "orig_bytes", "etag"};

// Appends that lose to another writer's before one is stored. Each loss means
// another writer stored its lines, so this many in a row is no ordinary
// traffic.
constexpr int kMaxLostAppends = 10;

// The ledger object as read: its lines and the ETag of that version.
struct StoredLedger {
  std::vector<std::string> lines;
  std::optional<std::string> etag;  // absent: there is no ledger object yet
};

StoredLedger read_ledger(s3::Client& s3, const std::string& bucket) {
  StoredLedger ledger;
  std::string stored;
  try {
    s3::ObjectBody read = s3.read_object(bucket, std::string(LEDGER_KEY));
    stored = std::move(read.bytes);
    ledger.etag = std::move(read.etag);
  } catch (const s3::S3Error& error) {
    // Only a missing object is an empty ledger: any other failure must not
    // let new lines replace the stored ones, nor a record go unseen.
    if (!error.no_such_key()) throw;
  }
  check_utf8(stored);

  // Lines are cut at line feeds only; pieces holding nothing but white space
  // are dropped, the others kept exactly (a CR before the LF included).
  std::size_t start = 0;
  while (start <= stored.size()) {
    std::size_t end = stored.find('\n', start);
    if (end == std::string::npos) end = stored.size();
    std::string piece = stored.substr(start, end - start);
    if (!py::is_blank(py::decode_utf8_replace(piece))) ledger.lines.push_back(std::move(piece));
    start = end + 1;
  }
  return ledger;
}

}  // namespace

std::vector<std::string> ledger_lines(s3::Client& s3, const std::string& bucket) {
  return read_ledger(s3, bucket).lines;
}

void append_ledger(s3::Client& s3, const std::string& bucket, const std::vector<tiering::Record>& records) {
  if (records.empty()) return;
  for (int attempt = 1;; ++attempt) {
    StoredLedger ledger = read_ledger(s3, bucket);
    // What another agent recorded meanwhile is not recorded twice.
    const std::vector<tiering::Record> fresh = tiering::not_yet_recorded(ledger.lines, records, AGENT_RECORD);
    if (fresh.empty()) return;
    std::string previous = ledger.lines.empty() ? std::string() : tiering::chain_of_line(ledger.lines.back());
    std::string text;
    for (const std::string& line : ledger.lines) text += line + "\n";
    for (const std::string& line : tiering::chained_lines(fresh, previous)) text += line + "\n";

    // Written only over the version read (or only where none is yet): lines
    // another writer stored after that read are never written over.
    s3::WriteCondition condition;
    if (ledger.etag) condition.if_match = *ledger.etag;
    else condition.if_absent = true;
    try {
      s3.put_object(bucket, std::string(LEDGER_KEY), text, condition);
      return;
    } catch (const s3::S3Error& error) {
      const bool lost = error.condition_failed() || (ledger.etag && error.no_such_key());
      if (!lost) throw;
      if (attempt >= kMaxLostAppends)
        throw Error("the ledger object " + std::string(LEDGER_KEY) + " changed under each of " +
                    std::to_string(kMaxLostAppends) + " attempts to append to it; nothing appended");
    }
    // Read again: the new lines chain on from the ledger's actual last line.
  }
}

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
