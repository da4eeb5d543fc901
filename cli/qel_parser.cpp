/*
 * Builds the qel command line on CLI11 and parses one run of it. A QelParser owns the root app and
 * one SubcommandBuilder per subcommand; the add_* functions register the subcommands in the order
 * the help lists them. parse_command_line registers them all, extends the vault footer, then
 * parses. After CLI11 accepts the words, the builder of the subcommand that matched fills
 * ParsedArgs, and a check across two fields (preset against back-end) runs last. The ParsedArgs
 * accessors defined here treat a missing field and a null field alike as absent.
 */
#include "cli/qel_parser.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>

#include "cli/subcommand_builder.h"
#include "common/cli_converters.h"
#include "container/backends.h"
#include "container/constants.h"

namespace qel::cli {
namespace {

// The presets any back-end takes; past parsing, a preset beyond xz's is
// refused where xz is the back-end (preset_problem).
IntegerRange any_backend_preset() { return from_to(0, MOST_ZSTD_PRESET); }

// Empty, or why the preset cannot be coded at by the back-end chosen.
std::string preset_problem(const ParsedArgs& args) {
  // Only a run carrying both fields with --backend xz is checked, so decompress (no preset) and a
  // zstd run always pass; for example --preset 9 --backend xz reaches the range test, while
  // --backend zstd returns "" at once.
  if (args.is_absent("preset") || args.is_absent("backend") || args.text("backend") != "xz") return "";
  const IntegerRange xz = from_to(0, MOST_XZ_PRESET);
  const std::int64_t preset = args.integer("preset");
  // An empty out-of-range text means the preset lies inside 0..MOST_XZ_PRESET; otherwise the
  // message names the value and the xz range.
  if (out_of_range_text(preset, xz).empty()) return "";
  return std::to_string(preset) + " is out of range for --backend xz (" + range_text(xz) + ")";
}

// The subcommands in the order the help lists them, and the builders that
// fill a run's fields from the one a parse chose.
class QelParser {
 public:
  // require_subcommand(1) makes CLI11 accept exactly one subcommand per run, so at most one
  // builder below reports a parse.
  QelParser() : app_("QEL structure-aware lossless compression", "qel") {
    app_.require_subcommand(1);
    app_.set_version_flag("--version", "QEL " + std::string(QEL_VERSION));
    app_.set_help_all_flag();
  }

  // Builders are held through unique_ptr, so the reference returned here stays valid when
  // builders_ grows; the chained option calls of each add_* function rely on that.
  SubcommandBuilder& add_subcommand(const std::string& name, const std::string& help = "") {
    builders_.push_back(std::make_unique<SubcommandBuilder>(app_.add_subcommand(name, help)));
    return *builders_.back();
  }

  CLI::App& app() { return app_; }

  // Prints help, version or usage errors itself and then throws ParserExit.
  ParsedArgs parse(const std::vector<std::string>& words) {
    // CLI11 wants argv-style input in reverse order.
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    // A status from parse_or_exit_status means help, version or a usage error was already handled,
    // so no fields are collected.
    if (const auto status = parse_or_exit_status(app_, reversed)) throw ParserExit{*status};
    ParsedArgs parsed;
    // The builder of the first subcommand that reports itself parsed writes its fields; every
    // other subcommand contributes none, so `fields` holds only that subcommand's names.
    for (const auto& builder : builders_) {
      if (builder->app().parsed()) {
        parsed.cmd = builder->app().get_name();
        builder->finish(parsed.fields);
        break;
      }
    }
    // This runs after the fields are filled because it needs --preset and --backend together,
    // which a per-option range check cannot see; the text goes out in the usage-error form, ending
    // with status 2.
    if (const std::string problem = preset_problem(parsed); !problem.empty()) {
      std::cerr << usage_error_text(app_, "--preset: " + problem);
      throw ParserExit{2};
    }
    return parsed;
  }

 private:
  // builders_ is declared after app_, so it is destroyed first and no builder outlives the CLI11
  // subcommands it was made from.
  CLI::App app_;
  std::vector<std::unique_ptr<SubcommandBuilder>> builders_;
};

// What the edge values of the line limit mean, below the options of the
// subcommands that take it.
const char* const kMaxLinesMeaning =
    "--max-lines N keeps the first N lines, as a slice end: 0 keeps none, a count\n"
    "past the end keeps all, a negative -N all but the last N.";

// What the edge value of the lines per frame means (a negative count is refused).
const char* const kChunkLinesMeaning = "--chunk-lines 0 makes every line a frame of its own, as 1 does.";

// The options every codec-driven subcommand (compress, verify, bench) takes;
// `presets` are those its back-ends can code at. Any line limit has a
// meaning (kMaxLinesMeaning).
SubcommandBuilder& compression_options(SubcommandBuilder& b, IntegerRange presets) {
  // --preset defaults to 9 but must fall in `presets`; --max-lines has no default, and --backend
  // is limited to xz or zstd.
  return b.text("--templates")
      .integer("--preset", integer_spec().defaults_to(9).within(presets))
      .integer("--max-lines")
      .text("--delim", text_spec().defaults_to(",").help("field delimiter for 'columnar' (e.g. ',', '\\t', ';', '|')"))
      .flag("--quoted", "RFC-4180 quote-aware parsing for 'columnar' CSV")
      .text("--backend", text_spec()
                             .defaults_to("xz")
                             .one_of({"xz", "zstd"})
                             .help("entropy backend: xz (max ratio, default) or zstd (fast / high-throughput)"));
}

void add_compress(QelParser& parser) {
  // compress alone among the codec subcommands accepts "auto" as its domain.
  auto& compress = parser.add_subcommand("compress")
                       .text("domain", text_spec()
                                           .required()
                                           .one_of(codec_choices(true))
                                           .help("codec, or 'auto' to pick one by structural fingerprint + "
                                                 "verified bake-off"))
                       .input()
                       .output();
  // compress takes the widest preset range, so a preset above MOST_XZ_PRESET gets through here and
  // is refused after parsing, by preset_problem, only when --backend is xz.
  compression_options(compress, any_backend_preset())
      .text("--optimize", text_spec()
                              .defaults_to("size")
                              .one_of({"size", "query"})
                              .help("auto-select policy: 'size' picks the smallest codec, 'query' prefers the "
                                    "block-addressable (queryable) codec"))
      .flag("--stream", "chunked streaming (bounded memory; log/columnar only)")
      .integer("--chunk-lines", integer_spec().defaults_to(500000).within(at_least(0)))
      .flag("--bloom", "qcolumnar: add per-block bloom filters for text columns (fast point lookups)")
      .integer("--row-group", integer_spec()
                                  .within(at_least(1))
                                  .help("rows per row-group for the queryable codec (qcolumnar); smaller = finer query "
                                        "skipping, larger = better ratio"))
      .flag("--keep-queryable",
            "queryable codecs: keep the queryable encoding even when the RAW fallback would be smaller (a RAW flip "
            "silently loses query-in-place)")
      .text("--block-backend",
            text_spec()
                .defaults_to("auto")
                .one_of({"auto", "zstd"})
                .help("queryable block compression: 'auto' = per-block best-of(xz,zstd); 'zstd' = fast-decode profile "
                      "(~12x faster decode, WASM-decodable; costs a few % of ratio where xz would have won)"))
      .flag("--header", "qcolumnar: the first record is the header, whatever it holds")
      .flag("--no-header", "qcolumnar: the first record is data (the table has no header line)")
      .exclusive("--header", "--no-header")
      .footer(std::string(kMaxLinesMeaning) + "\n" + kChunkLinesMeaning);
}

// decompress takes only an input and an output, and none of the coding options.
void add_codec_subcommands(QelParser& parser) {
  add_compress(parser);
  parser.add_subcommand("decompress").input().output();
  // verify and bench code with xz whatever --backend says.
  for (const char* name : {"verify", "bench"}) {
    // verify and bench refuse "auto" and check --preset against the xz range while parsing; their
    // footer omits the chunk-lines text because they take no --chunk-lines.
    compression_options(
        parser.add_subcommand(name).text("domain", text_spec().required().one_of(codec_choices(false))).input(),
        from_to(0, MOST_XZ_PRESET))
        .footer(kMaxLinesMeaning);
  }
}

void add_read_subcommands(QelParser& parser) {
  // The footer states how query_command treats edge --limit values: 0 prints only the cut note,
  // and -N drops the last N rows.
  parser.add_subcommand("query", "predicate/projection pushdown on a queryable (qcolumnar) file")
      .input()
      .repeatable("--where", "COL:LO:HI",
                  "range filter on COL (index OR field name), inclusive; int or decimal (repeatable)")
      .repeatable("--eq", "COL:VALUE", "equality filter on COL (index OR field name; int/decimal/text; repeatable)")
      .text("--select",
            text_spec().metavar("C0,C1,...").help("comma-separated columns to return (indices OR field names)"))
      .integer("--limit", integer_spec().defaults_to(50).help("max rows to print (default 50)"))
      .text("--extract", text_spec().metavar("OUT.qel").help("write the matching rows to a NEW verified, queryable "
                                                             ".qel (the \"then what\") instead of printing — source "
                                                             "is never rehydrated"))
      .text("--region", text_spec().metavar("CHR:START-END").help("genomics: extract a region of a vcf .qel into a "
                                                                  "new verified sub-cohort (use with --extract "
                                                                  "OUT.qel)"))
      .footer(
          "--limit 0 prints no row, only the cut note; a negative --limit -N prints\n"
          "every row but the last N, then the cut note.");
  // The SQL text is a required positional that comes after the input.
  parser.add_subcommand("sql", "SQL-ish SELECT ... WHERE over a queryable file (range-GET)")
      .input()
      .text("query", text_spec().required().help(
                         "e.g. \"SELECT a,b WHERE ts BETWEEN x AND y AND price >= 42000\""))
      .text("--extract", text_spec().metavar("OUT.qel").help(
                             "write the matching rows to a NEW verified, queryable .qel instead of printing"));
  parser.add_subcommand("info", "show codec, schema, row-groups and integrity status of a .qel").input();
  // --format picks the output extension when no output is given: ipc gives ".arrow" and feather
  // gives ".feather" (default_arrow_output).
  parser.add_subcommand("arrow", "export a queryable (qcolumnar/qjson) .qel to Apache Arrow / Feather")
      .input()
      .optional_output()
      .text("--format", text_spec().defaults_to("ipc").one_of({"ipc", "feather"}));
  parser.add_subcommand("integrity", "verify the embedded SHA-256 integrity trailer of a .qel").input();
  // --title and --subtitle have no default, so they reach the page builder as absent optionals
  // when left out.
  parser.add_subcommand("page", "build a velt-database .html from a source file or .qel")
      .input()
      .optional_output()
      .text("--title")
      .text("--subtitle");
}

void add_many_file_subcommands(QelParser& parser) {
  // bundle declares its output before the word list that collects the input files.
  parser.add_subcommand("bundle", "bundle many files into one .qel (each verified independently)")
      .output()
      .word_list("inputs");
  // --workers has no default and is refused below 0.
  parser.add_subcommand("migrate", "bulk-compress a folder of files to QEL, verified")
      .text("src", text_spec().required())
      .text("dst", text_spec().required())
      .integer("--workers", integer_spec().within(at_least(0)));
}

// Unlike compress, fetch's domain defaults to "auto" rather than being required. Because it takes
// both --preset and --backend, preset_problem applies to it as well.
void add_fetch(QelParser& parser) {
  parser
      .add_subcommand("fetch",
                      "ingest from a URL straight to a verified .qel — for line-streamable data the raw plaintext is "
                      "never written to disk")
      .text("url", text_spec().required())
      .output()
      .text("domain", text_spec()
                          .defaults_to("auto")
                          .one_of(codec_choices(true))
                          .help("codec, or 'auto' (inferred from URL/Content-Type; whole-file autoselect buffers)"))
      .integer("--preset", integer_spec().defaults_to(9).within(any_backend_preset()))
      .text("--delim", text_spec().defaults_to(","))
      .integer("--chunk-lines", integer_spec().defaults_to(500000).within(at_least(0)))
      .text("--backend", text_spec().defaults_to("xz").one_of({"xz", "zstd"}))
      .flag("--buffer", "force buffered mode (download then compress) even for streamable codecs")
      .footer(kChunkLinesMeaning);
}

// A subcommand that hands its words to a module (cli/engines.h).
struct EngineHelp {
  // The subcommand's name on the command line.
  const char* name;
  // The one-line help shown in the subcommand list.
  const char* summary;
  // The argument pattern shown for the words passed through unparsed.
  const char* syntax;
};

void add_engines(QelParser& parser, const std::vector<EngineHelp>& engines) {
  // Each engine takes its remaining words as they stand (`rest`), so its own options are not
  // checked here.
  for (const auto& e : engines) parser.add_subcommand(e.name, e.summary).rest(e.syntax);
}

// The engines listed before fetch, then those after it.
const std::vector<EngineHelp> ENGINES = {
    {"velt-ai",
     "build/query a tiny on-device \"Velt AI\" from a knowledge folder, packed in one verified .qelm (offline, "
     "generative)",
     "build <kb_dir> <out.qelm> | ask <file.qelm> \"question\""},
    {"audit",
     "honest compressibility report for any file (classification, Shannon floor, QEL edge, STRONG/CAPABILITY/PASS "
     "verdict)",
     "<file> [<file> ...] [--json]"},
    {"media",
     "queryable, verified media container: address any frame, query by time/motion/content, pull a clip out, "
     "prove integrity — no pixel re-encode",
     "<op> ...  build|info|query|get|clip|export|redact|verify"},
    {"optimize",
     "adaptive numeric/columnar compressor: auto-selects the best transform + entropy back-end (never worse than "
     "baseline), with an optional auditable BOUNDED (error-bounded lossy) mode",
     "compress IN OUT [--bound F] | decompress IN OUT | verify IN"},
    {"video",
     "lossless video / frame-sequence codec: intra + temporal motion compensation, verified (archival/scientific "
     "master video, not streaming)",
     "compress IN.y4m|IN.npy OUT | decompress IN OUT.npy | verify IN"},
};

// Registered after fetch, which places these four last in the help.
const std::vector<EngineHelp> MORE_ENGINES = {
    {"condition-monitor",
     "label-free condition monitoring: a free degradation health index from the compression residual for any "
     "multi-sensor asset (validated on NASA C-MAPSS)",
     "<op> ...  validate | report <csv> [window]"},
    {"risk-tape",
     "model-free market-stress index (Compression-Quiver) + order-flow structure from the compressed market-data "
     "tape — a risk/correlation gauge, not alpha",
     "<op> ...  validate [panel.parquet]"},
    {"evidence-capsule",
     "notarized, reproducible receipt for an AI inference: tiny per-inference capsule + verified weight store -> "
     "byte-exact offline replay + tamper-detect",
     "<op> ...  demo [model_id]"},
    {"vault", "serve a container through the self-hosted clean-room query endpoint",
     "serve <container.qel> [--vault-url URL] [--port N]"},
};

}  // namespace

// Names follow CODEC_ID's iteration order, and "auto" is appended last when it is asked for.
std::vector<std::string> codec_choices(bool with_auto) {
  std::vector<std::string> out;
  for (const auto& [name, id] : CODEC_ID) out.push_back(name);
  if (with_auto) out.push_back("auto");
  return out;
}

// Absent covers both a field this subcommand lacks and one left null.
std::optional<std::string> ParsedArgs::optional_text(const std::string& name) const {
  if (is_absent(name)) return std::nullopt;
  return text(name);
}

std::optional<std::int64_t> ParsedArgs::optional_integer(const std::string& name) const {
  if (is_absent(name)) return std::nullopt;
  return integer(name);
}

// An absent list reads as empty, so callers need no separate absence check.
std::vector<std::string> ParsedArgs::words(const std::string& name) const {
  if (is_absent(name)) return {};
  return fields.at(name).get<std::vector<std::string>>();
}

// The order of these calls is the order of the subcommands in the help.
ParsedArgs parse_command_line(const std::vector<std::string>& words) {
  QelParser parser;
  add_codec_subcommands(parser);
  add_read_subcommands(parser);
  add_many_file_subcommands(parser);
  add_engines(parser, ENGINES);
  add_fetch(parser);
  add_engines(parser, MORE_ENGINES);
  // `qel vault --help` is answered here, without loading the endpoint, so the
  // endpoint's one subcommand is listed with the help its own parser gives it.
  CLI::App* vault = parser.app().get_subcommand("vault");
  // vault is registered through MORE_ENGINES above, so the lookup finds it; the listing of its
  // serve subcommand is appended to whatever footer it already has.
  vault->footer(vault->get_footer() +
                "\n\nSubcommands:\n"
                "  serve                       self-host the clean-room query endpoint for a container");

  // Returns the fields of the chosen subcommand, or throws ParserExit once the message has been
  // printed.
  return parser.parse(words);
}

}  // namespace qel::cli
