// How the summary lines name an output.
#include "container/summary_lines.h"

#include "common/scratch_files.h"

namespace qel {

std::string shown_output_name(const std::string& output_path) {
  if (!is_scratch_file(output_path)) return output_path;
  const std::string folder = scratch_file_shown_as(output_path);
  return folder == output_path ? output_path : "a working file in " + folder;
}

}  // namespace qel
