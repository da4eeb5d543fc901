#include "cli/qel_command_line.h"

#include <algorithm>
#include <iostream>
#include <limits>

#include "cli/bench.h"
#include "cli/delimiter_escapes.h"
#include "cli/engines.h"
#include "cli/fetch_command.h"
#include "cli/info_command.h"
#include "cli/integrity_command.h"
#include "cli/qel_parser.h"
#include "cli/read_commands.h"
#include "common/errors.h"
#include "common/file_io.h"
#include "common/module_loader.h"
#include "common/program_top_level.h"
#include "common/progress.h"
#include "common/replayable_input.h"
#include "common/standard_output.h"
#include "container/auto_select.h"
#include "container/compress.h"
#include "container/decompress.h"
#include "container/module_entries.h"
#include "container/output_target.h"
#include "container/queryable_stream_compress.h"
#include "container/raw_head_start.h"
#include "container/stream_compress.h"
#include "container/stream_table.h"
#include "container/verify.h"

namespace qel::cli {
namespace {

// The values every core subcommand shares, computed once after parsing.
struct Preparation {
  std::string delimiter = ",";
  std::optional<bool> quote_aware;  // on with --quoted; absent, a qcolumnar table decides
  TableHeader header = TableHeader::Detect;
  int backend = B_XZ;
};

Preparation prepare(const ParsedArgs& args) {
  Preparation p;
  if (args.has("delim")) p.delimiter = decode_delimiter_escapes(args.text("delim"));
  if (args.flag("quoted")) p.quote_aware = true;
  if (args.flag("header")) p.header = TableHeader::FirstRecord;
  if (args.flag("no_header")) p.header = TableHeader::None;
  p.backend = args.has("backend") && args.text("backend") == "zstd" ? B_ZSTD : B_XZ;
  return p;
}

// The preset as the back-ends take it. A value beyond int stays out of range
// (so the back-end refuses it) instead of wrapping round to a valid level.
int preset_of(const ParsedArgs& args) {
  return static_cast<int>(std::clamp<std::int64_t>(args.integer("preset"), std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

// The delimiter as the announcement shows it: a tab as backslash and t.
std::string shown_delimiter(const std::string& d) {
  std::string out;
  for (char c : d) out += c == '\t' ? std::string("\\t") : std::string(1, c);
  return out;
}

// The input of `compress auto`, read by the choice and then by the compress:
// a pipe is read once, into a scratch file (its progress shown as it comes).
// An output that is this input was refused before (dispatch).
std::unique_ptr<ReplayableInput> replayable_input(const std::string& input) {
  ProgressLine progress;
  return std::make_unique<ReplayableInput>(input);
}

void run_compress(ParsedArgs& args, Preparation& prep) {
  std::string domain = args.text("domain");
  std::string input = args.text("input");
  std::shared_ptr<RawHeadStart> raw_head_start;
  std::unique_ptr<ReplayableInput> kept;
  std::optional<std::string> label;
  if (domain == "auto") {
    kept = replayable_input(input);
    input = kept->path();
    if (kept->copied()) label = kept->file_name();
    // Whichever codec is chosen, the whole-file compress codes the raw
    // alternative with these settings: that coding starts now, beside the
    // choosing.
    if (!args.flag("stream") && !args.optional_integer("max_lines"))
      raw_head_start = RawHeadStart::start(input, prep.backend, preset_of(args));
    const std::string policy = args.text("optimize");
    CodecChoice choice = auto_select(input, policy);
    std::string line = "[auto] selected codec: " + choice.codec;
    if (choice.delimiter && !choice.delimiter->empty())
      line += "  (delimiter='" + shown_delimiter(*choice.delimiter) + "')";
    line += "  [--optimize " + policy + "]";
    std::cout << line << std::endl;
    domain = choice.codec;
    args.fields["domain"] = domain;
    if (choice.delimiter && !choice.delimiter->empty()) prep.delimiter = *choice.delimiter;
  }
  try {
    if (args.flag("stream") && (domain == "qcolumnar" || domain == "qjson")) {
      QueryableStreamOptions o;
      o.preset = preset_of(args);
      o.delimiter = prep.delimiter;
      o.quote_aware = prep.quote_aware;
      o.header = prep.header;
      o.backend = prep.backend;
      o.row_group = args.optional_integer("row_group");
      o.label = label;
      ProgressLine progress;
      compress_queryable_streaming(domain, input, args.text("output"), o);
    } else if (args.flag("stream")) {
      StreamCompressOptions o;
      o.preset = preset_of(args);
      o.chunk_lines = args.integer("chunk_lines");
      o.delimiter = prep.delimiter;
      o.quote_aware = prep.quote_aware.value_or(false);
      o.backend = prep.backend;
      o.label = label;
      ProgressLine progress;
      compress_stream(domain, StreamInput::from_path(input), args.text("output"), o);
    } else {
      CompressOptions o;
      o.preset = preset_of(args);
      o.template_csv = args.optional_text("templates");
      o.max_lines = args.optional_integer("max_lines");
      o.delimiter = prep.delimiter;
      o.quote_aware = prep.quote_aware;
      o.header = prep.header;
      o.backend = prep.backend;
      o.row_group = args.optional_integer("row_group");
      o.bloom = args.flag("bloom");
      o.keep_queryable = args.flag("keep_queryable");
      o.block_backend = args.text("block_backend");
      o.raw_head_start = std::move(raw_head_start);
      // The user's file may change while it is read; a copy of a pipe is
      // the run's own.
      o.hold_input = !(kept && kept->copied());
      o.label = label;
      ProgressLine progress;
      compress(domain, input, args.text("output"), o);
    }
  } catch (const QELError& e) {
    std::cout.flush();
    std::cerr << "error: " << e.what() << std::endl;
    throw ExitRequest{4};
  }
}

// The output of decompress, refused before any work when it could never be
// written. The input's first bytes come first: what is no container is
// refused as such, and a bundle goes into a folder made with its parents.
void refuse_unwritable_decompress_output(const std::string& input, const std::string& output) {
  if (output.empty()) return;
  const std::optional<int> id = qel_codec_id(input);
  if (!id) return;
  if (*id == BUNDLE_ID) return check_folder_can_be_made(output);
  check_output_path(output);
}

void run_decompress(const ParsedArgs& args) {
  const std::string output = args.text("output");
  // Its first bytes are read before the whole: a pipe is read once, here.
  const ReplayableInput input(args.text("input"));
  refuse_unwritable_decompress_output(input.path(), output);
  try {
    ProgressLine progress;
    decompress(input.path(), output);
  } catch (const Error& e) {
    // Operating-system errors (a missing input) are not "invalid container".
    if (!is_invalid_container_error(e)) throw;
    std::cout.flush();
    std::cerr << "error: not a valid QEL file (" << e.kind() << ": " << input.name_as_given(e.what()) << ")"
              << std::endl;
    throw ExitRequest{2};
  }
}

// Hands over to the migration tool with its own argument vector; its result
// is not used (the tool ends the run itself when nothing matched).
void run_migrate(const ParsedArgs& args) {
  auto* entry = load_module_function<ModuleEntryFn>(MIGRATE_MODULE, MODULE_MAIN_SYMBOL);
  std::vector<std::string> argv{"qel_migrate", args.text("src"), args.text("dst")};
  std::optional<std::int64_t> workers = args.optional_integer("workers");
  if (workers && *workers != 0) {
    argv.push_back("--workers");
    argv.push_back(std::to_string(*workers));
  }
  std::vector<const char*> words;
  for (const auto& w : argv) words.push_back(w.c_str());
  words.push_back(nullptr);
  std::cout.flush();
  entry(static_cast<int>(argv.size()), words.data());
}

// The output path given to the subcommand (the --extract of query and sql),
// if any; an empty --extract or output word means none.
std::optional<std::string> given_output(const ParsedArgs& args) {
  const char* field = args.cmd == "query" || args.cmd == "sql" ? "extract" : "output";
  if (!args.has(field) || args.is_absent(field)) return std::nullopt;
  std::string output = args.text(field);
  if (output.empty()) return std::nullopt;
  return output;
}

// The paths the subcommand writes: the one given, or the name arrow and page
// give their output after the input.
std::vector<std::string> output_paths(const ParsedArgs& args) {
  if (std::optional<std::string> given = given_output(args)) return {*given};
  if (args.cmd == "arrow") return {default_arrow_output(args.text("input"), args.text("format"))};
  if (args.cmd == "page") return {default_page_output(args.text("input"))};
  return {};
}

// The files the subcommand reads: its input, the templates of a compress,
// the files a bundle takes in.
std::vector<std::string> input_paths(const ParsedArgs& args) {
  std::vector<std::string> inputs;
  for (const char* field : {"input", "templates"})
    if (!args.is_absent(field)) inputs.push_back(args.text(field));
  if (!args.is_absent("inputs"))
    for (const std::string& path : args.words("inputs")) inputs.push_back(path);
  return inputs;
}

// The output a subcommand will write, refused before any work when it could
// never be written (its folder missing or not a folder, or the output itself
// a folder), naming the path as given: otherwise the whole encode would run
// first. Decompress looks at its input's first bytes first
// (refuse_unwritable_decompress_output).
void refuse_unwritable_output(const ParsedArgs& args) {
  if (args.cmd == "decompress") return;
  if (std::optional<std::string> output = given_output(args)) check_output_path(*output);
}

// Core subcommands, tested in this order after the common preparation.
void dispatch_core(ParsedArgs& args) {
  Preparation prep = prepare(args);
  const std::string& cmd = args.cmd;
  if (cmd == "compress") {
    run_compress(args, prep);
  } else if (cmd == "decompress") {
    run_decompress(args);
  } else if (cmd == "verify") {
    VerifyOptions o;
    o.template_csv = args.optional_text("templates");
    o.preset = preset_of(args);
    o.max_lines = args.optional_integer("max_lines");
    o.delimiter = prep.delimiter;
    o.quote_aware = prep.quote_aware;
    verify(args.text("domain"), args.text("input"), o);
  } else if (cmd == "bench") {
    bench(args.text("domain"), args.text("input"), args.optional_text("templates"),
          preset_of(args), args.optional_integer("max_lines"), prep.delimiter,
          prep.quote_aware);
  } else if (cmd == "query") {
    run_query_subcommand(args, prep.backend);
  } else if (cmd == "sql") {
    run_sql_subcommand(args, prep.backend);
  } else if (cmd == "info") {
    _cli_info(args.text("input"));
  } else if (cmd == "arrow") {
    run_arrow_subcommand(args);
  } else if (cmd == "integrity") {
    _cli_integrity(args.text("input"));
  } else if (cmd == "page") {
    run_page_subcommand(args);
  } else if (cmd == "bundle") {
    auto* create = load_module_function<BundleCreateFn>(BUNDLE_MODULE, BUNDLE_CREATE_SYMBOL);
    const std::vector<std::string> inputs = args.words("inputs");
    create(args.text("output").c_str(), &inputs, false);
    std::cout << "bundle written: " << args.text("output") << " (" << inputs.size() << " entries)" << std::endl;
  } else if (cmd == "migrate") {
    run_migrate(args);
  }
}

int dispatch(ParsedArgs& args) {
  if (auto status = run_engine_subcommand(args.cmd, args.words("rest"))) return *status;
  const std::vector<std::string> outputs = output_paths(args);
  // An output that is standard output gets the output's bytes alone.
  const MessagesOffOutputs messages_off_outputs(outputs);
  refuse_unwritable_output(args);
  // No output takes the place of a file the subcommand reads.
  refuse_outputs_among_inputs(outputs, input_paths(args));
  if (args.cmd == "fetch") return run_fetch_subcommand(args);
  dispatch_core(args);
  return 0;
}

}  // namespace

int run_qel(const std::vector<std::string>& words) {
  return run_top_level([&] {
    try {
      ParsedArgs args = parse_command_line(words);
      return dispatch(args);
    } catch (const ParserExit& e) {
      return e.status;
    }
  });
}

}  // namespace qel::cli
