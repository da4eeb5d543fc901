#include "lakehouse/parquet_bridge_command_line.h"

#include <iostream>
#include <optional>

#include "common/file_io.h"
#include "common/printed_forms.h"
#include "common/program_top_level.h"
#include "common/same_file.h"
#include "common/standard_output.h"
#include "container/output_target.h"
#include "lakehouse/parquet_bridge.h"
#include "lakehouse/schema_sidecar.h"

namespace qel {
namespace {

std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    pieces.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return pieces;
    start = comma + 1;
  }
}

}  // namespace

std::string parquet_bridge_usage() {
  return "\n"
         "parquet_bridge: re-encode a Parquet/ORC file into a QEL qcolumnar container\n"
         "(smaller than Parquet with zstd compression, queryable, value-exact), and back.\n"
         "\n"
         "Contract: value-exact, not byte-exact Parquet. The container reproduces a\n"
         "deterministic CSV rendering of the table byte for byte, not the Parquet file's\n"
         "bytes, whose page compression and footer are not reproducible. The Arrow schema\n"
         "is stored beside the container (CONTAINER.schema.json), so the typed table is\n"
         "rebuilt with its column types independently of CSV type inference, and\n"
         "floating-point columns survive through their exact text rendering.\n"
         "\n"
         "CLI:\n"
         "  parquet_bridge to table.parquet table.qel [--cluster-by col1,col2]\n"
         "  parquet_bridge from table.qel table.csv      # value-exact CSV\n"
         "\n"
         "Exit status: 0 done; 1 an error (message on standard error); 2 usage, or an\n"
         "encoding refused by the verification gate.\n";
}

namespace {

int bridge_command(std::vector<std::string> argv) {
  if (argv.size() < 3) {
    std::cout << parquet_bridge_usage() << std::flush;
    return 2;
  }
  const std::string command = argv[1];
  const std::string source = argv[2];
  std::optional<std::vector<std::string>> cluster_by;
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == "--cluster-by") {
      cluster_by = split_commas(argv[i + 1]);
      argv.erase(argv.begin() + static_cast<std::ptrdiff_t>(i), argv.begin() + static_cast<std::ptrdiff_t>(i) + 2);
      break;
    }
  }
  const std::optional<std::string> third = argv.size() > 3 ? std::optional<std::string>(argv[3]) : std::nullopt;
  // An output that could never be written is refused before the table is read.
  if (third && (command == "to" || command == "from")) check_output_path(*third);
  // An output sent to standard output is all that goes there.
  std::string output;
  if (command == "to") output = third.value_or(default_container_path(source));
  if (command == "from") output = third.value_or(default_csv_path(source));
  const MessagesOffOutputs messages_off_outputs({output});
  // Nothing the command writes takes the place of what it reads: a table
  // goes into a container and its sidecar, a container (with its sidecar)
  // into a CSV file.
  if (command == "to") refuse_outputs_among_inputs({output, sidecar_path(output)}, {source});
  if (command == "from") refuse_outputs_among_inputs({output}, {source, sidecar_path(source)});
  // A container and its sidecar are two outputs, and what is printed a
  // third unless it is the container's: no two may be one file (`>>
  // out.qel.schema.json` would leave a sidecar that no longer parses).
  if (command == "to") {
    std::vector<std::string> outputs{output, sidecar_path(output)};
    if (!names_standard_output(output)) outputs.push_back("/dev/stdout");
    refuse_outputs_among_outputs(outputs);
  }

  if (command == "to") {
    ToQelResult r = to_qel(source, third, std::nullopt, cluster_by.value_or(std::vector<std::string>{}));
    std::cout << source << " -> " << r.out << ": " << with_commas(r.rows) << " rows x " << r.cols
              << " cols  parquet " << with_commas_u(r.source_bytes) << " -> qel " << with_commas_u(r.qel) << "  ("
              << fixed(r.ratio, 2) << "x)" << std::endl;
    if (r.schema_path.empty())
      std::cerr << "note: no schema sidecar: " << r.out
                << " is no file to put one beside; 'from' gives its CSV, not the typed table" << std::endl;
    return 0;
  }
  if (command == "from") {
    std::string csv = from_qel_csv(source, third);
    std::cout << source << " -> " << csv << " (value-exact table CSV)" << std::endl;
    return 0;
  }
  std::cout << parquet_bridge_usage() << std::flush;
  return 2;
}

}  // namespace

int run_parquet_bridge(const std::vector<std::string>& words) {
  return run_top_level([&] { return bridge_command(words); });
}

}  // namespace qel
