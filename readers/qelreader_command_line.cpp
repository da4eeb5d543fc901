/*
 * Runs the qelreader program: it requires one path, refuses to run when standard output is that
 * file, then opens the container and prints its schema on one line.
 */
#include "readers/qelreader_command_line.h"

#include <iostream>

#include "common/errors.h"
#include "common/printed_forms.h"
#include "common/program_top_level.h"
#include "common/same_file.h"
#include "readers/qel_reader.h"

namespace qel {

int run_qelreader(const std::vector<std::string>& words) {
  TopLevelReporting reporting;
  reporting.error_prefix = "";
  return run_top_level(
      [&] {
        // Only the first word is used; any further words are ignored.
        if (words.empty()) throw WrongType("missing argument: the container path");
        // What is printed must not land in the container read (`>> t.qel`).
        refuse_outputs_among_inputs({}, {words[0]});
        QELReader reader(words[0]);
        std::cout << "schema: " << repr_value(reader.schema()) << std::endl;
        return 0;
      },
      reporting);
}

}  // namespace qel
