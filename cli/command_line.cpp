/*
 * Builds the qel command line on CLI11 and turns one parse into a ParsedArgs record of a command
 * name and a JSON object of fields. Each subcommand gets a SubcommandBuilder, which owns the
 * storage CLI11 writes into and queues one finisher per option that later copies that storage into
 * the record under its destination key. parse_command_line registers every subcommand, parses, and
 * then runs the finishers of only the subcommand that parsed. An option that is absent and has no
 * default is recorded as null, which the ParsedArgs accessors turn into nullopt or an empty list.
 * Engine subcommands keep every word after their name unparsed, under "rest".
 */
#include "cli/command_line.h"

#include <CLI/CLI.hpp>

#include <functional>
#include <iostream>
#include <memory>

#include "common/cli_converters.h"
#include "container/constants.h"

namespace qel::cli {
namespace {

using json = nlohmann::ordered_json;

// An option given twice keeps its last value; every value is still checked.
bool is_option(const std::string& name) { return name.rfind("--", 0) == 0; }

// Collects, per subcommand, how to turn CLI11's storage into the record.
class SubcommandBuilder {
 public:
  // Holds the subcommand's App without owning it; the parent App created it, and each option is
  // added to it as its method is called.
  SubcommandBuilder(CLI::App* app) : app_(app) {}

  // Registers a text option, or a positional when the name has no "--". Storage starts out as the
  // default, so an absent option with a default is recorded as that default: with --delim not
  // given, "delim" becomes ",". Only when there is no default and the option is not given is null
  // recorded.
  void text(const std::string& name, const std::string& dest, std::optional<std::string> def,
            const std::string& help = "", const std::string& metavar = "", bool required = false,
            std::vector<std::string> choices = {}) {
    // CLI11 writes through a reference to this string, so it lives on the heap and is kept alive
    // by keep_ and by the finisher's copy of the pointer.
    auto storage = std::make_shared<std::string>(def.value_or(""));
    CLI::Option* opt = app_->add_option(name, *storage, help);
    if (required) opt->required();
    if (!metavar.empty()) opt->type_name(metavar);
    if (!choices.empty()) opt->check(CLI::IsMember(choices));
    // A required option shows no default; the recorded value comes from the storage initialised
    // above, not from this string.
    if (def && !required) opt->default_str(*def);
    // Positionals are left out, so only named options keep the last of repeated values.
    if (is_option(name)) opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    keep(storage);
    // Captures opt, storage, def and dest by value, so the finisher still works after this call
    // returns.
    finishers_.push_back([=](json& fields) {
      if (opt->count() > 0 || def) fields[dest] = *storage;
      else fields[dest] = nullptr;
    });
  }

  // The integer arrives as text and goes through strict_integer when the record is built. The
  // default is not put into storage; it is written straight into the record when the option was
  // not given. With --preset absent, "preset" becomes 9, and with --max-lines absent, "max_lines"
  // becomes null.
  void integer(const std::string& name, const std::string& dest, std::optional<std::int64_t> def,
               const std::string& help = "") {
    auto storage = std::make_shared<std::string>();
    CLI::Option* opt = add_strict_integer_option(*app_, name, *storage, help);
    if (def) opt->default_str(std::to_string(*def));
    keep(storage);
    finishers_.push_back([=](json& fields) {
      if (opt->count() > 0) fields[dest] = *strict_integer(*storage);
      else if (def) fields[dest] = *def;
      else fields[dest] = nullptr;
    });
  }

  // The record always holds a boolean for a flag: true if it appeared at least once, false
  // otherwise, never null.
  void flag(const std::string& name, const std::string& dest, const std::string& help = "") {
    CLI::Option* opt = add_plain_flag(*app_, name, help);
    finishers_.push_back([=](json& fields) { fields[dest] = opt->count() > 0; });
  }

  // Each occurrence takes exactly one value, and all occurrences are kept in order, so `--eq a:1
  // --eq b:2` records ["a:1","b:2"]. Never giving the option records null, which words() turns
  // into an empty list.
  void repeatable(const std::string& name, const std::string& dest, const std::string& help,
                  const std::string& metavar) {
    auto storage = std::make_shared<std::vector<std::string>>();
    // allow_extra_args(false) with expected(1) stops `--where A:1:2 file` from taking a following
    // word as a second value.
    CLI::Option* opt = app_->add_option(name, *storage, help)
                           ->type_name(metavar)
                           ->expected(1)
                           ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                           ->allow_extra_args(false);
    keep(storage);
    finishers_.push_back([=](json& fields) {
      if (opt->count() > 0) fields[dest] = *storage;
      else fields[dest] = nullptr;
    });
  }

  // A required positional that takes the remaining positional words; it is always recorded as a
  // list.
  void word_list(const std::string& name, const std::string& dest) {
    auto storage = std::make_shared<std::vector<std::string>>();
    app_->add_option(name, *storage)->required();
    keep(storage);
    finishers_.push_back([=](json& fields) { fields[dest] = *storage; });
  }

  // Every word after the subcommand, unparsed (engines and the vault).
  void rest() {
    // From the first word this subcommand does not know, parsing stops, and app->remaining() keeps
    // those words in order. The key is always "rest", whatever the subcommand.
    app_->prefix_command();
    CLI::App* app = app_;
    finishers_.push_back([=](json& fields) { fields["rest"] = app->remaining(); });
  }

  // Runs the finishers in registration order, so if two options shared a dest, the later one would
  // overwrite the earlier.
  void finish(json& fields) const {
    for (const auto& f : finishers_) f(fields);
  }

 private:
  // Erases the storage's type so strings and vectors can be held in one list for the builder's
  // lifetime.
  template <class T>
  void keep(const std::shared_ptr<T>& storage) {
    keep_.push_back(std::static_pointer_cast<void>(storage));
  }
  CLI::App* app_;
  std::vector<std::function<void(json&)>> finishers_;
  std::vector<std::shared_ptr<void>> keep_;
};

// The option set shared by compress, verify and bench. --backend accepts only xz or zstd; --preset
// defaults to 9 and --delim to ",".
void add_common(SubcommandBuilder& b) {
  b.text("--templates", "templates", std::nullopt);
  b.integer("--preset", "preset", 9);
  b.integer("--max-lines", "max_lines", std::nullopt);
  b.text("--delim", "delim", std::string(","), "field delimiter for 'columnar' (e.g. ',', '\\t', ';', '|')");
  b.flag("--quoted", "quoted", "RFC-4180 quote-aware parsing for 'columnar' CSV");
  b.text("--backend", "backend", std::string("xz"),
         "entropy backend: xz (max ratio, default) or zstd (fast / high-throughput)", "", false, {"xz", "zstd"});
}

// One engine subcommand's help: its name, a summary for the command list, and the syntax shown in
// its footer after "rest: ".
struct EngineHelp {
  const char* name;
  const char* summary;
  const char* syntax;
};

}  // namespace

// The codec names in CODEC_ID's iteration order, with "auto" appended last when requested.
// Compress and fetch accept "auto"; verify and bench do not.
std::vector<std::string> codec_choices(bool with_auto) {
  std::vector<std::string> out;
  for (const auto& [name, id] : CODEC_ID) out.push_back(name);
  if (with_auto) out.push_back("auto");
  return out;
}

// Returns nullopt for any field is_absent reports, otherwise the text.
std::optional<std::string> ParsedArgs::optional_text(const std::string& name) const {
  if (is_absent(name)) return std::nullopt;
  return text(name);
}

std::optional<std::int64_t> ParsedArgs::optional_integer(const std::string& name) const {
  if (is_absent(name)) return std::nullopt;
  return integer(name);
}

// Returns an empty vector when the field is absent, so a repeatable option never given reads as no
// values.
std::vector<std::string> ParsedArgs::words(const std::string& name) const {
  if (is_absent(name)) return {};
  return fields.at(name).get<std::vector<std::string>>();
}

// Every subcommand is registered before the parse, so help lists all of them. Only after a
// successful parse is the record filled.
ParsedArgs parse_command_line(const std::vector<std::string>& words) {
  CLI::App app{"QEL structure-aware lossless compression", "qel"};
  // Exactly one subcommand must be given, so the loop at the end finds at most one parsed
  // subcommand.
  app.require_subcommand(1);
  app.set_version_flag("--version", "QEL " + std::string(QEL_VERSION));
  app.set_help_all_flag();

  // The builders live in unique_ptrs so the references returned by sub stay valid while the vector
  // grows. They must outlive the parse because CLI11 writes into their storage.
  std::vector<std::pair<CLI::App*, std::unique_ptr<SubcommandBuilder>>> subs;
  auto sub = [&](const std::string& name, const std::string& help) -> SubcommandBuilder& {
    CLI::App* s = app.add_subcommand(name, help);
    subs.emplace_back(s, std::make_unique<SubcommandBuilder>(s));
    return *subs.back().second;
  };
  const auto codecs = codec_choices(false);
  const auto codecs_auto = codec_choices(true);

  {
    auto& b = sub("compress", "");
    b.text("domain", "domain", std::nullopt, "codec, or 'auto' to pick one by structural fingerprint + verified bake-off",
           "", true, codecs_auto);
    b.text("input", "input", std::nullopt, "", "", true);
    b.text("output", "output", std::nullopt, "", "", true);
    add_common(b);
    b.text("--optimize", "optimize", std::string("size"),
           "auto-select policy: 'size' picks the smallest codec, 'query' prefers the block-addressable (queryable) codec",
           "", false, {"size", "query"});
    b.flag("--stream", "stream", "chunked streaming (bounded memory; log/columnar only)");
    b.integer("--chunk-lines", "chunk_lines", 500000);
    b.flag("--bloom", "bloom", "qcolumnar: add per-block bloom filters for text columns (fast point lookups)");
    b.integer("--row-group", "row_group", std::nullopt,
              "rows per row-group for the queryable codec (qcolumnar); smaller = finer query skipping, larger = better ratio");
    b.flag("--keep-queryable", "keep_queryable",
           "queryable codecs: keep the queryable encoding even when the RAW fallback would be smaller (a RAW flip "
           "silently loses query-in-place)");
    b.text("--block-backend", "block_backend", std::string("auto"),
           "queryable block compression: 'auto' = per-block best-of(xz,zstd); 'zstd' = fast-decode profile (~12x "
           "faster decode, WASM-decodable; costs a few % of ratio where xz would have won)",
           "", false, {"auto", "zstd"});
  }
  {
    auto& b = sub("decompress", "");
    b.text("input", "input", std::nullopt, "", "", true);
    b.text("output", "output", std::nullopt, "", "", true);
  }
  // verify and bench take the same arguments: a codec without "auto", an input, and the common
  // options.
  for (const char* name : {"verify", "bench"}) {
    auto& b = sub(name, "");
    b.text("domain", "domain", std::nullopt, "", "", true, codecs);
    b.text("input", "input", std::nullopt, "", "", true);
    add_common(b);
  }
  {
    auto& b = sub("query", "predicate/projection pushdown on a queryable (qcolumnar) file");
    b.text("input", "input", std::nullopt, "", "", true);
    b.repeatable("--where", "where", "range filter on COL (index OR field name), inclusive; int or decimal (repeatable)",
                 "COL:LO:HI");
    b.repeatable("--eq", "eq", "equality filter on COL (index OR field name; int/decimal/text; repeatable)",
                 "COL:VALUE");
    b.text("--select", "select", std::nullopt, "comma-separated columns to return (indices OR field names)",
           "C0,C1,...");
    b.integer("--limit", "limit", 50, "max rows to print (default 50)");
    b.text("--extract", "extract", std::nullopt,
           "write the matching rows to a NEW verified, queryable .qel (the \"then what\") instead of printing — "
           "source is never rehydrated",
           "OUT.qel");
    b.text("--region", "region", std::nullopt,
           "genomics: extract a region of a vcf .qel into a new verified sub-cohort (use with --extract OUT.qel)",
           "CHR:START-END");
  }
  {
    auto& b = sub("sql", "SQL-ish SELECT ... WHERE over a queryable file (range-GET)");
    b.text("input", "input", std::nullopt, "", "", true);
    b.text("query", "query", std::nullopt, "e.g. \"SELECT a,b WHERE ts BETWEEN x AND y AND price >= 42000\"", "",
           true);
    b.text("--extract", "extract", std::nullopt,
           "write the matching rows to a NEW verified, queryable .qel instead of printing", "OUT.qel");
  }
  {
    auto& b = sub("info", "show codec, schema, row-groups and integrity status of a .qel");
    b.text("input", "input", std::nullopt, "", "", true);
  }
  {
    auto& b = sub("arrow", "export a queryable (qcolumnar/qjson) .qel to Apache Arrow / Feather");
    b.text("input", "input", std::nullopt, "", "", true);
    b.text("output", "output", std::nullopt);
    b.text("--format", "format", std::string("ipc"), "", "", false, {"ipc", "feather"});
  }
  {
    auto& b = sub("integrity", "verify the embedded SHA-256 integrity trailer of a .qel");
    b.text("input", "input", std::nullopt, "", "", true);
  }
  {
    auto& b = sub("page", "build a velt-database .html from a source file or .qel");
    b.text("input", "input", std::nullopt, "", "", true);
    b.text("output", "output", std::nullopt);
    b.text("--title", "title", std::nullopt);
    b.text("--subtitle", "subtitle", std::nullopt);
  }
  {
    auto& b = sub("bundle", "bundle many files into one .qel (each verified independently)");
    b.text("output", "output", std::nullopt, "", "", true);
    b.word_list("inputs", "inputs");
  }
  {
    auto& b = sub("migrate", "bulk-compress a folder of files to QEL, verified");
    b.text("src", "src", std::nullopt, "", "", true);
    b.text("dst", "dst", std::nullopt, "", "", true);
    b.integer("--workers", "workers", std::nullopt);
  }
  // Each engine subcommand hands every word after its name to its own engine unparsed. The footer
  // documents the syntax, since CLI11 sees no options there.
  const EngineHelp engines[] = {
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
  for (const auto& e : engines) {
    auto& b = sub(e.name, e.summary);
    b.rest();
    // subs.back() is the entry that sub just added, so the footer goes on this engine's
    // subcommand.
    subs.back().first->footer(std::string("rest: ") + e.syntax);
  }
  {
    auto& b = sub("fetch",
                  "ingest from a URL straight to a verified .qel — for line-streamable data the raw plaintext is never "
                  "written to disk");
    b.text("url", "url", std::nullopt, "", "", true);
    b.text("output", "output", std::nullopt, "", "", true);
    // A positional that is not required and defaults to "auto", so `qel fetch URL OUT` records
    // domain "auto".
    b.text("domain", "domain", std::string("auto"),
           "codec, or 'auto' (inferred from URL/Content-Type; whole-file autoselect buffers)", "", false, codecs_auto);
    b.integer("--preset", "preset", 9);
    b.text("--delim", "delim", std::string(","));
    b.integer("--chunk-lines", "chunk_lines", 500000);
    b.text("--backend", "backend", std::string("xz"), "", "", false, {"xz", "zstd"});
    b.flag("--buffer", "buffer", "force buffered mode (download then compress) even for streamable codecs");
  }
  // Registered after fetch, so these come after it in the subcommand list.
  const EngineHelp more_engines[] = {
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
  for (const auto& e : more_engines) {
    auto& b = sub(e.name, e.summary);
    b.rest();
    subs.back().first->footer(std::string("rest: ") + e.syntax);
  }
  // `qel vault --help` is answered here, without loading the endpoint, so the
  // endpoint's one subcommand is listed with the help its own parser gives it.
  CLI::App* vault = app.get_subcommand("vault");
  // Appends to the "rest:" footer set in the loop above rather than replacing it.
  vault->footer(vault->get_footer() +
                "\n\nSubcommands:\n"
                "  serve                       self-host the clean-room query endpoint for a container");

  // CLI11 wants argv-style input in reverse order.
  std::vector<std::string> reversed(words.rbegin(), words.rend());
  // When parse_or_exit_status returns a status, it is thrown as ParserExit, and no record is
  // built.
  if (const auto status = parse_or_exit_status(app, reversed)) throw ParserExit{*status};

  ParsedArgs parsed;
  // Only the subcommand CLI11 marked as parsed runs its finishers. If none is marked, cmd and
  // fields stay as default-constructed.
  for (const auto& [s, builder] : subs) {
    if (s->parsed()) {
      parsed.cmd = s->get_name();
      builder->finish(parsed.fields);
      break;
    }
  }
  return parsed;
}

}  // namespace qel::cli
