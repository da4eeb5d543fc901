/*
 * Reports what one file is: the whole file is read through a ReplayableInput, the integrity
 * trailer is split off, and the remaining core must begin with one of the two four-byte magics.
 * The byte after the magic is the codec id, named through domain_of_id. Only the qcolumnar and
 * qjson ids go on to print_schema, whose reader reopens the file by path, which is why the input
 * must be replayable. Schema failures that describe the container become one report line; failures
 * of the system propagate.
 */
#include "cli/info_command.h"

#include "cli/reader_via_module.h"
#include "common/errors.h"
#include "common/file_io.h"
#include "common/printed_forms.h"
#include "common/replayable_input.h"
#include "container/constants.h"
#include "container/integrity.h"

namespace qel::cli {
namespace {

// Failure lines read "Kind: text", matching the form of the decompress error.
std::string error_line_text(const char* kind, const char* text) { return std::string(kind) + ": " + text; }

void print_schema(const ReplayableInput& input, std::ostream& out) {
  std::string failure;
  try {
    nlohmann::ordered_json s = read_schema_via_reader(input.path());
    out << "queryable   : yes (" << s.at("kind").get<std::string>() << ")\n";
    long long rows = s.at("rows").get<long long>();
    // A schema without "structured" counts every row as structured.
    long long structured = s.contains("structured") ? s.at("structured").get<long long>() : rows;
    out << "rows        : " << with_commas(rows) << "  (structured " << with_commas(structured) << ")\n";
    out << "columns     : " << s.at("columns").get<long long>() << "   row-groups: " << s.at("row_groups").get<long long>()
        << " (size " << s.at("row_group").get<long long>() << ")\n";
    std::string types;
    std::size_t index = 0;
    for (const auto& t : s.at("coltypes")) {
      if (index) types += ", ";
      // Columns are named by position, so three types print as c0:…, c1:…, c2:….
      types += "c" + std::to_string(index++) + ":" + t.get<std::string>();
    }
    out << "coltypes    : " << types << "\n";
    return;
  } catch (const Error& e) {
    // A schema that could not be read for want of the system (the file
    // unreadable now, memory) says nothing of the container: that is the
    // run's failure, not a line of its report.
    if (is_system_failure(e)) throw;
    failure = error_line_text(e.kind(), e.what());
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const nlohmann::json::exception& e) {
    // A missing key or a value of the wrong type from at() or get() lands here.
    failure = error_line_text("KeyError", e.what());
  } catch (const std::exception& e) {
    failure = error_line_text("Error", e.what());
  }
  out << "queryable   : yes, but schema read failed (" << input.name_as_given(failure) << ")\n";
}

}  // namespace

void _cli_info(const std::string& path, std::ostream& out, std::ostream& err) {
  // The schema's reader opens the file again: a pipe is read once, here.
  const ReplayableInput input(path);
  const std::string blob = read_file(input.path());
  IntegritySplit split = _split_integrity(blob);
  std::string_view core = split.core;
  std::string_view head = core.substr(0, 4);
  if (head != MAGIC && head != MAGIC_STREAM) {
    err << path << ": not an QEL file" << std::endl;
    throw ExitRequest{2};
  }
  // A core of only the magic has no codec byte, so -1 stands for no id.
  int codec_id = core.size() > 4 ? static_cast<unsigned char>(core[4]) : -1;
  std::optional<std::string> domain = domain_of_id(codec_id);
  // An id with no known codec is printed as "id" followed by the number, such as "id-1".
  std::string name = domain ? *domain : "id" + std::to_string(codec_id);

  out << "file        : " << path << "  (" << with_commas_u(blob.size()) << " bytes)\n";
  out << "format      : " << (head == MAGIC_STREAM ? "framed/streaming" : "container") << "\n";
  out << "codec       : " << name << " (" << codec_id << ")\n";
  out << "integrity   : " << (split.expected ? "SHA-256 trailer present" : "none") << "\n";
  if (codec_id == *codec_id_of("qcolumnar") || codec_id == *codec_id_of("qjson")) {
    print_schema(input, out);
  } else {
    out << "queryable   : no (decompress to reconstruct the original)\n";
  }
  out.flush();
}

}  // namespace qel::cli
