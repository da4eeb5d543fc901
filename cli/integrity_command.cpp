#include "cli/integrity_command.h"

#include "common/errors.h"
#include "common/file_io.h"
#include "common/printed_forms.h"
#include "common/replayable_input.h"
#include "common/working_file.h"
#include "container/decompress.h"
#include "container/integrity.h"
#include "container/sha256.h"

namespace qel::cli {

void _cli_integrity(const std::string& path, std::ostream& out, std::ostream& err) {
  // The trailer is read, then the whole decoded: a pipe is read once, here.
  const ReplayableInput input(path);
  std::optional<std::string> expected;
  {
    const std::string blob = read_file(input.path());
    expected = _split_integrity(blob).expected;
  }
  if (!expected) {
    out << path << ": no integrity trailer (cannot verify)" << std::endl;
    throw ExitRequest{1};
  }
  std::string got;
  {
    WorkingFile tmp;  // no name: nothing of it stays however the run ends
    try {
      decompress(input.path(), tmp.path(), out);
      got = sha256_of_file(tmp.path());
    } catch (const Error& e) {
      // Only what the bytes make the decoder refuse is a verdict on them. A
      // check that could not be made (the reconstruction refused by a full
      // or limited disk, memory the machine cannot give) passes on as its
      // own error, status 1 with its reason.
      if (!is_invalid_container_error(e)) throw;
      out.flush();
      err << path << ": INTEGRITY FAIL \xE2\x80\x94 file is corrupt or not decodable (" << e.kind() << ")"
          << std::endl;
      throw ExitRequest{2};
    }
  }
  if (got == *expected) {
    out << path << ": integrity OK  (sha256 " << to_hex(got).substr(0, 16) << "\xE2\x80\xA6, byte-for-byte)"
        << std::endl;
    return;
  }
  out.flush();
  err << path << ": INTEGRITY MISMATCH \xE2\x80\x94 reconstructed bytes do not match the recorded digest" << std::endl;
  throw ExitRequest{2};
}

}  // namespace qel::cli
