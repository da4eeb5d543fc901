#include "agents/qel_tier.h"
#include "common/py_text.h"
#include "common/utf8.h"

namespace qel::tier {

void append_ledger(s3::Client& s3, const std::string& bucket, const std::vector<tiering::Record>& records) {
  if (records.empty()) return;
  const std::string ledger_key(LEDGER_KEY);
  std::string stored;
  try {
    stored = s3.get_object(bucket, ledger_key);
  } catch (const s3::S3Error& error) {
    // Only a missing object starts a new chain: any other failure must not
    // let the new lines replace the stored ones.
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
  std::string previous = lines.empty() ? std::string() : tiering::chain_of_line(lines.back());
  for (std::string& line : tiering::chained_lines(records, previous)) lines.push_back(std::move(line));

  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  s3.put_object(bucket, ledger_key, text);
}

}  // namespace qel::tier
