// Dispatch of query, sql, arrow and page: arguments, default output names,
// printed lines, the NotQueryable guidance and the statuses.
#include "cli/read_commands.h"

#include <exception>
#include <iostream>

#include "cli/extract_rows.h"
#include "cli/query_command.h"
#include "cli/vcf_region.h"
#include "common/errors.h"
#include "common/module_loader.h"
#include "common/printed_forms.h"
#include "common/replayable_input.h"
#include "container/constants.h"
#include "container/module_entries.h"
#include "container/stream_table.h"

namespace qel::cli {
namespace {

const char* const BUNDLE_GUIDANCE =
    " is a bundle of files. To search the PDFs/Word docs inside it, export a velt-database (.html) from it (Velt DB "
    "tab / 'qel page'). To get the original files back, use 'decompress'.";
const char* const OTHER_GUIDANCE =
    " can't be searched - it isn't tabular data. Query works on CSV/JSON-style data stored as a queryable "
    "(qcolumnar/qjson) archive. This file holds documents or other files; use 'decompress' to restore the "
    "originals, or export a velt-database to full-text search documents.";

[[noreturn]] void refuse(const std::string& line, int status) {
  std::cout.flush();
  std::cerr << "error: " << line << std::endl;
  throw ExitRequest{status};
}

std::optional<std::vector<std::string>> optional_words(const ParsedArgs& args, const std::string& name) {
  if (args.is_absent(name)) return std::nullopt;
  return args.words(name);
}

bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

// Whether `e` was raised from another failure (std::throw_with_nested).
bool raised_from_another(const std::exception& e) {
  const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
  return nested && nested->nested_ptr();
}

}  // namespace

std::string _friendly_not_queryable(const std::string& path) { return _friendly_not_queryable(path, path); }

std::string _friendly_not_queryable(const std::string& path, const std::string& readable) {
  std::size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // The reader has refused the file already; this only picks the advice,
  // and a file no longer readable gets the general one.
  std::optional<int> id;
  try {
    id = qel_codec_id(readable);
  } catch (const OSError&) {
  }
  return name + (id && *id == BUNDLE_ID ? BUNDLE_GUIDANCE : OTHER_GUIDANCE);
}

std::string default_arrow_output(const std::string& input, const std::string& format) {
  return input + (format == "ipc" ? ".arrow" : ".feather");
}

std::string default_page_output(const std::string& input) {
  // The extension runs from the last dot of the last component; leading dots
  // of the component never start one.
  std::size_t slash = input.find_last_of('/');
  std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  std::size_t first = input.find_first_not_of('.', base);
  std::string stem = input;
  if (first != std::string::npos) {
    std::size_t dot = input.find_last_of('.');
    if (dot != std::string::npos && dot > first) stem = input.substr(0, dot);
  }
  return stem + ".velt.html";
}

void run_query_subcommand(const ParsedArgs& args, int backend) {
  const std::string input = args.text("input");
  try {
    const std::optional<std::string> region = args.optional_text("region");
    const std::optional<std::string> extract = args.optional_text("extract");
    if (present(region)) {
      if (!present(extract)) refuse("--region requires --extract OUT.qel", 2);
      std::uint64_t n = extract_vcf_region(input, *region, *extract, backend);
      std::cout << "extracted " << with_commas_u(n) << " variants in " << *region << " -> " << *extract
                << "  (a new verified sub-cohort .qel)" << std::endl;
    } else {
      query(input, optional_words(args, "where"), optional_words(args, "eq"), args.optional_text("select"),
            args.integer("limit"), extract, backend);
    }
  } catch (const NotQueryable&) {
    refuse(_friendly_not_queryable(input), 3);
  }
}

void run_sql_subcommand(const ParsedArgs& args, int backend) {
  const std::string query_text = args.text("query");
  const std::optional<std::string> extract = args.optional_text("extract");
  load_module(SQL_MODULE);
  // The reader seeks in the file it opens: a pipe is read once, here.
  const ReplayableInput kept(args.text("input"));
  const std::string& input = kept.path();
  try {
    if (present(extract)) {
      auto* sql_each = load_module_function<SqlEachFn>(SQL_MODULE, SQL_EACH_SYMBOL);
      Stats stats;
      std::vector<std::string> header;  // the names of the selected columns, known before the first row
      std::uint64_t rows = 0;
      // Each row goes to the CSV as it is found: the answer is never held.
      _extract_rows(
          *extract, [&header](const Row*) { return header; },
          [&](const RowSink& sink) {
            sql_each(
                input, query_text, header,
                [&](Row&& row) {
                  ++rows;
                  sink(std::move(row));
                },
                stats);
          },
          backend);
      std::cout << "extracted " << with_commas_u(rows) << " matching rows -> " << *extract
                << "  (a new verified, queryable .qel)" << std::endl;
      if (const std::string note = other_width_note(stats); !note.empty()) std::cerr << note << std::endl;
    } else {
      auto* sql_main = load_module_function<SqlMainFn>(SQL_MODULE, SQL_MAIN_SYMBOL);
      sql_main({"qel_sql", input, query_text});
    }
  } catch (const NotQueryable&) {
    refuse(_friendly_not_queryable(kept.given(), input), 3);
  }
}

void run_arrow_subcommand(const ParsedArgs& args) {
  load_module(ARROW_MODULE);
  const std::string input = args.text("input");
  const std::string format = args.text("format");
  std::optional<std::string> output = args.optional_text("output");
  const std::string out_path = present(output) ? *output : default_arrow_output(input, format);
  auto* write = load_module_function<ArrowWriteFn>(
      ARROW_MODULE, format == "ipc" ? ARROW_WRITE_IPC_SYMBOL : ARROW_WRITE_FEATHER_SYMBOL);
  Stats stats;
  std::int64_t n = write(input, out_path, stats);
  std::cout << "wrote " << with_commas(n) << " bytes -> " << out_path << "  (" << format << ")" << std::endl;
  if (const std::string note = other_width_note(stats); !note.empty()) std::cerr << note << std::endl;
}

void run_page_subcommand(const ParsedArgs& args) {
  auto* build = load_module_function<PageBuildFn>(PAGE_MODULE, PAGE_BUILD_SYMBOL);
  const std::string input = args.text("input");
  // The first bytes are looked at before the page reads the whole: a pipe is
  // read once, here, and the page names the input as given.
  const ReplayableInput kept(input);
  const bool qel_name = input.size() >= 4 && input.compare(input.size() - 4, 4, ".qel") == 0;
  if (qel_name && !is_queryable_qel(kept.path()) && qel_codec_id(kept.path()) != BUNDLE_ID)
    refuse(_friendly_not_queryable(input, kept.path()), 3);
  std::optional<std::string> output = args.optional_text("output");
  const std::string out_path = present(output) ? *output : default_page_output(input);
  nlohmann::ordered_json res;
  try {
    build(kept.path(), out_path, args.optional_text("title"), args.optional_text("subtitle"), input, res);
  } catch (const NotQueryable&) {
    refuse(_friendly_not_queryable(input, kept.path()), 3);
  } catch (const RuntimeFailure& e) {
    // A page the system would not let be written (a full disk, an I/O
    // error: the failure nested in it) says nothing of the input, and is
    // no refusal of it.
    refuse(e.what(), raised_from_another(e) ? 1 : 3);
  }
  if (!res.contains("html_bytes") || !res.contains("cols"))
    throw KeyLookup(res.contains("html_bytes") ? "'cols'" : "'html_bytes'");
  const std::size_t ncols = res.at("cols").size();
  std::cout << "velt-database HTML written: " << out_path << " (" << with_commas(res.at("html_bytes").get<long long>())
            << " B self-contained; " << (ncols ? std::to_string(ncols) : std::string("?")) << " named cols)"
            << std::endl;
  if (const std::string note = other_width_note(res); !note.empty()) std::cerr << note << std::endl;
}

}  // namespace qel::cli
