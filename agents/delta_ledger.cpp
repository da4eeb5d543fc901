#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "agents/delta_qel.h"
#include "common/file_io.h"
#include "common/json_read.h"
#include "common/py_text.h"
#include "common/utf8.h"

namespace qel::delta {
namespace {

// Closes the descriptor (and so drops its lock) on every path.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

std::string read_all(int fd, const std::string& path) {
  std::string text;
  char buffer[1 << 16];
  for (off_t offset = 0;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      raise_os_error(errno, path);
    }
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    offset += got;
  }
}

void write_all(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      raise_os_error(errno, path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
}

// The members of a record that name a file by its path. The ledger holds
// paths as text: a byte that is not UTF-8 is written as \udc80..\udcff and
// read back as that byte, never as the name of another file.
constexpr const char* kPathMembers[] = {"path", "qel_path"};

tiering::Record with_paths_as_text(tiering::Record record) {
  for (const char* member : kPathMembers)
    if (auto it = record.find(member); it != record.end() && it->is_string())
      *it = py::file_name_as_text(it->get<std::string>());
  return record;
}

// The data file an "original_kept" line names (a file whose record said it
// goes, kept because it changed before it could be removed); nothing for any
// other line, one that does not read among them.
std::optional<std::string> kept_original(const std::string& line) {
  if (line.find("\"original_kept\"") == std::string::npos) return std::nullopt;
  try {
    const nlohmann::ordered_json record = parse_json_with_file_names(line);
    if (!record.is_object()) return std::nullopt;
    const auto action = record.find("action");
    if (action == record.end() || *action != "original_kept") return std::nullopt;
    const auto path = record.find("path");
    if (path == record.end() || !path->is_string()) return std::nullopt;
    return py::file_name_from_text(path->get<std::string>());
  } catch (const InvalidValue&) {
    return std::nullopt;
  }
}

}  // namespace

std::string ledger_path(const std::string& table_path) {
  return (std::filesystem::path(absolute_path(table_path)) / std::string(LEDGER_NAME)).string();
}

std::map<std::string, tiering::RecordedTiering> recorded_tierings(const std::string& table_path) {
  const std::string path = ledger_path(table_path);
  if (!path_exists(path)) return {};
  const std::string stored = read_file(path);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < stored.size()) {
    std::size_t end = stored.find_first_of("\r\n", start);
    if (end == std::string::npos) end = stored.size();
    if (end > start) lines.push_back(stored.substr(start, end - start));
    start = end + 1;
  }
  std::map<std::string, tiering::RecordedTiering> by_path;
  // Read in order: an "original_kept" line speaks of the tiering recorded
  // before it, and a later tiering of the file speaks for itself again.
  std::vector<std::string> tierings;
  const auto take_tierings = [&] {
    for (auto& [path_text, recorded] : tiering::tiered_records(tierings, {"path", "sha256_parquet", "parquet_bytes"}))
      by_path[py::file_name_from_text(path_text)] = std::move(recorded);
    tierings.clear();
  };
  for (std::string& line : lines) {
    if (const std::optional<std::string> kept = kept_original(line)) {
      take_tierings();
      if (auto it = by_path.find(*kept); it != by_path.end()) it->second.original_deleted = false;
    } else {
      tierings.push_back(std::move(line));
    }
  }
  take_tierings();
  return by_path;
}

void append_ledger(const std::string& table_path, const std::vector<tiering::Record>& records) {
  if (records.empty()) return;
  for (const auto& record : records)
    if (!record.is_object()) throw InvalidValue("a tiering record must be a mapping");
  const std::string path = ledger_path(table_path);
  Descriptor file{::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666)};
  if (file.fd < 0) raise_os_error(errno, path);
  // One writer at a time from the read of the last chain to the append.
  while (::flock(file.fd, LOCK_EX) != 0)
    if (errno != EINTR) raise_os_error(errno, path);

  const std::string stored = read_all(file.fd, path);
  check_utf8(stored);
  const std::u32string text = py::decode_utf8_replace(stored);
  std::u32string_view last;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of(U"\r\n", start);
    if (end == std::u32string::npos) end = text.size();
    const std::u32string_view line = std::u32string_view(text).substr(start, end - start);
    if (!py::is_blank(line)) last = line;
    start = end + ((end + 1 < text.size() && text[end] == U'\r' && text[end + 1] == U'\n') ? 2 : 1);
  }
  std::string previous = last.empty() ? std::string() : tiering::chain_of_line(py::encode_utf8(py::strip(last)));

  std::string out;
  // A last line without its line ending would run on into the first new one.
  if (!stored.empty() && stored.back() != '\n' && stored.back() != '\r') out += '\n';
  std::vector<tiering::Record> stored_records;
  stored_records.reserve(records.size());
  for (const auto& record : records) stored_records.push_back(with_paths_as_text(record));
  for (const std::string& line : tiering::chained_lines(stored_records, previous)) out += line + "\n";
  write_all(file.fd, out, path);
}

}  // namespace qel::delta
