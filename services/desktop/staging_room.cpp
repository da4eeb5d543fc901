#include "services/desktop/staging_room.h"

#include "common/file_io.h"
#include "common/working_file.h"
#include "server/server_failure.h"

namespace qel::desktop {

void check_staging_room() {
  // A file without a name and a byte written through, as staging writes:
  // room for a name alone is not room for the bytes (a full disk still
  // makes files).
  http::on_own_files([] {
    WorkingFile probe;
    FileWriter writer = probe.writer();
    writer.write(std::string_view("\n"));
    writer.close();
  });
}

}  // namespace qel::desktop
