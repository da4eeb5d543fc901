// Fuzz target for the replay of a Delta table's commit log: the input, cut
// at its NUL bytes, is the text of up to eight commit files in version
// order. The replay must give the active files or a qel error, never a
// crash, and every file it gives must be an absolute, normalised path.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agents/delta_qel.h"
#include "common/errors.h"
#include "common/file_io.h"

namespace {

constexpr std::size_t MAX_COMMITS = 8;

bool absolute_and_normal(const std::string& path) {
  const std::filesystem::path p(path);
  std::string normal = p.lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return p.is_absolute() && normal == path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const qel::TempDir table("qel-fuzz-");
  static const bool made = std::filesystem::create_directory(table.path() + "/_delta_log");
  (void)made;
  // Only the commit files whose text changed are written again.
  static std::optional<std::string> written[MAX_COMMITS];
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (std::size_t version = 0; version < MAX_COMMITS; ++version) {
    const std::size_t nul = rest.find('\0');
    const std::string commit(rest.substr(0, nul));
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    if (commit == written[version]) continue;
    char name[32];
    std::snprintf(name, sizeof name, "/_delta_log/%020zu.json", version);
    qel::write_file_atomic(table.path() + name, commit);
    written[version] = commit;
  }
  try {
    for (const std::string& path : qel::delta::active_from_log(table.path()))
      if (!absolute_and_normal(path)) std::abort();
  } catch (const qel::Error&) {
  }
  return 0;
}
