#include "optimize/qel_optimize_command_line.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/printed_forms.h"
#include "common/program_top_level.h"
#include "common/standard_output.h"
#include "container/output_target.h"
#include "optimize/column_compression.h"
#include "optimize/column_container.h"
#include "optimize/column_input.h"
#include "optimize/npy_format.h"
#include "optimize/numeric_text.h"

namespace qel::optimize {

const char* const HELP_TEXT =
    "qel_optimize: QEL adaptive numeric/columnar compressor\n"
    "\n"
    "Compresses one column of integers into a .qelo column container. Every\n"
    "transform (identity, delta, double delta, an order-4 linear predictor and a\n"
    "12-bin sparse spectrum) is tried with every entropy back-end (xz, bz2, zlib,\n"
    "zstd, brotli, each at its strongest setting) and the smallest result is kept.\n"
    "The result is never larger than the plain zigzag-varint packing of the column\n"
    "under its best back-end, plus the 64-byte container frame.\n"
    "\n"
    "With --bound F (F > 0) the column is first quantised: the step is\n"
    "2 * F * (max - min), at least 1, and every value comes back within half a\n"
    "step of the input; verify then also prints a certificate of the bound.\n"
    "A bound of 0, a negative one or nan keeps the column lossless (step 0, no\n"
    "certificate); a positive bound must be finite.\n"
    "\n"
    "Every container ends with the SHA-256 of the column it rebuilds, checked on\n"
    "every decompress and verify. Inputs: .npy arrays, .csv/.txt numbers, or any\n"
    "other file as raw bytes (one value per byte).\n"
    "\n"
    "CLI:  qel-optimize compress  in.npy  out.qelo  [--bound 0.01]\n"
    "      qel-optimize decompress in.qelo out.npy\n"
    "      qel-optimize verify     in.qelo\n";

namespace {

const std::string& word(const std::vector<std::string>& words, std::size_t i, const char* what) {
  if (i >= words.size()) throw IndexLookup(std::string("missing ") + what + " (word " + std::to_string(i + 1) + ")");
  return words[i];
}

double bound_of(const std::vector<std::string>& words) {
  const auto at = std::find(words.begin(), words.end(), "--bound");
  if (at == words.end()) return 0.0;
  if (at + 1 == words.end()) throw IndexLookup("--bound needs a value after it");
  const std::optional<double> v = parse_real(*(at + 1));
  if (!v) throw InvalidValue("could not convert string to float: " + repr_text(*(at + 1)));
  // A fraction of the column's range. 0, a negative bound and NaN select the
  // lossless mode; a positive infinity would be a bounded mode without a
  // step, refused before the column is read.
  if (std::isinf(*v) && *v > 0)
    throw InvalidValue("--bound: " + *(at + 1) + " is out of range (a positive bound is finite)");
  return *v;
}

// An output word that is there is checked before the work, so a missing
// folder is refused at once instead of after the column is coded.
void refuse_unwritable_output(const std::vector<std::string>& words) {
  if (words.size() > 2) check_output_path(words[2]);
}

int compress(const std::vector<std::string>& words, std::ostream& out) {
  refuse_unwritable_output(words);
  const std::string& input = word(words, 1, "input path");
  const double bound = bound_of(words);
  const Column column = _load(input);
  const std::string container = compress_column(column, bound);
  // Decode what is about to be written before anything is written: a
  // container that does not verify never reaches the output.
  const ColumnMetadata metadata = decompress_column(container).metadata;
  const bool bounded = metadata.mode == "bounded";
  const std::string certificate = bounded ? bound_certificate(container).certificate_sha256 : "";
  const std::string& output = word(words, 2, "output path");
  write_output_file(output, container);
  out << "wrote " << output << "  " << container.size() << " bytes  method=" << metadata.method
      << " codec=" << metadata.codec << " mode=" << metadata.mode;
  if (bounded) out << " max_err=" << metadata.max_abs_error;
  out << "\n";
  if (bounded) out << "certificate: " << certificate.substr(0, 16) << " ...\n";
  return 0;
}

int decompress(const std::vector<std::string>& words, std::ostream& out) {
  refuse_unwritable_output(words);
  const std::string& input = word(words, 1, "input path");
  const DecodedColumn decoded = decompress_column(read_file(input));
  const std::string& output = word(words, 2, "output path");
  write_output_file(output, output.ends_with(".npy") ? npy_int64_file(decoded.values) : column_as_text(decoded.values));
  out << "wrote " << output << "  " << decoded.values.size() << " values  (" << decoded.metadata.method << "/"
      << decoded.metadata.codec << ", " << decoded.metadata.mode << ")\n";
  return 0;
}

int verify(const std::vector<std::string>& words, std::ostream& out) {
  const std::string blob = read_file(word(words, 1, "input path"));
  const DecodedColumn decoded = decompress_column(blob);
  out << "OK  integrity verified  " << decoded.values.size() << " values  " << repr_value(decoded.metadata.record())
      << "\n";
  if (decoded.metadata.mode == "bounded") out << "bound certificate: " << repr_value(bound_certificate(blob).record()) << "\n";
  return 0;
}

}  // namespace

int run_optimizer(const std::vector<std::string>& words, std::ostream& out) {
  if (words.empty()) {
    out << HELP_TEXT << "\n";
    return 0;
  }
  const std::string& sub = words[0];
  // A container or column sent to standard output is all that goes there.
  const bool writes = sub == "compress" || sub == "decompress";
  const std::vector<std::string> outputs =
      writes && words.size() > 2 ? std::vector<std::string>{words[2]} : std::vector<std::string>{};
  const MessagesOffOutputs messages_off_outputs(outputs);
  // Neither the output nor what is printed takes the place of the file read
  // (SameFileError, status 1): a column file overwritten by its container,
  // or a container by its text or by a verdict appended to it, could not be
  // rebuilt byte for byte. Checked before anything is printed or written.
  const bool reads = writes || sub == "verify";
  if (reads && words.size() > 1) refuse_outputs_among_inputs(outputs, {words[1]});
  if (sub == "compress") return compress(words, out);
  if (sub == "decompress") return decompress(words, out);
  if (sub == "verify") return verify(words, out);
  out << HELP_TEXT << "\n";
  return 1;
}

int run_qel_optimize(const std::vector<std::string>& words) {
  return run_top_level([&] { return run_optimizer(words, std::cout); });
}

}  // namespace qel::optimize
